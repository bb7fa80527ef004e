// Any frame text (the WebSocket only hands over valid UTF-8, but any bytes are
// fed): parsing never fails hard, and a message it gives holds documents whose
// keys are converted, sorted and unique, and that write as JSON which reads
// back to the same document. The parser's trace line shows the raw frame, so
// the logger's quoting of arbitrary bytes is checked too.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "client/message.hpp"
#include "data/json.hpp"
#include "fuzz_log.hpp"
#include "fuzz_support.hpp"
#include "fuzz_values.hpp"

namespace {

void check_document(const data::Value& document) {
    fuzz::check(fuzz::keys_sorted_and_unique(document), "keys not sorted and unique");
    const std::string written = data::to_json(document);
    auto again = data::read_json(written);
    fuzz::check(again.has_value(), "document does not read back");
    fuzz::check(*again == document, "document reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::log_capture();
    std::optional<client::Message> message =
        client::message::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (message) {
        if (const auto* initial = std::get_if<client::message::Initial>(&*message)) {
            check_document(initial->state);
        } else {
            for (const client::message::Update& update :
                 std::get<client::message::Updates>(*message).updates) {
                fuzz::check(fuzz::is_utf8(update.topic), "topic is not valid UTF-8");
                check_document(update.document);
            }
        }
    }
    fuzz::check_log_lines();
    return 0;
}
