// The client's check of the server's answer to the upgrade: the accept value
// must answer the key that was sent, wherever the answer's bytes are split.
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Works out the accept value of RFC 6455: the key followed by the protocol's fixed GUID, hashed
// with SHA-1 and written in base64.
std::string accept_for(const std::string& key) {
    const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha1(), nullptr);
    std::array<unsigned char, 64> text{};
    // The 20 digest bytes make seven groups of four, 28 characters. The call also writes a closing
    // zero byte that its result does not count, and 64 bytes hold both.
    const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text.data()),
                       static_cast<std::size_t>(written));
}

// Checks the helper itself against the published example, so the tests below do not rest on an
// unproven calculation.
TEST(UpgradeAnswer, SampleKeyOfRfc6455) {
    EXPECT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

struct Outcome {
    bool connected = false;
    // Means something only when connected is false; otherwise it is just a filler.
    client::Error::Kind kind = client::Error::Kind::url;
    std::string debug;
};

// Settings behind a pointer: g++ 12 misjudges coroutines that take them whole.
asio::awaitable<Outcome> try_init(std::shared_ptr<const client::UpstreamSettings> settings) {
    client::Result<client::Connection> connection = co_await client::init(*settings);
    if (!connection) {
        co_return Outcome{false, connection.error().kind(), connection.error().debug()};
    }
    co_return Outcome{true, client::Error::Kind::url, ""};
}

// "ACCEPT" must lie whole within one piece, because the server looks for it piece by piece when it
// works out the sizes.
struct Answer {
    const char* name;
    // The answer's pieces, written with a pause between them; "ACCEPT" stands
    // for the accept value of the key received.
    std::vector<std::string> pieces;
    bool connects;
};

class UpgradeAnswerTest : public testing::TestWithParam<Answer> {};

TEST_P(UpgradeAnswerTest, ConnectsOnlyWhenTheAcceptAnswersTheKeySent) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor listens from here on, so the client
    // can connect even before the thread reaches accept.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::string received_key;
    // The thread uses blocking calls only, so io is never run.
    std::thread server([&] {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        asio::streambuf head;
        asio::read_until(socket, head, "\r\n\r\n");
        const std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        const std::string name = "\r\nSec-WebSocket-Key: ";
        const std::size_t at = text.find(name) + name.size();
        received_key = text.substr(at, text.find("\r\n", at) - at);
        std::string answer;
        for (const std::string& piece : GetParam().pieces) {
            answer += piece;
        }
        const std::size_t mark = answer.find("ACCEPT");
        if (mark != std::string::npos) {
            // The marker is replaced in the joined text, and the pieces are then cut from it again
            // by length.
            answer.replace(mark, 6, accept_for(received_key));
        }
        std::size_t offset = 0;
        for (const std::string& piece : GetParam().pieces) {
            std::size_t size = piece.size();
            if (piece.find("ACCEPT") != std::string::npos) {
                // The piece with the marker grows by 28 - 6 = 22 characters; "et-Accept: ACCEPT"
                // goes from 17 to 39. Without this, later pieces would start at the wrong offset.
                size += accept_for(received_key).size() - 6;
            }
            asio::write(socket, asio::buffer(answer.data() + offset, size));
            offset += size;
            // The pause makes it likely that the client gets the pieces in separate reads.
            std::this_thread::sleep_for(20ms);
        }
        // Keep the connection until the client is done with it.
        boost::system::error_code ec;
        std::array<char, 1024> sink{};
        // Ends with the error that read_some reports once the client closes. Closing earlier could
        // make the client fail for a reason other than the answer.
        while (!ec) {
            socket.read_some(asio::buffer(sink), ec);
        }
    });
    client::UpstreamSettings settings = client_test::settings_for("127.0.0.1:1/nowhere", false);
    // The fixed URL takes the place of negotiation, so the address given above is not contacted.
    settings.ws_url = client_test::fixed_ws_url("ws://127.0.0.1:" + std::to_string(port) + "/x");
    settings.connect_limit = 5s;
    const Outcome outcome = client_test::run(
        try_init(std::make_shared<const client::UpstreamSettings>(std::move(settings))));
    EXPECT_EQ(outcome.connected, GetParam().connects) << outcome.debug;
    if (!GetParam().connects) {
        EXPECT_EQ(outcome.kind, client::Error::Kind::websocket) << outcome.debug;
    }
    // The thread writes received_key, so it must be joined before the key is read.
    server.join();
    EXPECT_EQ(received_key.size(), 24u);
}

const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
// Shared by the 101 answers, so that those cases differ only in the accept header and in where
// they are split.
const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";

// The split case cuts through the header's name and through the closing blank line. The accept of
// another key is well formed and right for the RFC's sample key, so only a comparison with the key
// really sent can turn it down.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeAnswerTest,
    testing::Values(
        Answer{"whole", {status + upgrade + "Sec-WebSocket-Accept: ACCEPT\r\n\r\n"}, true},
        Answer{"in_pieces",
               {status, upgrade + "Sec-WebSock", "et-Accept: ACCEPT", "\r\n", "\r", "\n"},
               true},
        Answer{"lower_case_name_and_blanks",
               {status + upgrade + "sec-websocket-accept: \t ACCEPT \r\n\r\n"},
               true},
        Answer{"accept_of_another_key",
               {status + upgrade + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
               false},
        Answer{"no_accept", {status + upgrade + "\r\n"}, false},
        Answer{"declined", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
