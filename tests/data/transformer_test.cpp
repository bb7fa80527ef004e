#include "data/transformer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace data::transformer {
namespace {

// A readable form of a value for failure messages.
std::string show(const Value& value) {
    switch (value.kind()) {
        case Kind::null:
            return "null";
        case Kind::boolean:
            return value.as_bool() ? "true" : "false";
        case Kind::number:
            if (const auto* u = value.if_unsigned()) {
                return std::to_string(*u);
            }
            if (const auto* i = value.if_signed()) {
                return std::to_string(*i);
            }
            return std::to_string(value.as_double());
        case Kind::string:
            return '"' + value.as_string() + '"';
        case Kind::array: {
            std::string out = "[";
            for (const Value& element : value.as_array()) {
                if (out.size() > 1) {
                    out += ',';
                }
                out += show(element);
            }
            return out + ']';
        }
        case Kind::object: {
            std::string out = "{";
            for (const Member& member : value.as_object()) {
                if (out.size() > 1) {
                    out += ',';
                }
                out += '"' + member.key + "\":" + show(member.value);
            }
            return out + '}';
        }
    }
    return "?";
}

struct KeyCase {
    std::string_view input;
    std::string_view expected;
};

// Every path gives the same answer: the uncached conversion, the shared cache
// (cold or warm), and a private cache on its miss and then on its hit.
void expect_converts(const KeyCase& c) {
    SCOPED_TRACE(testing::Message() << "input \"" << c.input << '"');
    EXPECT_EQ(to_camel_case_uncached(c.input), c.expected);
    EXPECT_EQ(to_camel_case(c.input), c.expected);
    EXPECT_EQ(to_camel_case(c.input), c.expected);

    KeyCache cache;
    std::string miss = "stale";
    cache.convert(c.input, miss);
    EXPECT_EQ(miss, c.expected);
    std::string hit = "stale";
    cache.convert(c.input, hit);
    EXPECT_EQ(hit, c.expected);
}

TEST(ToCamelCaseTest, UpstreamKeyShapes) {
    const KeyCase cases[] = {
        {"Heartbeat", "heartbeat"},
        {"RacingNumber", "racingNumber"},
        {"NumberOfLaps", "numberOfLaps"},
        {"TLA", "tla"},
        {"Q1", "q1"},
        {"CarData.z", "carDataZ"},
        {"Position.z", "positionZ"},
        {"GPSTime", "gpsTime"},
        {"ABCDef", "abcDef"},
        {"TopTLA", "topTla"},
        {"Q1Time", "q1Time"},
        {"Sector1Time", "sector1Time"},
        {"AB1Cd", "ab1Cd"},
        {"AbCD", "abCd"},
        {"1stPlace", "1stPlace"},
        {"44", "44"},
        {"camelCase", "camelCase"},
        {"already_snake_case", "alreadySnakeCase"},
        {"kebab-case", "kebabCase"},
        {"Lap1.5", "lap15"},
        {"_deleted", "deleted"},
        {"a_ßb", "aSSb"},
        {"ΟΔΟΣ.ΟΔΟΣ", "οδοςΟδος"},
        {"___", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        expect_converts(c);
    }
}

TEST(ToCamelCaseTest, WordBoundariesAroundDigitsAndUncasedLetters) {
    const KeyCase cases[] = {
        // A digit continues the case run before it.
        {"ab1Cd", "ab1Cd"},
        {"AB1cd", "ab1cd"},
        {"a1B", "a1B"},
        {"A1B", "a1b"},
        {"Ab1CD", "ab1Cd"},
        // A title-case letter is neither upper nor lower: it continues the run.
        {"a\u01C5B", "a\u01C6B"},
        {"A\u01C5B", "a\u01C6b"},
        // Later words uppercase their first letter with the uppercase mapping,
        // not the title-case one.
        {"x_\u01C5x", "x\u01C4x"},
        {"x_\u01C6x", "x\u01C4x"},
        {"\u01C5emal", "\u01C6emal"},
        // Uncased letters form words of their own only at separators.
        {"東京Station", "東京station"},
        {"Tokyo_東京", "tokyo東京"},
        {"MaxVerstappen", "maxVerstappen"},
        {"A", "a"},
        {"a", "a"},
        {"aA", "aA"},
        {"Aa", "aa"},
        {"AAa", "aAa"},
    };
    for (const auto& c : cases) {
        expect_converts(c);
    }
}

TEST(ToCamelCaseTest, NumberCategoriesAreAlphanumeric) {
    const KeyCase cases[] = {
        // U+00B2 and U+00BD (No) are not Alphabetic, yet they join words.
        {"a\u00B2b", "a\u00B2b"},
        {"Lap\u00B2Time", "lap\u00B2Time"},
        {"X\u00BD", "x\u00BD"},
        {"Car\u2460Data", "car\u2460Data"},
        // U+216B ROMAN NUMERAL TWELVE (Nl) is Uppercase and lowercases to U+217B.
        {"\u216BTime", "\u217BTime"},
        {"Charles\u216B", "charles\u216B"},
        // Arabic-Indic digits (Nd).
        {"Lap\u0661\u0662", "lap\u0661\u0662"},
    };
    for (const auto& c : cases) {
        expect_converts(c);
    }
}

TEST(ToCamelCaseTest, NonAlphanumericUnicodeSeparates) {
    const KeyCase cases[] = {
        {"Car\u00A0Data", "carData"},      // no-break space
        {"Car\u2013Data", "carData"},      // en dash
        {"Car\u00B7Data", "carData"},      // middle dot
        {"Car\u20ACData", "carData"},      // euro sign
        {"Car\U0001F600Data", "carData"},  // emoji, four bytes
        {"Cafe\u0301Bar", "cafeBar"},      // combining acute accent is not Alphabetic
        {"\u3000Lead\u3000", "lead"},      // ideographic space at both ends
        {"\u2014\u2014", ""},
        {"Gr\u00FC\u00DFe", "gr\u00FC\u00DFe"},
        {"\u00C9coleNormale", "\u00E9coleNormale"},
        {"a_\u00E9cole", "a\u00C9cole"},
    };
    for (const auto& c : cases) {
        expect_converts(c);
    }
}

TEST(ToCamelCaseTest, CapitalSigmaIsFinalOnlyAsLastCharacter) {
    const KeyCase cases[] = {
        {"\u03A3", "\u03C2"},
        {"\u03A3\u0391", "\u03C3\u03B1"},
        // Not last, although no cased letter follows.
        {"\u0391\u03A31", "\u03B1\u03C31"},
        // Last, although no cased letter precedes.
        {"1\u03A3", "1\u03C2"},
        // In later words the rule applies to the rest after the first letter.
        {"a_\u039F\u0394\u039F\u03A3", "a\u039F\u03B4\u03BF\u03C2"},
        {"x_\u03A3\u03A3", "x\u03A3\u03C2"},
        {"x_\u03A3", "x\u03A3"},
        {"x_\u03A3\u0391", "x\u03A3\u03B1"},
        {"\u039F\u0394\u039F\u03A3\u039F\u03B4\u03BF\u03C2",
         "\u03BF\u03B4\u03BF\u03C2\u039F\u03B4\u03BF\u03C2"},
        // Small and final sigma in the input are kept as they are.
        {"\u03B1\u03C2\u03B2", "\u03B1\u03C2\u03B2"},
        {"\u03B1\u03C3", "\u03B1\u03C3"},
    };
    for (const auto& c : cases) {
        expect_converts(c);
    }
}

TEST(ToCamelCaseTest, FullCaseMappingsMayChangeLength) {
    const KeyCase cases[] = {
        // Sharp s stays in the lowercased first word, expands when uppercased.
        {"\u00DFa", "\u00DFa"},
        {"Stra\u00DFe", "stra\u00DFe"},
        {"x_\u00DFa", "xSSa"},
        {"a_\u00DF", "aSS"},
        {"x\u00DFY", "x\u00DFY"},
        // Capital sharp s is uppercase and lowercases to sharp s.
        {"\u1E9Ea", "\u00DFa"},
        {"x_\u1E9EA", "x\u1E9Ea"},
        // Capital I with dot lowercases to i and a combining dot.
        {"\u0130stanbul", "i\u0307stanbul"},
        // Uppercase mappings of more than one character.
        {"a_\u0149", "a\u02BCN"},
        {"x_\uFB01le", "xFIle"},
    };
    for (const auto& c : cases) {
        expect_converts(c);
    }
}

TEST(ToCamelCaseTest, IllFormedUtf8SeparatesWords) {
    const KeyCase cases[] = {
        {"Car\xFFTime", "carTime"},       // byte never used in UTF-8
        {"\x80Xyz", "xyz"},               // lone continuation byte
        {"Ab\xC3", "ab"},                 // truncated at the end
        {"\xE2\x82", ""},                 // truncated three-byte form
        {"\xC0\xAFX", "x"},               // overlong form of "/"
        {"\xED\xA0\x80X", "x"},           // encoded surrogate
        {"x\xF4\x90\x80\x80y", "xY"},     // beyond U+10FFFF
        {"x_\xCE\xA3\xCE", "x\xCE\xA3"},  // capital sigma, then a cut-off lead byte
    };
    for (const auto& c : cases) {
        expect_converts(c);
    }
}

TEST(ToCamelCaseTest, AnyByteSequenceGivesWellFormedOutput) {
    // Lead bytes of every length, trail bytes at both ends of their range,
    // bytes never used in UTF-8, the bytes of a capital sigma, and ASCII.
    const unsigned char bytes[] = {'A',  'b',  '_',  '7',  0x80, 0xA3, 0xBF, 0xC0,
                                   0xC3, 0xCE, 0xE0, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
    KeyCache cache;
    std::string input(4, '\0');
    std::string cached;
    for (unsigned char b0 : bytes) {
        for (unsigned char b1 : bytes) {
            for (unsigned char b2 : bytes) {
                for (unsigned char b3 : bytes) {
                    input = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
                             static_cast<char>(b3)};
                    const std::string converted = to_camel_case_uncached(input);
                    ASSERT_TRUE(text::is_valid_utf8(converted)) << testing::PrintToString(input);
                    cache.convert(input, cached);
                    ASSERT_EQ(cached, converted) << testing::PrintToString(input);
                }
            }
        }
    }
}

struct DocumentCase {
    const char* label;
    Value input;
    Value expected;
};

TEST(TransformTest, Documents) {
    const DocumentCase cases[] = {
        {"_kf at the top", Object{{"_kf", true}, {"Lines", Array{Object{{"Line", 1}}}}},
         Object{{"lines", Array{Object{{"line", 1}}}}}},
        {"_kf nested", Object{{"X", Object{{"_kf", 1}, {"Y", 2}}}},
         Object{{"x", Object{{"y", 2}}}}},
        {"_kf value not entered", Object{{"_kf", Object{{"Deep", 1}}}}, Object{}},
        {"only the exact key", Object{{"_KF", 1}, {"x_kf", 2}, {"_kf_", 3}},
         Object{{"kf", 3}, {"xKf", 2}}},
        {"last old key wins", Object{{"foo", 1}, {"FOO", 2}}, Object{{"foo", 1}}},
        {"last old key wins across forms", Object{{"A_B", 1}, {"aB", 2}}, Object{{"aB", 2}}},
        {"three colliding keys", Object{{"a_b", 1}, {"A_B", 2}, {"aB", 3}, {"AB", 4}},
         Object{{"aB", 1}, {"ab", 4}}},
        {"order follows new keys", Object{{"Zeta", 1}, {"alpha", 2}, {"Beta", 3}},
         Object{{"alpha", 2}, {"beta", 3}, {"zeta", 1}}},
        {"arrays entered in place", Array{Object{{"A", Array{Object{{"B_c", 1}}}}}},
         Array{Object{{"a", Array{Object{{"bC", 1}}}}}}},
        {"string values untouched", Object{{"Key", "SomeValue"}}, Object{{"key", "SomeValue"}}},
        {"digit keys",
         Object{{"44", Object{{"Sectors", Object{{"0", Object{{"Value", "31.2"}}}}}}}},
         Object{{"44", Object{{"sectors", Object{{"0", Object{{"value", "31.2"}}}}}}}}},
        {"keys without alphanumerics", Object{{"__", 1}, {"-", 2}}, Object{{"", 1}}},
        {"scalars and mixed arrays", Array{"Text", 3, -4, 1.5, nullptr, false, Array{}, Object{}},
         Array{"Text", 3, -4, 1.5, nullptr, false, Array{}, Object{}}},
        {"string", Value("Text"), Value("Text")},
        {"number", Value(3), Value(3)},
        {"null", Value(), Value()},
    };
    KeyCache cache;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Value shared = c.input;
        transform(shared);
        EXPECT_TRUE(shared == c.expected) << show(shared) << " expected " << show(c.expected);

        for (const char* pass : {"cold", "warm"}) {
            Value own = c.input;
            transform(own, cache);
            EXPECT_TRUE(own == c.expected)
                << pass << ": " << show(own) << " expected " << show(c.expected);
        }
    }
}

TEST(TransformTest, ResultObjectsStaySortedAndSearchable) {
    Value doc = Object{{"GPSTime", 1}, {"Gap", 2}, {"Zeta", 3}, {"alpha", 4}, {"_kf", 5}};
    transform(doc);
    const Object& object = doc.as_object();
    ASSERT_EQ(object.size(), 4u);
    for (const char* key : {"alpha", "gap", "gpsTime", "zeta"}) {
        EXPECT_TRUE(object.contains(key)) << key;
    }
    EXPECT_FALSE(object.contains("_kf"));
}

TEST(TransformTest, MovesValuesInsteadOfCopying) {
    const std::string long_text(200, 'x');
    Value doc = Object{{"Outer", Object{{"Text", long_text}, {"List", Array{long_text}}}}};
    const char* text_bytes =
        doc.as_object().find("Outer")->as_object().find("Text")->as_string().data();
    const Array* list = doc.as_object().find("Outer")->as_object().find("List")->if_array();
    const Value* list_elements = list->data();

    transform(doc);

    const Object& outer = doc.as_object().find("outer")->as_object();
    EXPECT_EQ(outer.find("text")->as_string().data(), text_bytes);
    EXPECT_EQ(outer.find("list")->as_array().data(), list_elements);
}

TEST(KeyCacheTest, StoresOnlyKeysWorthRemembering) {
    KeyCache cache(KeyCache::Limits{.max_entries = 16, .max_key_bytes = 8});
    const KeyCase bypassed[] = {
        {"12345", "12345"},  // digits convert to themselves
        {"LongerThanEight", "longerThanEight"},
        {"", ""},
    };
    for (const auto& c : bypassed) {
        std::string out = "stale";
        cache.convert(c.input, out);
        EXPECT_EQ(out, c.expected) << c.input;
        EXPECT_FALSE(cache.find(c.input, out)) << c.input;
    }
    EXPECT_EQ(cache.size(), 0u);

    std::string out;
    cache.convert("EightAbc", out);
    EXPECT_EQ(out, "eightAbc");
    out.clear();
    ASSERT_TRUE(cache.find("EightAbc", out));
    EXPECT_EQ(out, "eightAbc");
}

TEST(KeyCacheTest, StopsStoringWhenFull) {
    KeyCache cache(KeyCache::Limits{.max_entries = 3, .max_key_bytes = 64});
    std::string out;
    for (const char* key : {"One", "Two", "Three", "Two"}) {
        cache.convert(key, out);
    }
    EXPECT_EQ(cache.size(), 3u);

    cache.convert("FourFive", out);
    EXPECT_EQ(out, "fourFive");
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.find("FourFive", out));
    for (const char* key : {"One", "Two", "Three"}) {
        EXPECT_TRUE(cache.find(key, out)) << key;
    }
}

TEST(KeyCacheTest, NoEntriesMeansNoStorage) {
    KeyCache cache(KeyCache::Limits{.max_entries = 0, .max_key_bytes = 64});
    std::string out;
    cache.convert("DriverList", out);
    cache.convert("DriverList", out);
    EXPECT_EQ(out, "driverList");
    EXPECT_EQ(cache.size(), 0u);
}

TEST(KeyCacheTest, ConvertsAKeyIntoItsOwnString) {
    KeyCache cache;
    for (const char* pass : {"miss", "hit"}) {
        for (const KeyCase& c : {KeyCase{"DriverList", "driverList"}, KeyCase{"44", "44"},
                                 KeyCase{"a_\u00DF", "aSS"}}) {
            std::string key(c.input);
            cache.convert(key, key);
            EXPECT_EQ(key, c.expected) << pass << ' ' << c.input;
        }
    }
}

}  // namespace
}  // namespace data::transformer
