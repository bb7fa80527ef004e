#include "data/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace data {
namespace {

// A refused text yields a marker that no JSON text can equal, so it shows up as a mismatch in the
// comparison.
std::string rewrite(std::string_view text) {
    auto value = read_json(text);
    return value ? to_json(*value) : "<invalid>";
}

struct RoundTrip {
    const char* input;
    const char* written;
};

TEST(JsonTest, ReadsAndWritesCompactlyInKeyOrder) {
    const RoundTrip cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"\t\r\nfalse\n", "false"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[1, 2 ,3]", "[1,2,3]"},
        {R"({"b":1,"a":{"d":[],"c":null}})", R"({"a":{"c":null,"d":[]},"b":1})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"a":1,"b":0,"a":{"x":1}})", R"({"a":{"x":1},"b":0})"},
        // Keys sort by their UTF-8 bytes: upper case before lower case, ASCII
        // before everything else.
        {R"({"é":1,"z":2,"Z":3,"":4})", R"({"":4,"Z":3,"z":2,"é":1})"},
        {R"("\u00e9\u20ac\ud83d\ude00")", "\"é€😀\""},
        {R"("a\/b")", R"("a/b")"},
        {R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
        {R"("\u0000\u0001\u001f\u007f")", "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite(c.input), c.written) << c.input;
    }
}

struct NumberCase {
    const char* input;
    NumberKind kind;
    const char* written;
};

TEST(JsonTest, ClassifiesNumbers) {
    // Integers keep their exact value as far as 64 bits reach, from -9223372036854775808 to
    // 18446744073709551615; one step beyond either end turns them into floats. "-0" is a float
    // because an integer cannot hold the sign. Values too small for a double become zero with
    // their sign kept, while values too large are refused, as RejectsInvalidTexts shows.
    const NumberCase cases[] = {
        {"0", NumberKind::unsigned_integer, "0"},
        {"18446744073709551615", NumberKind::unsigned_integer, "18446744073709551615"},
        {"18446744073709551616", NumberKind::floating, "1.8446744073709552e19"},
        {"-1", NumberKind::signed_integer, "-1"},
        {"-9223372036854775808", NumberKind::signed_integer, "-9223372036854775808"},
        {"-9223372036854775809", NumberKind::floating, "-9.223372036854776e18"},
        {"-0", NumberKind::floating, "-0.0"},
        {"1.0", NumberKind::floating, "1.0"},
        {"1e2", NumberKind::floating, "100.0"},
        {"1E+2", NumberKind::floating, "100.0"},
        {"-0.0", NumberKind::floating, "-0.0"},
        {"0e0", NumberKind::floating, "0.0"},
        {"1e-400", NumberKind::floating, "0.0"},
        {"-1e-400", NumberKind::floating, "-0.0"},
        {"5e-324", NumberKind::floating, "5e-324"},
        {"1.7976931348623157e308", NumberKind::floating, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.input);
        ASSERT_TRUE(value && value->is_number()) << c.input;
        EXPECT_EQ(value->number_kind(), c.kind) << c.input;
        EXPECT_EQ(to_json(*value), c.written) << c.input;
    }
}

struct FloatCase {
    double value;
    const char* written;
};

TEST(JsonTest, WritesFloatsInTheirShortestForm) {
    // Whole values keep ".0" so that they read back as floats and not as integers. The rows around
    // 0.00001 and 0.000001, and around 1e15 and 1e16, mark where the writer switches from plain
    // digits to an exponent.
    const FloatCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {100.0, "100.0"},
        {-100.0, "-100.0"},
        {12.34, "12.34"},
        {0.5, "0.5"},
        {0.001234, "0.001234"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {0.000001, "1e-6"},
        {0.0000012, "1.2e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {12345678901234567.0, "1.2345678901234568e16"},
        {123456789012.345, "123456789012.345"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-2.5e-300, "-2.5e-300"},
        {1e300, "1e300"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(Value(c.value)), c.written) << c.written;
    }
}

TEST(JsonTest, WrittenFloatsReadBackToTheSameBits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer builds run much slower, so they get a tenth of the rounds.
    constexpr int rounds = 200'000;
#else
    constexpr int rounds = 2'000'000;
#endif
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 random(20261216);
    std::string text;
    for (int i = 0; i < rounds; ++i) {
        // Random bits, rather than random values from a range, spread the draws over all
        // exponents, so tiny, huge and subnormal numbers are covered too.
        const double d = std::bit_cast<double>(random());
        // Infinities and NaNs have no JSON spelling, so they cannot make the round trip.
        if (!std::isfinite(d)) {
            continue;
        }
        // The string is reused and must hold nothing but this round's number.
        text.clear();
        write_json(Value(d), text);
        auto back = read_json(text);
        // This also proves that the text is recognised as a float: 100.0 written as "100" would
        // come back as an unsigned integer.
        ASSERT_TRUE(back && back->if_double()) << text;
        // Compares bits because -0.0 == 0.0 holds, which would hide a lost sign.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*back->if_double()), std::bit_cast<std::uint64_t>(d))
            << text;
    }
}

TEST(JsonTest, RejectsInvalidTexts) {
    const std::string invalid[] = {
        "",
        " ",
        "nul",
        "nulll",
        "True",
        "[1,]",
        "[1 2]",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "{a:1}",
        "{\"a\":1",
        "[",
        "\"abc",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\ud800\"",
        "\"\\ud800\\u0041\"",
        "\"\\udc00\"",
        "\"\\ud800x\"",
        "\"a\tb\"",
        "\"a\nb\"",
        std::string("\"a\0b\"", 5),
        "\"\x80\"",
        "\"\xc0\xaf\"",
        "\"\xe0\x80\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xf8\x88\x80\x80\x80\"",
        "\"\xc3\"",
        "\"\xe2\x82\"",
        "01",
        "-",
        "-a",
        "+1",
        "1.",
        ".5",
        "1e",
        "1e+",
        "0x10",
        "NaN",
        "Infinity",
        "1e400",
        "-1e400",
        std::string("1") + std::string(400, '0'),
        "1 2",
        "{} x",
        "[]]",
        "\xef\xbb\xbf{}",
    };
    for (const auto& text : invalid) {
        const auto read = read_json(text);
        ASSERT_FALSE(read) << text;
        EXPECT_FALSE(read.error().reason.empty()) << text;
        EXPECT_LE(read.error().offset, text.size()) << text;
        EXPECT_EQ(read.error().kind, ReadError::Kind::invalid) << text;
    }
}

TEST(JsonTest, NestingLimit) {
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) +
               std::string(static_cast<std::size_t>(depth), close);
    };
    // 127 levels are the deepest accepted nesting, and the 128th is refused.
    EXPECT_TRUE(read_json(nested(127, '[', ']')));
    EXPECT_FALSE(read_json(nested(128, '[', ']')));
    std::string objects;
    // Objects count towards the same limit: 127 of them around the number 1 pass, and wrapping the
    // result once more fails.
    for (int i = 0; i < 127; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(read_json(objects));
    EXPECT_FALSE(read_json("{\"a\":" + objects + "}"));
    // Far beyond the limit: refused without exhausting the stack.
    EXPECT_FALSE(read_json(std::string(1'000'000, '[')));
}

TEST(JsonTest, TruncatedTextsAreInvalid) {
    // The outermost value has to be an object or array, so that each proper prefix lacks the
    // closing bracket. A bare number would not do, since "12" cut to "1" is still valid. The
    // content makes the cuts fall inside escapes, a surrogate pair, literals and numbers.
    const std::string text =
        R"({"a":[1,-2.5e3,"x\u00e9\n",true,false,null,{"b":{}}],"c":"\ud83d\ude00"})";
    ASSERT_TRUE(read_json(text));
    for (std::size_t n = 0; n < text.size(); ++n) {
        EXPECT_FALSE(read_json(text.substr(0, n))) << n;
    }
}

TEST(JsonTest, ErrorTellsWhereReadingStopped) {
    const auto read = read_json("[1, 2, x]");
    ASSERT_FALSE(read);
    const ReadError& error = read.error();
    // Offsets count bytes from zero, and the x is the eighth byte.
    EXPECT_EQ(error.offset, 7u);
    EXPECT_EQ(error.message(), error.reason + " at byte 7");
}

// Every scalar, array and object counts against the budget, keys do not;
// reading stops at the first value past it.
TEST(JsonTest, AtMostTheBudgetOfValues) {
    struct Case {
        const char* text;
        std::size_t values;   // the values the text holds
        std::size_t stopped;  // where reading stops with one value less
    };
    const Case cases[] = {
        {"null", 1, 0},
        {"[]", 1, 0},
        {" {} ", 1, 1},
        {"[1,2,3]", 4, 5},
        {R"({"a":1,"b":[true]})", 4, 12},
        {R"({"a":{},"b":{}})", 3, 12},
        {R"([[],{},"s",-1,1.5])", 6, 14},
        {R"([{"k":[null]}])", 4, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(read_json(c.text, c.values));
        const auto refused = read_json(c.text, c.values - 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ReadError::Kind::too_many_values);
        EXPECT_EQ(refused.error().reason,
                  "more than " + std::to_string(c.values - 1) + " values in the document");
        EXPECT_EQ(refused.error().offset, c.stopped);
    }
    // An invalid text within the budget is invalid, not over it.
    const auto invalid = read_json("[1,x]", 10);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, ReadError::Kind::invalid);
}

// An array of n numbers: n + 1 values.
std::string numbers(std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
        text += i == 0 ? "0" : ",0";
    }
    return text + "]";
}

TEST(JsonTest, ByDefaultFourMillionValues) {
    EXPECT_TRUE(read_json(numbers(3'999'999)));
    const auto refused = read_json(numbers(4'000'000));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "more than 4000000 values in the document at byte 7999999");
}

}  // namespace
}  // namespace data

namespace data {
namespace {

// The reader and the writer scan strings several bytes at a time: a byte that
// needs attention must be found wherever it falls relative to those blocks.
TEST(JsonTest, SpecialBytesAtEveryPositionOfAString) {
    struct Special {
        std::string raw;      // in the JSON text
        std::string decoded;  // in the value
        std::string written;  // in the written text
    };
    const Special specials[] = {
        {"\\\"", "\"", "\\\""},
        {"\\\\", "\\", "\\\\"},
        {"\\n", "\n", "\\n"},
        {"\\u0001", "\x01", "\\u0001"},
        {"\\u00e9", "\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"\x7f", "\x7f", "\x7f"},
        {"/", "/", "/"},
    };
    for (const Special& special : specials) {
        // The filler is 40 bytes in total, so the string keeps its length while the special byte
        // moves through offsets 0 to 39.
        for (std::size_t before = 0; before < 40; ++before) {
            const std::string prefix(before, 'a');
            const std::string suffix(40 - before, 'b');
            const std::string text = "\"" + prefix + special.raw + suffix + "\"";
            auto value = read_json(text);
            ASSERT_TRUE(value && value->is_string()) << text;
            EXPECT_EQ(value->as_string(), prefix + special.decoded + suffix) << text;
            EXPECT_EQ(to_json(*value), "\"" + prefix + special.written + suffix + "\"") << text;
        }
        // A raw control byte or an invalid UTF-8 byte is refused wherever it falls.
        for (std::size_t before = 0; before < 40; ++before) {
            // The last entry is an unescaped quote: it ends the string early, and the x after it
            // is then unexpected text.
            for (const char* bad : {"\x01", "\x80", "\"x"}) {
                const std::string text =
                    "\"" + std::string(before, 'a') + bad + std::string(40 - before, 'b') + "\"";
                EXPECT_FALSE(read_json(text)) << before << " " << bad;
            }
        }
    }
}

}  // namespace
}  // namespace data
