#include "fleet/wire.hpp"

#include <algorithm>
#include <utility>

#define ZLIB_CONST
#include <zlib.h>

#include "data/json.hpp"

namespace live::fleet {

namespace {

result::Result<data::Value, std::string> read(std::string_view text) {
    result::Result<data::Value, data::ReadError> value = data::read_json(text);
    if (!value) {
        return result::fail(value.error().message());
    }
    if (!value->is_object()) {
        return result::fail(std::string("not a JSON object"));
    }
    return std::move(value).value();
}

}  // namespace

std::string pack(std::string text) {
    if (text.size() < pack_from) {
        return text;
    }
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(1 + size, 'z');
    if (compress2(reinterpret_cast<Bytef*>(out.data() + 1), &size,
                  reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  Z_BEST_SPEED) != Z_OK) {
        return text;
    }
    out.resize(1 + size);
    return out;
}

result::Result<std::string, std::string> unpack(std::string_view bytes) {
    if (!bytes.starts_with('z')) {
        return std::string(bytes);
    }
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) {
        return result::fail(std::string("inflate could not start"));
    }
    std::string out;
    stream.next_in = reinterpret_cast<const Bytef*>(bytes.data() + 1);
    stream.avail_in = static_cast<uInt>(bytes.size() - 1);
    int status = Z_OK;
    while (status == Z_OK) {
        if (out.size() >= max_unpacked) {
            inflateEnd(&stream);
            return result::fail(std::string("more than 1 GiB once inflated"));
        }
        const std::size_t had = out.size();
        out.resize(std::min(max_unpacked, std::max<std::size_t>(4 * bytes.size(), 2 * had)));
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + had);
        stream.avail_out = static_cast<uInt>(out.size() - had);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(out.size() - stream.avail_out);
        if (status == Z_BUF_ERROR && stream.avail_in > 0) {
            status = Z_OK;  // more room needed
        }
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) {
        return result::fail(std::string("not a whole zlib stream"));
    }
    return out;
}

std::string encode_message(const client::Message& message) {
    std::string out;
    if (const auto* initial = std::get_if<client::message::Initial>(&message)) {
        out = "{\"i\":";
        data::write_json(initial->state, out);
        out += '}';
        return out;
    }
    out = "{\"u\":[";
    bool first = true;
    for (const client::message::Update& update :
         std::get<client::message::Updates>(message).updates) {
        out += first ? "[" : ",[";
        first = false;
        data::write_json_string(update.topic, out);
        out += ',';
        data::write_json(update.document, out);
        out += ']';
    }
    out += "]}";
    return out;
}

result::Result<client::Message, std::string> decode_message(std::string_view text) {
    result::Result<data::Value, std::string> read_value = read(text);
    if (!read_value) {
        return result::fail(std::move(read_value).error());
    }
    data::Object& members = read_value->as_object();
    if (members.size() != 1) {
        return result::fail(std::string("not one member \"i\" or \"u\""));
    }
    if (data::Value* state = members.find("i")) {
        return client::Message(client::message::Initial{std::move(*state)});
    }
    data::Value* list = members.find("u");
    if (list == nullptr || !list->is_array()) {
        return result::fail(std::string("neither a state \"i\" nor a list of updates \"u\""));
    }
    client::message::Updates updates;
    updates.updates.reserve(list->as_array().size());
    for (data::Value& pair : list->as_array()) {
        data::Array* parts = pair.if_array();
        if (parts == nullptr || parts->size() != 2 || !(*parts)[0].is_string()) {
            return result::fail(std::string("an update that is not [topic, document]"));
        }
        updates.updates.push_back({std::move((*parts)[0].as_string()), std::move((*parts)[1])});
    }
    return client::Message(std::move(updates));
}

std::string encode_snapshot(std::string_view epoch, std::uint64_t sequence,
                            const data::Value& state) {
    std::string out = "{\"d\":";
    data::write_json(state, out);
    out += ",\"e\":";
    data::write_json_string(epoch, out);
    out += ",\"s\":";
    out += std::to_string(sequence);
    out += '}';
    return out;
}

result::Result<Snapshot, std::string> decode_snapshot(std::string_view text) {
    result::Result<data::Value, std::string> read_value = read(text);
    if (!read_value) {
        return result::fail(std::move(read_value).error());
    }
    data::Object& members = read_value->as_object();
    data::Value* state = members.find("d");
    const data::Value* epoch = members.find("e");
    const data::Value* sequence = members.find("s");
    if (state == nullptr || epoch == nullptr || !epoch->is_string() || sequence == nullptr ||
        sequence->if_unsigned() == nullptr) {
        return result::fail(std::string("not a snapshot {\"d\":...,\"e\":...,\"s\":...}"));
    }
    return Snapshot{epoch->as_string(), *sequence->if_unsigned(), std::move(*state)};
}

}  // namespace live::fleet
