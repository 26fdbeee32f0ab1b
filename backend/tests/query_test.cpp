/*
 * Checks the query text parser by comparing whole results as text. The parse helper turns a value
 * into compact JSON and a failure into its message, and check runs a table of such pairs. A fixed
 * instant goes in with the text, so date shortcuts give the same dates on every run; one test
 * reads the clock instead and brackets the result. The tables lead from accepted syntax to exact
 * error messages, where a syntax error ends in a byte position and a bad value carries none. A
 * depth limit test and a repeatable run of random edits come last.
 */
#include "db/query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velnor {
namespace {

using namespace std::chrono;

// 2024-05-10T13:45:12.345678Z, a Friday.
const query::Instant kNow = sys_days{2024y / May / 10} + 13h + 45min + 12s + 345678us;

// The compact JSON of the parsed value, or "error: " and the display text.
std::string parse(std::string_view text) {
  auto value = query::parse_query_expression_at(text, kNow);
  // The message includes the position when there is one, so a row pins both the wording and the
  // byte offset.
  if (!value) return "error: " + value.error();
  // The JSON names the BSON type of each value, which is how a row tells int32 1 from double 1.0.
  return bson_value::to_json(*value);
}

struct Case {
  // An owning string can hold a null byte, which one of the regex rows needs.
  std::string text;
  std::string expected;
};

// All failures are reported from this one line, so the query text in the message is what
// identifies the row. A mismatch does not stop the rows after it.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << "text: " << c.text;
}

// The piece may be longer than one character, and its length sets where a depth error falls: 100
// copies of {a: fill bytes 0 to 299, so the next value would start at byte 300.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// An unquoted a.b stays one field name with a dot in it and does not become a nested document, and
// the key 0 becomes the name "0". The word new is accepted even before a plain literal and changes
// nothing there. Neighbouring literals in the expected column are joined into one JSON text.
TEST(QueryParse, DocumentsArraysAndKeys) {
  check({
      {"{}", R"({"type":"object","fields":[]})"},
      {"[]", R"({"type":"array","values":[]})"},
      {"{a: 1}", R"({"type":"object","fields":[{"name":"a","value":{"type":"int32","value":1}}]})"},
      // Repeated names stay, in order.
      {"{'a': 'x', a: 2}",
       R"({"type":"object","fields":[{"name":"a","value":{"type":"string","value":"x"}},)"
       R"({"name":"a","value":{"type":"int32","value":2}}]})"},
      // Relaxed keys: identifiers with $ . _ and digits; quoted keys may be anything.
      {"{$gt: 5, a.b: null, 0: true, _id: false, '': {}, \"x y\": []}",
       R"({"type":"object","fields":[{"name":"$gt","value":{"type":"int32","value":5}},)"
       R"({"name":"a.b","value":{"type":"null"}},)"
       R"({"name":"0","value":{"type":"boolean","value":true}},)"
       R"({"name":"_id","value":{"type":"boolean","value":false}},)"
       R"({"name":"","value":{"type":"object","fields":[]}},)"
       R"({"name":"x y","value":{"type":"array","values":[]}}]})"},
      // Trailing commas.
      {"[1, 2,]",
       R"({"type":"array","values":[{"type":"int32","value":1},{"type":"int32","value":2}]})"},
      {"{a: 1,}",
       R"({"type":"object","fields":[{"name":"a","value":{"type":"int32","value":1}}]})"},
      // Unicode whitespace: NBSP, ideographic space, line separator, tab, NEL, U+205F, U+1680.
      {"\u00a0{\u3000a\u2028:\t1 }\u205f\u0085\u1680\n",
       R"({"type":"object","fields":[{"name":"a","value":{"type":"int32","value":1}}]})"},
      {"\v\f\r [ ]  ", R"({"type":"array","values":[]})"},
      {"new true", R"({"type":"boolean","value":true})"},
      {"null", R"({"type":"null"})"},
  });
}

TEST(QueryParse, StringsAndEscapes) {
  // A surrogate pair is joined into one character: d83d is 0x3d above d800 and de00 is 0x200 above
  // dc00, so the result is 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600. An escaped null is a normal
  // character of the string and does not end it.
  check({
      {R"("it's")", R"({"type":"string","value":"it's"})"},
      {R"('say "hi"')", R"({"type":"string","value":"say \"hi\""})"},
      {R"('\"\'\/\\')", R"({"type":"string","value":"\"'/\\"})"},
      {R"('\b\f\n\r\t')", R"({"type":"string","value":"\b\f\n\r\t"})"},
      {R"('\u0041\u00e9\u00E9')", "{\"type\":\"string\",\"value\":\"A\u00e9\u00e9\"}"},
      {R"('\u20AC')", "{\"type\":\"string\",\"value\":\"\u20ac\"}"},
      {R"('\ud83d\ude00')", "{\"type\":\"string\",\"value\":\"\U0001F600\"}"},
      {R"('\u0000')", R"({"type":"string","value":"\u0000"})"},
      // Raw control characters, line breaks and non-ASCII text are kept as they are.
      {"'a\nb\x01\u00e9'", "{\"type\":\"string\",\"value\":\"a\\nb\\u0001\u00e9\"}"},
      {"''", R"({"type":"string","value":""})"},
  });
}

// Whole digits become int32 when they fit and double when they do not: 2147483647 is int32,
// 2147483648 is double. A point or an exponent makes a double even of a whole value, as in 1.0 and
// 1e3. The sign of zero survives only in the double, so -0 is plain 0 and -0.0 keeps its minus.
TEST(QueryParse, NumbersFollowTheirText) {
  // Size is judged by value and not by the length of the text. Leading zeros do not push 1 out of
  // int32, and 0.000000000000000000001e36 is 10^-21 * 10^36 = 10^15, well inside the limit of
  // 9007199254740991, which is 2^53 - 1. Zero stays zero under a huge exponent, and 1e-400 is too
  // small for a double and becomes 0.0 without an error.
  check({
      {"0", R"({"type":"int32","value":0})"},
      {"-0", R"({"type":"int32","value":0})"},
      {"007", R"({"type":"int32","value":7})"},
      {"2147483647", R"({"type":"int32","value":2147483647})"},
      {"-2147483648", R"({"type":"int32","value":-2147483648})"},
      {"2147483648", R"({"type":"double","value":2147483648.0})"},
      {"-2147483649", R"({"type":"double","value":-2147483649.0})"},
      {"00000000000000000000001", R"({"type":"int32","value":1})"},
      {"1.0", R"({"type":"double","value":1.0})"},
      {"1e3", R"({"type":"double","value":1000.0})"},
      {"1E+2", R"({"type":"double","value":100.0})"},
      {"1.e2", R"({"type":"double","value":100.0})"},
      {"-0.0", R"({"type":"double","value":-0.0})"},
      {"-.5", R"({"type":"double","value":-0.5})"},
      {"1.5e-3", R"({"type":"double","value":0.0015})"},
      {"9007199254740991", R"({"type":"double","value":9007199254740991.0})"},
      {"-9007199254740991", R"({"type":"double","value":-9007199254740991.0})"},
      {"9007199254740991.0", R"({"type":"double","value":9007199254740991.0})"},
      {"9.007199254740991e15", R"({"type":"double","value":9007199254740991.0})"},
      {"1e15", R"({"type":"double","value":1000000000000000.0})"},
      {"0.000000000000000000001e36", R"({"type":"double","value":1000000000000000.0})"},
      {"1e-400", R"({"type":"double","value":0.0})"},
      {"0e999999999999999999999", R"({"type":"double","value":0.0})"},
      {"5e-324", R"({"type":"double","value":5e-324})"},
      {"[1,2.5,-3]",
       R"({"type":"array","values":[{"type":"int32","value":1},{"type":"double","value":2.5},)"
       R"({"type":"int32","value":-3}]})"},
  });
}

// A slash ends the literal unless it is escaped or stands inside a character class. In the first
// row the escaped slash and the one in [/] are therefore both part of the pattern, and the flags
// begin after the last one. An escaped ] does not close the class, so the slash that follows it in
// [\]/] is still pattern text.
TEST(QueryParse, RegexLiterals) {
  // The backslash is dropped only from an escaped slash, where it served the literal; \d and \.
  // keep theirs because they mean something to the regex. Flags are sorted, so mi is stored as im
  // and xusmi as imsux.
  check({
      {R"(/a\/b[/]c/mi)", R"({"type":"regex","pattern":"a/b[/]c","options":"im"})"},
      {"/[/]/", R"({"type":"regex","pattern":"[/]","options":""})"},
      {R"(/\d+\.x/)", R"({"type":"regex","pattern":"\\d+\\.x","options":""})"},
      {R"(/[\]/]/)", R"({"type":"regex","pattern":"[\\]/]","options":""})"},
      {R"(/a]b/)", R"({"type":"regex","pattern":"a]b","options":""})"},
      {"/a/xi", R"({"type":"regex","pattern":"a","options":"ix"})"},
      {"/a/xusmi", R"({"type":"regex","pattern":"a","options":"imsux"})"},
      {"/\u00e9\\\u00e9/",
       "{\"type\":\"regex\",\"pattern\":\"\u00e9\\\\\u00e9\",\"options\":\"\"}"},
      {"{a: /^x/i, b: 1}",
       R"({"type":"object","fields":[{"name":"a","value":{"type":"regex","pattern":"^x",)"
       R"("options":"i"}},{"name":"b","value":{"type":"int32","value":1}}]})"},
  });
}

// The same UUID text gives different base64 under the legacy names, because each name stands for
// its own byte order. CSUUID and LUUID agree with each other, while JUUID and PYUUID each differ
// from them. Picking the wrong name gives a valid value that does not match the stored one.
TEST(QueryParse, Constructors) {
  // BinData takes the subtype first and Binary takes it last, for the same value. Dates are
  // converted to UTC, so 12:00+02:00 becomes 10:00Z, and trailing zeros of the fraction go, so
  // .120 becomes .12. The iso form ends with the year 9999; 253402300800000 is the first
  // millisecond after it and is written as milliseconds. An explicit Double may round, as
  // 9007199254740993 does to 9007199254740992. RegExp keeps its options as written, where a
  // literal would refuse g and sort the rest.
  check({
      {"ObjectId('0123456789ABCDEF01234567')",
       R"({"type":"objectId","value":"0123456789abcdef01234567"})"},
      {"new ObjectId ( \"0123456789abcdef01234567\" )",
       R"({"type":"objectId","value":"0123456789abcdef01234567"})"},
      {"UUID('550E8400E29B41D4A716446655440000')",
       R"({"type":"uuid","value":"550e8400-e29b-41d4-a716-446655440000"})"},
      {"uuid('-550e8400e29b41d4a716446655440000-')",
       R"({"type":"uuid","value":"550e8400-e29b-41d4-a716-446655440000"})"},
      {"CSUUID('00010203-0405-0607-0809-0a0b0c0d0e0f')",
       R"({"type":"legacyUuid","base64":"AwIBAAUEBwYICQoLDA0ODw=="})"},
      {"csuuid('00010203-0405-0607-0809-0a0b0c0d0e0f')",
       R"({"type":"legacyUuid","base64":"AwIBAAUEBwYICQoLDA0ODw=="})"},
      {"LUUID('00010203-0405-0607-0809-0a0b0c0d0e0f')",
       R"({"type":"legacyUuid","base64":"AwIBAAUEBwYICQoLDA0ODw=="})"},
      {"luuid('00010203-0405-0607-0809-0a0b0c0d0e0f')",
       R"({"type":"legacyUuid","base64":"AwIBAAUEBwYICQoLDA0ODw=="})"},
      {"JUUID('00010203-0405-0607-0809-0a0b0c0d0e0f')",
       R"({"type":"legacyUuid","base64":"BwYFBAMCAQAPDg0MCwoJCA=="})"},
      {"juuid('00010203-0405-0607-0809-0a0b0c0d0e0f')",
       R"({"type":"legacyUuid","base64":"BwYFBAMCAQAPDg0MCwoJCA=="})"},
      {"PYUUID('00010203-0405-0607-0809-0a0b0c0d0e0f')",
       R"({"type":"legacyUuid","base64":"AAECAwQFBgcICQoLDA0ODw=="})"},
      {"pyuuid('000102030405060708090a0b0c0d0e0f')",
       R"({"type":"legacyUuid","base64":"AAECAwQFBgcICQoLDA0ODw=="})"},
      {"MD5('D41D8CD98F00B204E9800998ECF8427E')",
       R"({"type":"md5","value":"d41d8cd98f00b204e9800998ecf8427e"})"},
      {"md5('d41d8cd98f00b204e9800998ecf8427e')",
       R"({"type":"md5","value":"d41d8cd98f00b204e9800998ecf8427e"})"},
      {"Date('2024-01-01T00:00:00Z')", R"({"type":"date","iso":"2024-01-01T00:00:00Z"})"},
      {"new Date('2024-01-01T00:00:00Z')", R"({"type":"date","iso":"2024-01-01T00:00:00Z"})"},
      {"ISODate('2024-02-29T12:00:00+02:00')", R"({"type":"date","iso":"2024-02-29T10:00:00Z"})"},
      {"ISODate('2024-01-01 00:00:00.120z')", R"({"type":"date","iso":"2024-01-01T00:00:00.12Z"})"},
      {"DateMillis('-1')", R"({"type":"date","iso":"1969-12-31T23:59:59.999Z"})"},
      {"DateMillis('253402300800000')", R"({"type":"date","milliseconds":"253402300800000"})"},
      {"Long('+007')", R"({"type":"long","value":"7"})"},
      {"Long('-9223372036854775808')", R"({"type":"long","value":"-9223372036854775808"})"},
      {"Double('1e16')", R"({"type":"double","value":1e+16})"},
      {"Double('-0')", R"({"type":"double","value":-0.0})"},
      {"Double('+.5')", R"({"type":"double","value":0.5})"},
      {"Double('9007199254740993')", R"({"type":"double","value":9007199254740992.0})"},
      {"Decimal128('1.50')", R"({"type":"decimal128","value":"1.50"})"},
      {"Decimal128('-0')", R"({"type":"decimal128","value":"-0"})"},
      {"BinData(0, 'AAE=')", R"({"type":"binary","subtype":0,"base64":"AAE="})"},
      {"Binary('AAE=', 0)", R"({"type":"binary","subtype":0,"base64":"AAE="})"},
      {"BinData(255, '')", R"({"type":"binary","subtype":255,"base64":""})"},
      {"BinData(4, 'AAECAwQFBgcICQoLDA0ODw==')",
       R"({"type":"binary","subtype":4,"base64":"AAECAwQFBgcICQoLDA0ODw=="})"},
      {"Timestamp(0, 0)", R"({"type":"timestamp","time":0,"increment":0})"},
      {"Timestamp(4294967295, 1)", R"({"type":"timestamp","time":4294967295,"increment":1})"},
      {"Timestamp(1.0, 2e0)", R"({"type":"timestamp","time":1,"increment":2})"},
      {"RegExp('a', 'xg')", R"({"type":"regex","pattern":"a","options":"xg"})"},
      {"RegExp('a')", R"({"type":"regex","pattern":"a","options":""})"},
      {"RegExp('')", R"({"type":"regex","pattern":"","options":""})"},
      {"MinKey()", R"({"type":"minKey"})"},
      {"new MaxKey( )", R"({"type":"maxKey"})"},
      {"{_id: ObjectId('0123456789abcdef01234567'), at: {$gte: ISODate('2024-01-01T00:00:00Z')}}",
       R"({"type":"object","fields":[{"name":"_id","value":{"type":"objectId",)"
       R"("value":"0123456789abcdef01234567"}},{"name":"at","value":{"type":"object","fields":)"
       R"([{"name":"$gte","value":{"type":"date","iso":"2024-01-01T00:00:00Z"}}]}}]})"},
  });
}

// The # and the name may be separated by a space, and case is ignored. The 345678 microseconds of
// kNow are cut to .345, and last7days keeps that time of day while moving from 10 May to 3 May.
TEST(QueryParse, DateShortcutsResolveAgainstTheGivenInstant) {
  check({
      {"#today", R"({"type":"date","iso":"2024-05-10T00:00:00Z"})"},
      {"# today", R"({"type":"date","iso":"2024-05-10T00:00:00Z"})"},
      {"{a: #now, b: #NOW, c: #last7days}",
       R"({"type":"object","fields":[{"name":"a","value":{"type":"date",)"
       R"("iso":"2024-05-10T13:45:12.345Z"}},{"name":"b","value":{"type":"date",)"
       R"("iso":"2024-05-10T13:45:12.345Z"}},{"name":"c","value":{"type":"date",)"
       R"("iso":"2024-05-03T13:45:12.345Z"}}]})"},
  });
}

// With no instant given, the exact result cannot be known in advance, so it is bracketed between
// two clock readings taken around the call.
TEST(QueryParse, DateShortcutsWithoutAnInstantUseTheClock) {
  // The bounds are cut to whole milliseconds because the shortcut is too. If the clock reads .3456
  // here and .3457 in the parser, #now holds .345, which would be below an uncut lower bound.
  const auto before = time_point_cast<milliseconds>(system_clock::now());
  auto value = query::parse_query_expression("[#now, #now]");
  const auto after = time_point_cast<milliseconds>(system_clock::now());
  // A failed parse must stop the test here, as the next line reads through the value. The error
  // text is only evaluated when the check fails.
  ASSERT_TRUE(value.ok()) << value.error();
  const auto& values = value->get_if<BsonValue::Array>()->values;
  ASSERT_EQ(values.size(), 2u);
  // Both shortcuts must come from one reading of the clock. With a reading for each, this
  // comparison would fail whenever a millisecond passed between them.
  EXPECT_EQ(values[0], values[1]);
  auto millis = values[0].get_if<BsonValue::Date>()->value.to_millis();
  ASSERT_TRUE(millis.ok());
  EXPECT_GE(*millis, before.time_since_epoch().count());
  EXPECT_LE(*millis, after.time_since_epoch().count());
}

// Positions are byte offsets from 0. Whitespace is skipped before a closing bracket is looked for,
// so {a: 1 b: 2} fails at byte 6, on the b, and not at the space before it. When the text simply
// stops, the position is its length, as with 5 for {a: 1.
TEST(QueryParse, SyntaxErrorsCarryTheirPosition) {
  // Anything that is not a known literal is read as a constructor name, and names may hold digits
  // and dots. True, NaN and .5 therefore fail for want of a parenthesis, while -.5 is a number
  // because the minus sign decides it. A trailing comma is allowed in arrays and documents but not
  // in an argument list.
  check({
      {"", "error: expected a value at byte 0"},
      {"   ", "error: expected a value at byte 3"},
      {"{a: 1} x", "error: unexpected trailing input at byte 7"},
      {"1 2", "error: unexpected trailing input at byte 2"},
      {"1.2.3", "error: unexpected trailing input at byte 3"},
      {"{'a' 1}", "error: expected : at byte 5"},
      {"{a", "error: expected : at byte 2"},
      {"{a-b: 1}", "error: expected : at byte 2"},
      {"{", "error: expected an object field at byte 1"},
      {"{a: 1,  ", "error: expected an object field at byte 8"},
      {"{a:", "error: expected a value at byte 3"},
      {"{a: 1", "error: expected } at byte 5"},
      {"{a: 1 b: 2}", "error: expected } at byte 6"},
      {"{-a: 1}", "error: expected an identifier at byte 1"},
      {"[", "error: expected a value at byte 1"},
      {"[1 2]", "error: expected ] at byte 3"},
      {"[,1]", "error: expected an identifier at byte 1"},
      {"Date('2024-01-01T00:00:00Z',)", "error: expected an identifier at byte 28"},
      {"True", "error: expected ( at byte 4"},
      {"Infinity", "error: expected ( at byte 8"},
      {"NaN", "error: expected ( at byte 3"},
      {".5", "error: expected ( at byte 2"},
      {"+1", "error: expected an identifier at byte 0"},
      {"new", "error: expected an identifier at byte 3"},
      {"new 5", "error: expected ( at byte 5"},
      {"ObjectId('0123456789abcdef01234567'", "error: expected ) at byte 35"},
      {"#", "error: expected an identifier at byte 1"},
      {"# -", "error: expected an identifier at byte 2"},
      {"-", "error: invalid number at byte 1"},
      {"-x", "error: invalid number at byte 1"},
      {"[-]", "error: invalid number at byte 2"},
      // Arguments are parsed before the name is looked at.
      {"Foo(1 2)", "error: expected ) at byte 6"},
      {"Foo(]", "error: expected an identifier at byte 4"},
  });
}

TEST(QueryParse, StringErrors) {
  check({
      {"'abc", "error: unterminated string at byte 4"},
      {R"("abc')", "error: unterminated string at byte 5"},
      {R"('\)", "error: unterminated escape sequence at byte 2"},
      {R"('\x')", "error: unsupported escape sequence at byte 3"},
      {"'\\\u00e9'", "error: unsupported escape sequence at byte 4"},
      {R"('\u12')", "error: invalid Unicode escape at byte 6"},
      {R"('\u12)", "error: invalid Unicode escape at byte 5"},
      {R"('\u00g0')", "error: invalid Unicode escape at byte 6"},
      {R"('\ude00')", "error: invalid Unicode escape at byte 7"},
      {R"('\ud83dx')", "error: expected a low surrogate at byte 8"},
      {R"('\ud83d')", "error: expected a low surrogate at byte 8"},
      {R"('\ud83d)", "error: expected a low surrogate at byte 7"},
      {R"('\ud83d\x')", "error: expected a low surrogate at byte 9"},
      {R"('\ud83d\u0041')", "error: invalid low surrogate at byte 13"},
      {R"('\ud83d\ud83d')", "error: invalid low surrogate at byte 13"},
      {R"('\ud83d\ude0')", "error: invalid Unicode escape at byte 13"},
      {"{'a: 1}", "error: unterminated string at byte 7"},
  });
}

// Flags are case-sensitive and may not repeat. An empty literal is refused with a pointer to
// RegExp(""), the form that does accept an empty pattern. A line break is refused after a
// backslash as well, with its own message.
TEST(QueryParse, RegexErrors) {
  // The row with the null byte passes its length of 5, since a plain C string would end at the
  // null and the row would test /a instead. U+2028 takes three bytes, so it moves the reported
  // position by three where a newline moves it by one.
  check({
      {"/a/g",
       "error: unsupported regex flag; supported MongoDB flags are i, m, s, u and x at "
       "byte 4"},
      {"/a/I",
       "error: unsupported regex flag; supported MongoDB flags are i, m, s, u and x at "
       "byte 4"},
      {"/a/ii", "error: duplicate regex flag at byte 5"},
      {"/a/mxm", "error: duplicate regex flag at byte 6"},
      {"//", R"(error: use RegExp("") for an empty regex pattern at byte 2)"},
      {"/[/", "error: unterminated regex literal at byte 3"},
      {"/a", "error: unterminated regex literal at byte 2"},
      {R"(/a\)", "error: unterminated regex escape at byte 3"},
      {"/a\nb/", "error: regex literals cannot contain line breaks or null bytes at byte 3"},
      {"/a\rb/", "error: regex literals cannot contain line breaks or null bytes at byte 3"},
      {std::string("/a\0b/", 5),
       "error: regex literals cannot contain line breaks or null bytes at byte 3"},
      {"/a\u2028b/", "error: regex literals cannot contain line breaks or null bytes at byte 5"},
      {"/a\\\nb/", "error: invalid regex escape at byte 4"},
      {"/a\\\u2029b/", "error: invalid regex escape at byte 6"},
      // Flags end at the first character that is not a letter; the rest is the caller's.
      {"/a/i1", "error: unexpected trailing input at byte 4"},
  });
}

// The scan for a number takes in more than a valid number. Texts such as 1e+ and -. are collected
// whole and refused only at conversion, so they get the Double message and no position.
TEST(QueryParse, NumberValueErrors) {
  // The limit applies to the decimal value as typed, before rounding. As a double,
  // 9007199254740991.0000000001 would round to the allowed 9007199254740991, yet it is refused.
  const std::string unsafe =
      "error: numeric literal exceeds the safe integer range; use Long or Decimal128, or "
      "explicit Double for intentional floating-point conversion";
  // Two rows differ only in a late digit: 90071992547409920e-1 is 9007199254740992 and is refused,
  // and 90071992547409910e-1 is 9007199254740991 and is accepted. A literal too large for any
  // double, such as 1e400, gets the finite error and not the range error.
  check({
      {"9007199254740992", unsafe},
      {"-9007199254740992", unsafe},
      {"1e16", unsafe},
      {"9007199254740991.5", unsafe},
      {"9007199254740991.0000000001", unsafe},
      {"90071992547409920e-1", unsafe},
      {"90071992547409910e-1", "{\"type\":\"double\",\"value\":9007199254740991.0}"},
      {"12345678901234567890", unsafe},
      {"{a: [1, 1e300]}", unsafe},
      {"1e400", "error: Double must be finite for JSON transport"},
      {"-1e400", "error: Double must be finite for JSON transport"},
      {"-.", "error: Double must be a number"},
      {"1e", "error: Double must be a number"},
      {"1e+", "error: Double must be a number"},
      {"-e5", "error: Double must be a number"},
  });
}

// A wrong argument count for Binary, Timestamp or RegExp is reported just past the closing
// parenthesis, so for Binary(0) the position is 9, its full length. MinKey and MaxKey given an
// argument are reported like unknown names.
TEST(QueryParse, ConstructorErrors) {
  // A hint repeats the argument only if it can be pasted into the suggested form.
  // NumberLong(-3000000000) shows the whole number without a fraction, although such a literal is
  // parsed as a double; 1.5 and a text with a quote in it are replaced by an ellipsis. Names that
  // differ only in case, such as long and isodate, also lead to the accepted spelling.
  check({
      {"Foo(1)", "error: unsupported BSON constructor Foo"},
      {"Foo()", "error: unsupported BSON constructor Foo"},
      {"MinKey(1)", "error: unsupported BSON constructor MinKey"},
      {"MaxKey(null)", "error: unsupported BSON constructor MaxKey"},
      // The shell's spellings name what to write here, with the argument as typed.
      {"NumberLong('1')", R"(error: unsupported BSON constructor NumberLong; write Long("1"))"},
      {"NumberLong(2)", R"(error: unsupported BSON constructor NumberLong; write Long("2"))"},
      {"NumberLong(-3000000000)",
       R"(error: unsupported BSON constructor NumberLong; write Long("-3000000000"))"},
      {"NumberLong(1.5)", "error: unsupported BSON constructor NumberLong; write Long(\"\u2026\")"},
      {"NumberLong('a\"b')",
       "error: unsupported BSON constructor NumberLong; write Long(\"\u2026\")"},
      {"NumberInt(1)", "error: unsupported BSON constructor NumberInt; write 1"},
      {"NumberInt('1')",
       "error: unsupported BSON constructor NumberInt; write a plain whole number"},
      {"NumberDecimal('1')",
       R"(error: unsupported BSON constructor NumberDecimal; write Decimal128("1"))"},
      {"ObjectID('0123456789abcdef01234567')",
       R"(error: unsupported BSON constructor ObjectID; write ObjectId("0123456789abcdef01234567"))"},
      {"long('1')", R"(error: unsupported BSON constructor long; write Long("1"))"},
      {"isodate('2024-01-01T00:00:00Z')",
       R"(error: unsupported BSON constructor isodate; write ISODate("2024-01-01T00:00:00Z"))"},
      {"new Function('return 1')", "error: unsupported BSON constructor Function"},
      {"eval('1')", "error: unsupported BSON constructor eval"},
      {"this.constructor('x')", "error: unsupported BSON constructor this.constructor"},
      {"Long(5)", "error: constructor argument must be a string"},
      {"Date()", "error: constructor requires one string argument"},
      {"ObjectId('a', 'b')", "error: constructor requires one string argument"},
      {"ObjectId('xyz')", "error: ObjectId must contain exactly 24 hexadecimal characters"},
      {"ObjectId(' 0123456789abcdef01234567')",
       "error: ObjectId must contain exactly 24 hexadecimal characters"},
      {"UUID('{550e8400-e29b-41d4-a716-446655440000}')",
       "error: UUID must contain exactly 32 hexadecimal characters"},
      {"CSUUID('zz')", "error: UUID must contain exactly 32 hexadecimal characters"},
      {"MD5('abc')",
       "error: MD5 requires an existing digest of exactly 32 hexadecimal digits; it does not "
       "hash text"},
      {"Date('2024-02-30T00:00:00Z')", "error: date must be a valid RFC 3339 timestamp"},
      {"ISODate('2024-01-01')", "error: date must be a valid RFC 3339 timestamp"},
      {"ISODate('2024-01-01T00:00:00.0005Z')",
       "error: date precision must not exceed milliseconds"},
      {"DateMillis('12x')", "error: Long must be a signed 64-bit integer"},
      {"DateMillis(12)", "error: constructor argument must be a string"},
      {"Long('1e3')", "error: Long must be a signed 64-bit integer"},
      {"Long('9223372036854775808')", "error: Long must be a signed 64-bit integer"},
      {"Double('abc')", "error: Double must be a number"},
      {"Double('0x10')", "error: Double must be a number"},
      {"Double('inf')", "error: Double must be finite for JSON transport"},
      {"Double('-Infinity')", "error: Double must be finite for JSON transport"},
      {"Double('NaN')", "error: Double must be finite for JSON transport"},
      {"Double('1e400')", "error: Double must be finite for JSON transport"},
      {"Decimal128('abc')", "error: Decimal128 must be a valid MongoDB decimal value"},
      {"BinData(256, '')", "error: binary subtype must be an integer from 0 to 255"},
      {"BinData(-1, '')", "error: binary subtype must be an integer from 0 to 255"},
      {"BinData(5.0, '')", "error: binary subtype must be an integer from 0 to 255"},
      {"Binary('', '0')", "error: binary subtype must be an integer from 0 to 255"},
      {"BinData(0, 'AAE')", "error: binary value must be valid base64"},
      {"Binary('AAF=', 0)", "error: binary value must be valid base64"},
      {"BinData(0, 1)", "error: constructor argument must be a string"},
      {"Binary(0)", "error: Binary requires subtype and base64 arguments at byte 9"},
      {"BinData()", "error: Binary requires subtype and base64 arguments at byte 9"},
      {"BinData(0, '', 1 )", "error: Binary requires subtype and base64 arguments at byte 18"},
      {"Timestamp(1)", "error: Timestamp requires time and increment arguments at byte 12"},
      {"Timestamp(-1, 0)", "error: Timestamp arguments must be unsigned integers"},
      {"Timestamp(1.5, 0)", "error: Timestamp arguments must be unsigned integers"},
      {"Timestamp(0, 4294967296)", "error: Timestamp arguments must be unsigned integers"},
      {"Timestamp('1', 0)", "error: Timestamp arguments must be unsigned integers"},
      {"RegExp()", "error: RegExp requires a pattern and optional options at byte 8"},
      {"RegExp('a', 'b', 'c')", "error: RegExp requires a pattern and optional options at byte 21"},
      {"RegExp(1)", "error: constructor argument must be a string"},
      {"RegExp('a', 1)", "error: constructor argument must be a string"},
      // Value errors deep inside a document carry no position.
      {"{a: [{b: ObjectId('1')}]}",
       "error: ObjectId must contain exactly 24 hexadecimal characters"},
      {"{a: #foo}", "error: unknown date shortcut #foo; try #Today, #Last7Days or #NextMonth"},
      // The shortcut's name ends at the '-', and its error comes before the trailing text.
      {"#last-7days", "error: unknown date shortcut #last"},
  });
}

// Depth counts values, not brackets, so a number or a constructor inside 99 containers is itself
// the hundredth value and still passes.
TEST(QueryParse, NestingIsBoundedAtOneHundredValues) {
  // The JSON of a parsed value starts with a brace, so looking for the error prefix is enough here
  // and spares a very long expected text.
  EXPECT_FALSE(parse(repeat("[", 100) + repeat("]", 100)).starts_with("error"));
  // Where the limit is checked shows in the numbers. For array elements and arguments, whitespace
  // is skipped first: 100 copies of "[ " are 200 bytes, and the next bracket is at 200. For
  // members the check comes right after the colon: 99 brackets and {a: make 102, whether one space
  // follows or two. Each {a:[ adds two values in four bytes, so 50 copies use up the limit at byte
  // 200.
  check({
      // The 101st value begins at the first character of an array element…
      {repeat("[", 101) + repeat("]", 101), "error: query nesting is too deep at byte 100"},
      {repeat("[ ", 101), "error: query nesting is too deep at byte 200"},
      // …just after the ':' of a member…
      {repeat("{a:", 101), "error: query nesting is too deep at byte 300"},
      {repeat("[", 99) + "{a: 1}" + repeat("]", 99),
       "error: query nesting is too deep at byte 102"},
      // …or at a first constructor argument.
      {repeat("[", 99) + "Timestamp( 1, 2)", "error: query nesting is too deep at byte 110"},
      {repeat("[", 99) + "{a:  1}" + repeat("]", 99),
       "error: query nesting is too deep at byte 102"},
      // Hostile depth fails at the limit without reading further.
      {repeat("[", 1'000'000), "error: query nesting is too deep at byte 100"},
      {repeat("{a:[", 500'000), "error: query nesting is too deep at byte 200"},
  });
  // A constructor without arguments at the deepest level is fine.
  EXPECT_FALSE(parse(repeat("[", 99) + "MinKey()" + repeat("]", 99)).starts_with("error"));
  // The 99 objects and the number inside them make exactly 100 values.
  EXPECT_FALSE(parse(repeat("{a:", 99) + "1" + repeat("}", 99)).starts_with("error"));
}

// Mutated texts from a seed corpus: whatever the bytes, the parser answers with a value or an
// error whose position lies inside the text, and every accepted value writes as JSON. The
// sanitizer build turns any stray read into a failure here.
TEST(QueryParse, MutatedInputNeverBreaksTheParser) {
  // Each seed mixes several kinds of value. A few edits to such text reach code deep inside
  // strings, regexes and argument lists, where purely random bytes would tend to fail at the first
  // character.
  const std::vector<std::string> seeds = {
      "{a: 1, b: [1, 2.5, -3e2, 'x'], c: {$gt: ISODate('2024-01-01T00:00:00Z')}}",
      R"([{$match: {name: /^a\/b[/]c/imx, at: {$gte: #last7days}}}, {$limit: 5}])",
      R"({s: '\ud83d\ude00\n\u00e9', d: "q\"'", e: BinData(4, 'AAECAwQFBgcICQoLDA0ODw==')})",
      "{id: ObjectId('0123456789abcdef01234567'), t: Timestamp(1, 2), r: RegExp('a', 'i')}",
      "[MinKey(), MaxKey(), null, true, false, new Date('2024-02-29T12:00:00+02:00')]",
      "{u: UUID('550e8400-e29b-41d4-a716-446655440000'), l: Long('9'), n: Decimal128('1.5')}",
  };
  // Besides syntax characters this holds single bytes above 0x7f: a lone continuation byte and the
  // three bytes of U+2028. They are picked one at a time, so an edit can leave broken UTF-8 in the
  // text.
  const std::string alphabet = "{}[]()'\"\\/:,#-+.eE0123456789abuxinmsw$_ \n\x80\xe2\x80\xa8";
  // The standard fixes the output of mt19937 for a given seed, and taking remainders keeps the
  // choices equally fixed, so a failing round can be repeated. Adding or removing a draw, or
  // changing the seeds or the alphabet, changes the texts that follow.
  std::mt19937 random(12345);
  for (int round = 0; round < 20'000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 6);
    // An erase or a cut can leave the text empty. The loop must stop then, because the next line
    // would take a remainder by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 2:
          // A count that runs past the end is clamped by erase, so asking for three bytes at the
          // last one removes just that one.
          text.erase(at, 1 + random() % 3);
          break;
        default:
          // At least one byte is lost, since at lies inside the text; a cut at 0 empties it and
          // ends the edits.
          text = text.substr(0, at);
          break;
      }
    }
    // The parser is called directly here, because the checks below need the value and the error
    // apart, which the parse helper merges into one string.
    auto value = query::parse_query_expression_at(text, kNow);
    if (value) {
      EXPECT_FALSE(bson_value::to_json(*value).empty());
      continue;
    }
    const std::string& error = value.error();
    ASSERT_FALSE(error.empty()) << text;
    // The position closes the message, so the search runs from the back. Errors about a value have
    // no marker, and for them a non-empty text is all that is required.
    if (const auto marker = error.rfind(" at byte "); marker != std::string::npos) {
      // The marker is 9 characters long, so the rest of the text starts with the digits. A
      // position equal to the size is valid, since errors at the end of the text point just past
      // its last byte.
      EXPECT_LE(std::stoull(error.substr(marker + 9)), text.size()) << text << " -> " << error;
    }
  }
}

}  // namespace
}  // namespace velnor
