// The JSON document type of the relay.
//
// A Value is null, a boolean, a number, a string, an array or an object. It owns
// its children: copying a Value copies the whole tree, moving it is cheap.
//
// Objects keep their members sorted by key in ascending byte order of the UTF-8
// key and hold every key once. Numbers keep the kind they were read as: an
// unsigned 64-bit integer, a signed 64-bit integer (negative values only) or a
// binary64 float.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace data {

class Value;
struct Member;

using Array = std::vector<Value>;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
enum class NumberKind : std::uint8_t { unsigned_integer, signed_integer, floating };

// An object's members, sorted by key bytes, each key once.
class Object {
  public:
    using Members = std::vector<Member>;
    using iterator = Members::iterator;
    using const_iterator = Members::const_iterator;

    Object() = default;
    Object(std::initializer_list<Member> members);

    // Builds an object from members in any order. Where a key repeats, the
    // member that comes last wins.
    static Object from_members(Members members);

    [[nodiscard]] std::size_t size() const noexcept;
    [[nodiscard]] bool empty() const noexcept;
    iterator begin() noexcept { return members_.begin(); }
    iterator end() noexcept { return members_.end(); }
    [[nodiscard]] const_iterator begin() const noexcept { return members_.begin(); }
    [[nodiscard]] const_iterator end() const noexcept { return members_.end(); }

    [[nodiscard]] const Value* find(std::string_view key) const noexcept;
    [[nodiscard]] Value* find(std::string_view key) noexcept;
    [[nodiscard]] bool contains(std::string_view key) const noexcept { return find(key); }

    // The value under key, inserted as null when the object lacks it.
    Value& operator[](std::string_view key);
    // Sets key to value, replacing an existing member of that key.
    Value& insert_or_assign(std::string key, Value value);

    // The members themselves, for algorithms that rebuild an object in one pass.
    // Whoever changes them keeps them sorted and unique.
    Members& members() noexcept { return members_; }
    [[nodiscard]] const Members& members() const noexcept { return members_; }

    void reserve(std::size_t n);

    friend bool operator==(const Object& a, const Object& b);

  private:
    iterator lower_bound(std::string_view key) noexcept;
    [[nodiscard]] const_iterator lower_bound(std::string_view key) const noexcept;

    Members members_;
};

class Value {
  public:
    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : tag_(Tag::boolean), n_{.b = b} {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n)
    noexcept {
        if constexpr (std::is_signed_v<T>) {
            if (n < 0) {
                tag_ = Tag::signed_integer;
                n_.i = n;
                return;
            }
        }
        tag_ = Tag::unsigned_integer;
        n_.u = static_cast<std::uint64_t>(n);
    }
    Value(double d) noexcept : tag_(Tag::floating), n_{.d = d} {}
    Value(std::string s) noexcept : tag_(Tag::string), s_(std::move(s)) {}
    Value(std::string_view s) : tag_(Tag::string), s_(s) {}
    Value(const char* s) : tag_(Tag::string), s_(s) {}
    Value(Array a) noexcept;
    Value(Object o) noexcept;

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value() { destroy(); }

    [[nodiscard]] Kind kind() const noexcept;
    [[nodiscard]] bool is_null() const noexcept { return tag_ == Tag::null; }
    [[nodiscard]] bool is_bool() const noexcept { return tag_ == Tag::boolean; }
    [[nodiscard]] bool is_number() const noexcept {
        return tag_ == Tag::unsigned_integer || tag_ == Tag::signed_integer ||
               tag_ == Tag::floating;
    }
    [[nodiscard]] bool is_string() const noexcept { return tag_ == Tag::string; }
    [[nodiscard]] bool is_array() const noexcept { return tag_ == Tag::array; }
    [[nodiscard]] bool is_object() const noexcept { return tag_ == Tag::object; }

    // Only for numbers.
    [[nodiscard]] NumberKind number_kind() const noexcept {
        return static_cast<NumberKind>(static_cast<int>(tag_) -
                                       static_cast<int>(Tag::unsigned_integer));
    }

    // Checked access: a pointer to the content when the value has that kind,
    // null otherwise.
    [[nodiscard]] const bool* if_bool() const noexcept {
        return tag_ == Tag::boolean ? &n_.b : nullptr;
    }
    [[nodiscard]] const std::uint64_t* if_unsigned() const noexcept {
        return tag_ == Tag::unsigned_integer ? &n_.u : nullptr;
    }
    [[nodiscard]] const std::int64_t* if_signed() const noexcept {
        return tag_ == Tag::signed_integer ? &n_.i : nullptr;
    }
    [[nodiscard]] const double* if_double() const noexcept {
        return tag_ == Tag::floating ? &n_.d : nullptr;
    }
    [[nodiscard]] const std::string* if_string() const noexcept {
        return tag_ == Tag::string ? &s_ : nullptr;
    }
    [[nodiscard]] std::string* if_string() noexcept { return tag_ == Tag::string ? &s_ : nullptr; }
    [[nodiscard]] const Array* if_array() const noexcept {
        return tag_ == Tag::array ? &a_ : nullptr;
    }
    [[nodiscard]] Array* if_array() noexcept { return tag_ == Tag::array ? &a_ : nullptr; }
    [[nodiscard]] const Object* if_object() const noexcept {
        return tag_ == Tag::object ? &o_ : nullptr;
    }
    [[nodiscard]] Object* if_object() noexcept { return tag_ == Tag::object ? &o_ : nullptr; }

    // Unchecked access: the caller knows the kind.
    [[nodiscard]] bool as_bool() const noexcept { return n_.b; }
    [[nodiscard]] std::uint64_t as_unsigned() const noexcept { return n_.u; }
    [[nodiscard]] std::int64_t as_signed() const noexcept { return n_.i; }
    [[nodiscard]] double as_double() const noexcept { return n_.d; }
    [[nodiscard]] const std::string& as_string() const noexcept { return s_; }
    [[nodiscard]] std::string& as_string() noexcept { return s_; }
    [[nodiscard]] const Array& as_array() const noexcept { return a_; }
    [[nodiscard]] Array& as_array() noexcept { return a_; }
    [[nodiscard]] const Object& as_object() const noexcept { return o_; }
    [[nodiscard]] Object& as_object() noexcept { return o_; }

    // Equal kind and equal content; numbers of different kinds differ (1 is not
    // 1.0), and so do 0.0 and -0.0.
    friend bool operator==(const Value& a, const Value& b);

  private:
    enum class Tag : std::uint8_t {
        null,
        boolean,
        unsigned_integer,
        signed_integer,
        floating,
        string,
        array,
        object,
    };

    void destroy() noexcept;
    // Copies other, or moves it when it is an rvalue.
    template <typename Source>
    void construct_from(Source&& other) noexcept(std::is_rvalue_reference_v<Source&&>);

    // The scalars, one trivially copyable member that is copied whole
    // whichever of them the tag says it holds.
    union Scalar {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double d;
    };

    Tag tag_ = Tag::null;
    union {
        Scalar n_;
        std::string s_;
        Array a_;
        Object o_;
    };
};

struct Member {
    std::string key;
    Value value;

    friend bool operator==(const Member&, const Member&) = default;
};

// Defined here, where Member is complete.
inline std::size_t Object::size() const noexcept {
    return members_.size();
}
inline bool Object::empty() const noexcept {
    return members_.empty();
}
inline void Object::reserve(std::size_t n) {
    members_.reserve(n);
}
inline Value::Value(Array a) noexcept : tag_(Tag::array), a_(std::move(a)) {}
inline Value::Value(Object o) noexcept : tag_(Tag::object), o_(std::move(o)) {}

// Resolves a JSON Pointer (RFC 6901) against value: null when it does not
// resolve or is malformed. A step into an object takes the member of that key,
// a step into an array the entry of a decimal index without leading zeros.
[[nodiscard]] const Value* find_pointer(const Value& value, std::string_view pointer) noexcept;
[[nodiscard]] inline Value* find_pointer(Value& value, std::string_view pointer) noexcept {
    return const_cast<Value*>(find_pointer(static_cast<const Value&>(value), pointer));
}

}  // namespace data
