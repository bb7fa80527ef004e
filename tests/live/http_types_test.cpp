// Header lists, response fields on the wire and protocol detection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/headers.hpp"
#include "http/preface.hpp"
#include "http/request.hpp"
#include "http/wire_fields.hpp"

namespace live::http {
namespace {

// Flattens the list to "name=value" strings, so that one comparison covers order, repeats and the
// case of names, and a mismatch prints readably.
std::vector<std::string> dump(const Headers& headers) {
    std::vector<std::string> out;
    for (const Field& f : headers) {
        out.push_back(f.name + "=" + f.value);
    }
    return out;
}

TEST(Headers, KeepOrderAndRepeatsAndLowerCaseNames) {
    Headers h;
    h.add("Vary", "origin");
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    EXPECT_EQ(dump(h),
              (std::vector<std::string>{"vary=origin", "set-cookie=a=1", "set-cookie=b=2"}));
    // Lookup ignores case and yields the first of the repeats.
    EXPECT_EQ(h.find("SET-COOKIE"), "a=1");
    // The whole name has to match: "cookie" is not found in "set-cookie".
    EXPECT_FALSE(h.find("cookie").has_value());
}

TEST(Headers, SetReplacesFirstAndDropsTheRestRemoveDropsAll) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> before;
        std::string action;  // "set" or "remove"
        std::vector<std::string> after;
    };
    // In the third row, Vary, a, vary becomes vary=x, a=1: the new value takes the first position
    // and the later repeat goes.
    const std::vector<Case> cases = {
        {"set appends when absent", {{"a", "1"}}, "set", {"a=1", "vary=x"}},
        {"set replaces in place", {{"vary", "o"}, {"a", "1"}}, "set", {"vary=x", "a=1"}},
        {"set drops later repeats",
         {{"Vary", "o"}, {"a", "1"}, {"vary", "p"}},
         "set",
         {"vary=x", "a=1"}},
        {"remove drops every repeat",
         {{"vary", "o"}, {"a", "1"}, {"VARY", "p"}},
         "remove",
         {"a=1"}},
    };
    for (const Case& c : cases) {
        Headers h;
        for (auto [n, v] : c.before) {
            h.add(n, v);
        }
        // Any action other than "set" removes. The two calls spell the name differently, so
        // together with the rows they also cover matching without regard to case.
        if (c.action == "set") {
            h.set("Vary", "x");
        } else {
            h.remove("vary");
        }
        EXPECT_EQ(dump(h), c.after) << c.name;
    }
}

TEST(Request, PathLeavesTheQueryOut) {
    // Only the first question mark cuts; the second belongs to the query. A target that is just
    // "?" leaves an empty path.
    EXPECT_EQ(Request("GET", "/api/sse?x=1?y").path(), "/api/sse");
    EXPECT_EQ(Request("GET", "/api/health").path(), "/api/health");
    EXPECT_EQ(Request("GET", "?").path(), "");
}

TEST(WireFields, DropConnectionOwnedAndBrokenFieldsAndAddDate) {
    Headers h;
    h.add("content-type", "text/event-stream");
    // This and the next four fields describe the connection or the framing of the body, which are
    // not the handler's to set, so none may reach the wire.
    h.add("Content-Length", "99");
    h.add("transfer-encoding", "chunked");
    h.add("connection", "close");
    h.add("keep-alive", "timeout=5");
    h.add("upgrade", "h2c");
    // Written out as it is, the line break would start a second header field, so the whole field
    // is dropped rather than cut.
    h.add("x-split", "a\r\nset-cookie: evil");
    // A space is not allowed in a field name.
    h.add("bad name", "v");
    h.add("vary", "origin");
    // 784111777 s is 9075 whole days, which lead to 6 November 1994, and 31777 s, which are 8 h 49
    // min 37 s: the date expected below.
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(784111777));
    std::vector<Field> fields = wire_fields(h, when);
    std::vector<std::string> got;
    for (const Field& f : fields) {
        got.push_back(f.name + "=" + f.value);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"content-type=text/event-stream", "vary=origin",
                                             "date=Sun, 06 Nov 1994 08:49:37 GMT"}));
}

TEST(WireFields, KeepTheHandlersDate) {
    Headers h;
    h.add("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    std::vector<Field> fields = wire_fields(h, std::chrono::system_clock::now());
    // One field means that no second date was added; ASSERT stops the test here, since the next
    // line indexes the list.
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].value, "Mon, 01 Jan 2024 00:00:00 GMT");
}

TEST(DetectProtocol, PrefaceSelectsHttp2AnythingElseHttp1) {
    const std::string preface(http2_preface);
    struct Case {
        std::string bytes;
        Protocol expected;
    };
    // The preface has 24 bytes, so 23 matching ones are still undecided, while the first differing
    // byte settles on HTTP/1.1: "G" at byte 1, "/x" at byte 5 where the preface has "*", and "X"
    // at byte 23. Bytes after a full preface do not matter.
    const std::vector<Case> cases = {
        {"", Protocol::undecided},
        {"P", Protocol::undecided},
        {preface.substr(0, 23), Protocol::undecided},
        {preface, Protocol::http2},
        {preface + std::string("\x00\x00\x12\x04", 4), Protocol::http2},
        {"G", Protocol::http1},
        {"GET / HTTP/1.1\r\n", Protocol::http1},
        // Same method name, different request: HTTP/1.1 with method PRI.
        {"PRI /x HTTP/1.1\r\n", Protocol::http1},
        {preface.substr(0, 22) + "X\n", Protocol::http1},
    };
    for (const Case& c : cases) {
        // PrintToString escapes line breaks and zero bytes, so a failing row can be recognised.
        EXPECT_EQ(detect_protocol(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace live::http
