// Any bytes as the message and the text and debug-form fields of a JSON log
// line: the line is one JSON object in valid UTF-8 without a control
// character, and reads back to the same texts where they were valid UTF-8.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "data/json.hpp"
#include "fuzz_support.hpp"
#include "log/format.hpp"

// The same bytes go in as message, text field and raw field, so each way of writing them is held
// to one expected text. The checks run from the bytes of the line to its structure to its values,
// and their order matters: a failed check aborts, which is what lets later lines dereference the
// pointers tested before.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::array<logging::Field, 3> fields = {
        logging::text("data", input), logging::raw("err", std::string(input)),
        logging::integer("size", static_cast<std::int64_t>(size))};
    std::string line;
    // The fixed time point keeps the line the same for the same input.
    logging::format_json_line(line, std::chrono::system_clock::time_point{}, logging::Level::trace,
                              "client::message", input, fields);

    fuzz::check(fuzz::is_utf8(line), "JSON log line is not valid UTF-8");
    for (const char c : line) {
        // Without the cast, a byte such as 0xC3 would be negative where char is signed and fail
        // the test against 0x20.
        fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                    "JSON log line holds a control character");
    }
    auto document = data::read_json(line);
    fuzz::check(document.has_value(), "JSON log line does not read as JSON");
    const data::Object* members = document->if_object();
    fuzz::check(members != nullptr && members->size() == 5, "JSON log line is not the object");
    const data::Value* message = members->find("message");
    fuzz::check(message != nullptr && message->is_string(), "message is not a string");
    const data::Value* logged = members->find("fields");
    fuzz::check(logged != nullptr && logged->is_object(), "fields is not an object");
    const data::Value* text = logged->as_object().find("data");
    const data::Value* raw = logged->as_object().find("err");
    const data::Value* count = logged->as_object().find("size");
    fuzz::check(text != nullptr && text->is_string() && raw != nullptr && raw->is_string(),
                "a text field is not a string");
    // Written from a signed integer but expected back as unsigned: an input of 3 bytes must give
    // 3.
    fuzz::check(
        count != nullptr && count->if_unsigned() != nullptr && *count->if_unsigned() == size,
        "the integer field is not its number");
    // Other input cannot read back unchanged, since the line itself must be valid UTF-8. Empty
    // input counts as valid and must come back empty.
    if (fuzz::is_utf8(input)) {
        fuzz::check(message->as_string() == input, "message does not read back");
        fuzz::check(text->as_string() == input && raw->as_string() == input,
                    "a field does not read back");
    }
    return 0;
}
