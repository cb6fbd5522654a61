/*
 * Exercises the ondrel::json reader, value accessors and writer. `parse` returns a result that
 * either holds a `Value` tree or an error message. The reader tests compare accepted input against
 * hand-built trees and require every non-strict input to fail. Further tests cover the nesting
 * limit, the optional bound on the value count, and strings long enough to arrive in pieces. The
 * writer tests check exact string escaping, compact member order, and that the writer's output
 * parses back through the reader.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ondrel/json/reader.hpp"
#include "ondrel/json/value.hpp"
#include "ondrel/json/writer.hpp"

namespace {

using ondrel::json::Array;
using ondrel::json::Kind;
using ondrel::json::Object;
using ondrel::json::parse;
using ondrel::json::Value;

// Writes depth opening brackets and then as many closing ones. For example, depth 3 gives
// "[[[]]]", which is three nested containers, and depth 0 gives an empty string.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Wraps an innermost {} in depth - 1 levels of {"a": ... }. For example, depth 3 gives
// {"a":{"a":{}}}. Depth must be at least 1, because depth - 1 is an unsigned count of closing
// braces.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  text += "{}";
  text += std::string(depth - 1, '}');
  return text;
}

TEST(JsonReader, AcceptsStrictJsonIntoTheTree) {
  struct Case {
    std::string text;
    Value expected;
  };
  // Expected trees are compared with Value equality, so numbers match on their exact lexeme text
  // rather than on numeric value.
  const Case cases[] = {
      {"null", Value()},
      {"true", Value(true)},
      {" \t\r\nfalse \t\r\n", Value(false)},
      {R"("")", Value("")},
      // Escapes, a surrogate pair and an escaped NUL become UTF-8.
      {R"("a\"\\\/\b\f\n\r\t\u0041\u00e7\ud83d\ude00")",
       Value("a\"\\/\b\f\n\r\tA\xC3\xA7\xF0\x9F\x98\x80")},
      {R"("x\u0000y")", Value(std::string("x\0y", 3))},
      // Raw UTF-8 of every length, U+007F and the largest code point.
      {"\"\x7F\xC2\x80\xE2\x82\xAC\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"",
       Value("\x7F\xC2\x80\xE2\x82\xAC\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")},
      // Numbers keep their lexeme exactly.
      {"[0,-0,12,-12,1.50,1e5,1E+05,2e-3,18446744073709551616,123456789012345678901234567890]",
       Value(Array{Value::number("0"), Value::number("-0"), Value::number("12"),
                   Value::number("-12"), Value::number("1.50"), Value::number("1e5"),
                   Value::number("1E+05"), Value::number("2e-3"),
                   Value::number("18446744073709551616"),
                   Value::number("123456789012345678901234567890")})},
      // Members stay in order, repeated names included.
      {R"({"b":1,"a":2,"b":3,"\u0062":4})", Value(Object{{"b", Value::number("1")},
                                                         {"a", Value::number("2")},
                                                         {"b", Value::number("3")},
                                                         {"b", Value::number("4")}})},
      {R"( { "k" : [ {} , [ ] , { "x" : null } ] } )",
       Value(Object{
           {"k", Value(Array{Value(Object{}), Value(Array{}), Value(Object{{"x", Value()}})})}})},
  };
  for (const auto& c : cases) {
    // Labels any failure with the input text, so the failing case can be identified inside the
    // loop.
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    // ASSERT returns from the whole test, so one parse failure skips the remaining cases. The
    // error message is printed to explain the failure.
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ(*value, c.expected);
  }
}

// Each input must fail to parse. The groups cover whitespace outside the four JSON characters,
// content after the value, non-RFC syntax, raw control characters, lone surrogates, and malformed
// UTF-8.
TEST(JsonReader, RejectsEverythingOutsideStrictJson) {
  const std::string cases[] = {
      "",
      " \t\r\n",
      // Other whitespace: form feed, vertical tab, no-break space, byte order mark.
      "\f1",
      "1\f",
      "[1,\v2]",
      "\xC2\xA0{}",
      "\xEF\xBB\xBF{}",
      // Anything after the value.
      "{} x",
      "{}{}",
      "1 2",
      "{},",
      std::string("{}\0", 3),
      // Syntax outside RFC 8259.
      "[1,]",
      R"({"a":1,})",
      "/*c*/1",
      "1 //c",
      "{'a':1}",
      R"({a:1})",
      "01",
      "-01",
      "1.",
      ".5",
      "+1",
      "1e",
      "-",
      "NaN",
      "Infinity",
      "nul",
      "True",
      R"(["a")",
      R"({"a")",
      R"("\x")",
      R"("\u12")",
      "\"tab\there\"",
      "\"\x01\"",
      "\"line\nbreak\"",
      // Lone surrogate escapes.
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ude00\ud83d")",
      // Invalid UTF-8: stray continuation bytes, truncated sequences, overlong forms, encoded
      // surrogates, code points beyond U+10FFFF, bytes that never occur.
      "\"\x80\"",
      "\"\xBF\"",
      "\"\xC3\"",
      "\"\xE2\x82\"",
      "\"\xF0\x9F\x98\"",
      "\"\xC0\x80\"",
      "\"\xC1\xBF\"",
      "\"\xE0\x80\x80\"",
      "\"\xE0\x9F\xBF\"",
      "\"\xF0\x80\x80\x80\"",
      "\"\xF0\x8F\xBF\xBF\"",
      "\"\xED\xA0\x80\"",
      "\"\xED\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\xFE\"",
      "\"\xFF\"",
      // Invalid UTF-8 in a member name.
      "{\"\xC0\xAF\":1}",
  };
  for (const auto& text : cases) {
    // PrintToString escapes non-printing bytes, so traces for inputs with NUL or invalid UTF-8
    // stay readable.
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(parse(text).has_value());
  }
}

// Each helper's depth equals its container count. So 127 levels must parse, while 128 levels and a
// very deep input must both fail.
TEST(JsonReader, NestingStopsAfter127Levels) {
  for (auto build : {nested_arrays, nested_objects}) {
    EXPECT_TRUE(parse(build(1)).has_value());
    EXPECT_TRUE(parse(build(127)).has_value());
    EXPECT_FALSE(parse(build(128)).has_value());
    EXPECT_FALSE(parse(build(100000)).has_value());
  }
  // Mixed containers count the same way.
  std::string mixed = "{\"a\":" + nested_arrays(126) + "}";
  // One object plus 126 arrays makes 127 levels, the largest allowed.
  EXPECT_TRUE(parse(mixed).has_value());
  // One object plus 127 arrays makes 128 levels, which is one too many.
  mixed = "{\"a\":" + nested_arrays(127) + "}";
  EXPECT_FALSE(parse(mixed).has_value());
}

TEST(JsonReader, ValuesStopAtTheBoundAskedFor) {
  // Every kind of value counts one: containers, strings (not member names), numbers, literals.
  const std::string text = R"({"a":[1,"s",true,null,{"b":-2.5e3}],"c":[]})";  // 9 values
  // The nine counted values are the outer object, both arrays, 1, "s", true, null, the inner
  // object and -2.5e3. The member names "a", "b" and "c" are not counted.
  EXPECT_TRUE(parse(text, 9).has_value());
  auto over = parse(text, 8);
  ASSERT_FALSE(over.has_value());
  // The error text must name the bound followed by that word, not merely report a failure.
  EXPECT_NE(over.error().find("8 valores"), std::string::npos) << over.error();
  EXPECT_TRUE(parse(text).has_value()) << "no bound unless asked";
  // A value past the bound fails the read wherever it stands, also deep inside.
  EXPECT_FALSE(parse(nested_arrays(9), 8).has_value());
  EXPECT_TRUE(parse(nested_arrays(8), 8).has_value());
}

TEST(JsonReader, LongStringsAndManyEscapesSurviveIntact) {
  // Long enough that the parser hands strings over in parts.
  std::string expected;
  std::string text = "{\"";
  for (int i = 0; i < 5000; ++i) {
    text += "k\\n\\u00e9";
    expected += "k\n\xC3\xA9";
  }
  // The value is 100000 letters followed by an escaped quote, so an escape still has to decode at
  // the end of a long run.
  text += "\":\"" + std::string(100000, 'v') + "\\\"\"}";
  auto value = parse(text);
  ASSERT_TRUE(value.has_value()) << value.error();
  const auto* members = value->if_object();
  ASSERT_NE(members, nullptr);
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ(members->front().first, expected);
  EXPECT_EQ(members->front().second, Value(std::string(100000, 'v') + "\""));
}

TEST(JsonValue, UnsignedReadingAcceptsOnlyPlainDigitsInRange) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  // Only plain digit strings that fit in 64 bits yield a number. A sign, fraction or exponent
  // gives nullopt, even for "-0" or "1e0", and so does any non-number kind.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"0.0", std::nullopt},
      {"1e0", std::nullopt},
      {"1E2", std::nullopt},
      {"\"1\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    // Every case is valid JSON, so a nullopt can only come from as_u64 and not from the reader.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->as_u64(), c.expected);
  }
}

TEST(JsonValue, AccessorsAnswerOnlyForTheirKind) {
  auto value = parse(R"({"s":"text","n":-2.5e1,"a":[true],"s":"second"})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->kind(), Kind::object);
  EXPECT_EQ(value->if_array(), nullptr);
  // The lexeme accessor answers nullopt for anything that is not a number.
  EXPECT_EQ(value->number_lexeme(), std::nullopt);

  const Value* s = value->find("s");
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->if_string(), nullptr);
  EXPECT_EQ(*s->if_string(), "text");  // the first of two equal names
  EXPECT_EQ(value->find("missing"), nullptr);
  // Calling find on a string returns nullptr instead of failing.
  EXPECT_EQ(s->find("s"), nullptr);

  const Value* n = value->find("n");
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->is_number());
  // The lexeme is returned as written, not normalised to -25.
  EXPECT_EQ(n->number_lexeme(), "-2.5e1");
  EXPECT_EQ(n->if_string(), nullptr);

  const Value* a = value->find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->if_array(), nullptr);
  ASSERT_EQ(a->if_array()->size(), 1u);
  ASSERT_NE(a->if_array()->front().if_bool(), nullptr);
  EXPECT_TRUE(*a->if_array()->front().if_bool());
}

TEST(JsonWriter, EscapesStringsExactly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0B\x0E\x1A\x1F", R"("\u0001\u000b\u000e\u001a\u001f")"},
      // The solidus, DEL and non-ASCII are copied unchanged.
      {"a/b", R"("a/b")"},
      {"\x7F", "\"\x7F\""},
      {"Jo\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"Jo\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"say \"hi\"\n\\end", R"("say \"hi\"\n\\end")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Starting from a non-empty buffer checks that write_string appends rather than overwriting.
    std::string out = "prefix:";
    ondrel::json::write_string(out, c.text);
    EXPECT_EQ(out, "prefix:" + c.expected);
  }
}

TEST(JsonWriter, ObjectWriterWritesCompactMembersInOrder) {
  // write_object hands the callback an ObjectWriter and returns the finished text, braces
  // included, as the expected output shows.
  const std::string text = ondrel::json::write_object([](ondrel::json::ObjectWriter& w) {
    // has_member reports whether any member has been written yet.
    EXPECT_FALSE(w.has_member());
    w.string("s", "a\"b");
    EXPECT_TRUE(w.has_member());
    // The largest uint64 must come out as exact digits.
    w.number("u", std::uint64_t{18446744073709551615u});
    w.number("i", -42);
    w.number("zero", 0);
    w.boolean("yes", true);
    w.boolean("no", false);
    w.null("nothing");
    w.object("empty", [](ondrel::json::ObjectWriter&) {});
    w.object("inner", [](ondrel::json::ObjectWriter& inner) {
      inner.string("k", "v");
      inner.array("list", [](ondrel::json::ArrayWriter& a) {
        a.number(1);
        a.string("two");
        a.null();
        a.boolean(false);
        a.object([](ondrel::json::ObjectWriter& o) { o.number("x", 3); });
        a.array([](ondrel::json::ArrayWriter&) {});
      });
    });
    // member writes the separator, the quoted name and the colon, then leaves the value to raw
    // writes through out().
    w.member("raw");
    w.out() += "[7]";
  });
  EXPECT_EQ(text,
            R"({"s":"a\"b","u":18446744073709551615,"i":-42,"zero":0,"yes":true,"no":false,)"
            R"("nothing":null,"empty":{},"inner":{"k":"v","list":[1,"two",null,false,{"x":3},[]]},)"
            R"("raw":[7]})");
  // What it writes is what the reader reads.
  EXPECT_TRUE(parse(text).has_value());
}

TEST(JsonWriter, ObjectWriterLeavesTheBracesToTheOwner) {
  // The caller opens the brace itself. The writer only appends members and never adds the closing
  // brace.
  std::string out = "{";
  ondrel::json::ObjectWriter writer(out);
  // Member names are escaped just like string values, so the newline becomes \n.
  writer.string("escaped\nname", "v");
  EXPECT_EQ(out, R"({"escaped\nname":"v")");
  // A comma appears only before the second and later members.
  writer.number("n", 2);
  EXPECT_EQ(out, R"({"escaped\nname":"v","n":2)");
}

}  // namespace
