#include "data/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace data {

namespace {

bool key_less(const Member& m, std::string_view key) noexcept {
    return std::string_view(m.key) < key;
}

// Sorts a few members by key without the buffer that std::stable_sort takes.
// Stable: a member only moves in front of members with greater keys.
void insertion_sort(Object::Members& members) {
    for (std::size_t i = 1; i < members.size(); ++i) {
        // The strict comparison leaves equal keys in input order, which from_members needs to tell
        // which duplicate came last.
        if (!(members[i].key < members[i - 1].key)) {
            continue;
        }
        // Lifting the member out leaves a gap that moves left as greater keys shift right. With
        // keys a, c, d, b the gap goes from 3 to 1, and b lands between a and c.
        Member moving = std::move(members[i]);
        std::size_t j = i;
        do {
            members[j] = std::move(members[j - 1]);
            --j;
        } while (j > 0 && moving.key < members[j - 1].key);
        members[j] = std::move(moving);
    }
}

}  // namespace

Object::Object(std::initializer_list<Member> members)
    : Object(from_members(Members(members.begin(), members.end()))) {}

Object Object::from_members(Members members) {
    auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
    // The reader and the transformer mostly hand over members in key order
    // already, each key once: one pass tells.
    auto not_increasing = [](const Member& a, const Member& b) { return !(a.key < b.key); };
    // Equal neighbours count as not increasing, so this shortcut is taken only for strictly
    // increasing keys, including an empty or one-member list.
    if (std::adjacent_find(members.begin(), members.end(), not_increasing) == members.end()) {
        Object object;
        object.members_ = std::move(members);
        return object;
    }
    constexpr std::size_t few = 16;
    // Insertion sort is quadratic, but 16 members cost at most 120 shifts.
    if (members.size() <= few) {
        insertion_sort(members);
    } else if (!std::is_sorted(members.begin(), members.end(), by_key)) {
        // The sort must be stable: an unstable one could put an earlier duplicate last in its run,
        // and the wrong value would be kept.
        std::stable_sort(members.begin(), members.end(), by_key);
    }
    // Equal keys now stand together in input order; keep the last of each run.
    auto out = members.begin();
    // Compacts in place. For a=1, a=2, b=3 the first run ends at index 1, so a=2 moves to slot 0;
    // b=3 then moves to slot 1, and the erase below drops slot 2.
    for (auto it = members.begin(); it != members.end();) {
        auto last = it;
        while (std::next(last) != members.end() && std::next(last)->key == it->key) {
            ++last;
        }
        // Until the first duplicate, out and last are the same member, and moving a key string
        // onto itself could lose its contents.
        if (out != last) {
            *out = std::move(*last);
        }
        ++out;
        it = std::next(last);
    }
    members.erase(out, members.end());
    Object object;
    object.members_ = std::move(members);
    return object;
}

// Gives the first member whose key is not less than key, or the end. That is also the place where
// inserting key keeps the order.
Object::iterator Object::lower_bound(std::string_view key) noexcept {
    return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

Object::const_iterator Object::lower_bound(std::string_view key) const noexcept {
    return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

const Value* Object::find(std::string_view key) const noexcept {
    auto it = lower_bound(key);
    // The search may stop at a greater key, so a match still has to be confirmed.
    return it != members_.end() && it->key == key ? &it->value : nullptr;
}

Value* Object::find(std::string_view key) noexcept {
    auto it = lower_bound(key);
    return it != members_.end() && it->key == key ? &it->value : nullptr;
}

// Inserts a default-constructed value when the key is absent, so even reading through this
// operator can grow the object. A later insertion can shift members, so don't hold on to the
// returned reference.
Value& Object::operator[](std::string_view key) {
    auto it = lower_bound(key);
    if (it != members_.end() && it->key == key) {
        return it->value;
    }
    return members_.insert(it, Member{std::string(key), Value()})->value;
}

Value& Object::insert_or_assign(std::string key, Value value) {
    auto it = lower_bound(key);
    if (it != members_.end() && it->key == key) {
        // The member keeps its own key here; the key passed in is dropped.
        it->value = std::move(value);
        return it->value;
    }
    return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

// Because members are sorted and unique, comparing them pairwise makes equality independent of the
// order in which they were added.
bool operator==(const Object& a, const Object& b) {
    return a.members_ == b.members_;
}

Value::Value(const Value& other) {
    construct_from(other);
}

Value::Value(Value&& other) noexcept {
    construct_from(std::move(other));
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Copying comes first for two reasons: if it throws, this value is still intact, and other
        // may be a child of this value that destroy() would take away.
        Value copy(other);
        destroy();
        construct_from(std::move(copy));
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // other may be a child of this value: detach it before destroying.
        Value moved(std::move(other));
        destroy();
        construct_from(std::move(moved));
    }
    return *this;
}

void Value::destroy() noexcept {
    switch (tag_) {
        case Tag::string:
            s_.~basic_string();
            break;
        case Tag::array:
            a_.~vector();
            break;
        case Tag::object:
            o_.~Object();
            break;
        default:
            break;
    }
    // With the tag back at null, a second call does nothing and construct_from may build a new
    // member in the storage.
    tag_ = Tag::null;
}

template <typename Source>
void Value::construct_from(Source&& other) noexcept(std::is_rvalue_reference_v<Source&&>) {
    // A copy copies the string, array or object; a move takes it over and
    // leaves other null.
    switch (other.tag_) {
        case Tag::null:
            break;
        case Tag::boolean:
        case Tag::unsigned_integer:
        case Tag::signed_integer:
        case Tag::floating:
            n_ = other.n_;
            break;
        case Tag::string:
            new (&s_) std::string(std::forward<Source>(other).s_);
            break;
        case Tag::array:
            new (&a_) Array(std::forward<Source>(other).a_);
            break;
        case Tag::object:
            new (&o_) Object(std::forward<Source>(other).o_);
            break;
    }
    tag_ = other.tag_;
    if constexpr (std::is_rvalue_reference_v<Source&&>) {
        other.destroy();
    }
}

Kind Value::kind() const noexcept {
    switch (tag_) {
        case Tag::null:
            return Kind::null;
        case Tag::boolean:
            return Kind::boolean;
        case Tag::unsigned_integer:
        case Tag::signed_integer:
        case Tag::floating:
            return Kind::number;
        case Tag::string:
            return Kind::string;
        case Tag::array:
            return Kind::array;
        case Tag::object:
            return Kind::object;
    }
    return Kind::null;
}

bool operator==(const Value& a, const Value& b) {
    if (a.tag_ != b.tag_) {
        return false;
    }
    switch (a.tag_) {
        case Value::Tag::null:
            return true;
        case Value::Tag::boolean:
            return a.n_.b == b.n_.b;
        case Value::Tag::unsigned_integer:
            return a.n_.u == b.n_.u;
        case Value::Tag::signed_integer:
            return a.n_.i == b.n_.i;
        case Value::Tag::floating:
            return a.n_.d == b.n_.d && std::signbit(a.n_.d) == std::signbit(b.n_.d);
        case Value::Tag::string:
            return a.s_ == b.s_;
        case Value::Tag::array:
            return a.a_ == b.a_;
        case Value::Tag::object:
            return a.o_ == b.o_;
    }
    return false;
}

namespace {

// Decodes one reference token of a JSON Pointer ("~1" is "/", "~0" is "~").
// Returns false for a "~" followed by anything else.
bool unescape_token(std::string_view raw, std::string& token) {
    token.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '~') {
            token.push_back(raw[i]);
            continue;
        }
        // The length test comes first so that a "~" at the very end is rejected without reading
        // past it.
        if (i + 1 == raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) {
            return false;
        }
        token.push_back(raw[i + 1] == '0' ? '~' : '/');
        // Skips the escape digit, so decoded output is never decoded again: "~01" gives "~1", not
        // "/".
        ++i;
    }
    return true;
}

const Value* array_entry(const Array& array, std::string_view token) noexcept {
    // An index has one spelling: "0" is accepted, "01" and the empty token are not.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) {
        return nullptr;
    }
    std::size_t index = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
    // from_chars stops at the first non-digit, so "1x" parses as 1 and is caught by the end check.
    // Signs and overflowing numbers are caught by ec.
    if (ec != std::errc() || end != token.data() + token.size() || index >= array.size()) {
        return nullptr;
    }
    return &array[index];
}

}  // namespace

const Value* find_pointer(const Value& value, std::string_view pointer) noexcept {
    const Value* current = &value;
    if (pointer.empty()) {
        return current;
    }
    if (pointer.front() != '/') {
        return nullptr;
    }
    std::string token;
    // At the top of each round pointer starts with "/". For "/a/0" the first round takes "a" and
    // leaves "/0", the second takes "0" and leaves nothing. A trailing "/" yields one more, empty
    // token.
    while (!pointer.empty() && current != nullptr) {
        pointer.remove_prefix(1);
        const std::size_t slash = pointer.find('/');
        const std::string_view raw = pointer.substr(0, slash);
        pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
        // Growing token can throw, and an exception leaving this noexcept function would end the
        // program; a failed allocation is reported as not found.
        try {
            if (!unescape_token(raw, token)) {
                return nullptr;
            }
        } catch (...) {
            return nullptr;
        }
        if (const Object* object = current->if_object()) {
            current = object->find(token);
        } else if (const Array* array = current->if_array()) {
            current = array_entry(*array, token);
        } else {
            return nullptr;
        }
    }
    // Null here when the last token named no entry.
    return current;
}

}  // namespace data
