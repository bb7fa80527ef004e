// An HTTP/2 client that stops reading: the input's first byte times 64 is how
// many bytes of the server's output the client takes; the rest of the input
// is sent after the client preface, as in the http2 target. Once the budget
// is used up, the server's next write is held until the client leaves.
//
// Besides running clean under the sanitizers, and ending once the client has
// left with nothing left waiting (which a held write, a reader waiting for
// the writer or a stream waiting for its window would break), the checks are:
// - the server wrote whole frames, SETTINGS first, but for the last one,
//   which the budget may cut; and no byte past the budget;
// - while a write is held, the server reads at most one read's worth of
//   what the client sends. The connection's writer marks the back-pressure
//   as writing before each write and clears it when the write is done, and
//   the reader starts no read while it is set. A held write is never done,
//   so only the read already pending when the write was held can complete:
//   at most the 16 KiB that read_frames reads at once. Without that, a
//   client that sends requests and never reads their answers makes the
//   session queue frames without end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz_support.hpp"
#include "held_write_stream.hpp"
#include "http/connection_impl.hpp"
#include "http/preface.hpp"
#include "http2_frames.hpp"
#include "http_fuzz_connection.hpp"

namespace live::http {

template boost::asio::awaitable<void> serve_connection<fuzz::HeldWriteStream>(
    fuzz::HeldWriteStream, Handler, ServerOptions, std::shared_ptr<Drain>);

}  // namespace live::http

namespace {

// read_frames' read size (http/http2/connection.hpp).
constexpr std::size_t one_read = std::size_t{16} * 1024;

// The server's end on a stream that holds its writes past the budget.
class HeldEnd final : public fuzz::ServerEnd {
  public:
    explicit HeldEnd(std::shared_ptr<fuzz::WriteHold> hold) : hold_(std::move(hold)) {}

    boost::asio::awaitable<void> serve(boost::beast::test::stream stream,
                                       live::http::Handler handler,
                                       live::http::ServerOptions options) override {
        return live::http::serve_connection(fuzz::HeldWriteStream(std::move(stream), hold_),
                                            std::move(handler), options);
    }

    void client_closed() noexcept override { hold_->client_left(); }

  private:
    std::shared_ptr<fuzz::WriteHold> hold_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t budget = std::size_t{data[0]} * 64;
    std::string input(live::http::http2_preface);
    input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    auto hold = std::make_shared<fuzz::WriteHold>(budget);
    HeldEnd end(hold);
    const fuzz::Served served = fuzz::serve(input, end);

    fuzz::check(served.output.size() <= budget, "the server wrote past what the client took");
    fuzz::check(!hold->ever_held || served.output.size() == budget,
                "a write was held before the client's budget was used");
    fuzz::check_frames(served.output, served.output.size() == budget);
    fuzz::check(hold->read_while_held <= one_read,
                "the server went on reading while its writes were held");
    return 0;
}
