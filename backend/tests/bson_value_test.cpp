// The tagged JSON form: reading with its exact error texts, the compact
// writer (double layout, escaping) and the byte sinks.
#include "db/bson_value.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <string>
#include <vector>

namespace velnor {
namespace {

// Reads `text` and writes the value back, so one string comparison checks the reader and the
// writer together. A failed read comes back as "ERROR: " plus its message, which never equals an
// expected JSON text, so a failing case shows the reason.
std::string reread(const std::string& text) {
  auto value = bson_value::from_json_text(text);
  if (!value) return "ERROR: " + value.error();
  return bson_value::to_json(*value);
}

// The counterpart of reread() for refusals. A successful read gives "(read)", which no expected
// message equals, so a case that wrongly reads fails its comparison and error() is not asked of a
// value that holds none.
std::string read_error(const std::string& text) {
  auto value = bson_value::from_json_text(text);
  return value ? "(read)" : value.error();
}

// Every variant in its written form reads and writes back byte for byte.
TEST(BsonValueJson, EveryVariantRoundTripsExactly) {
  // Each text must already be in the writer's own form, with `type` first, a fixed member order
  // and no spaces, because the comparison is byte for byte. int32 stands at both of its limits.
  // The last two literals have no comma between them and make one case: an object with two fields
  // named "a", which must both survive in order.
  const std::vector<std::string> cases = {
      R"({"type":"null"})",
      R"({"type":"string","value":"x"})",
      R"({"type":"boolean","value":true})",
      R"({"type":"boolean","value":false})",
      R"({"type":"int32","value":-2147483648})",
      R"({"type":"int32","value":2147483647})",
      R"({"type":"objectId","value":"0123456789abcdef01234567"})",
      R"({"type":"uuid","value":"550e8400-e29b-41d4-a716-446655440000"})",
      R"({"type":"md5","value":"d41d8cd98f00b204e9800998ecf8427e"})",
      R"({"type":"csUuid","value":"00010203-0405-0607-0809-0a0b0c0d0e0f"})",
      R"({"type":"legacyUuid","base64":"AwIBAAUEBwYICQoLDA0ODw=="})",
      R"({"type":"binary","subtype":4,"base64":"AAECAw=="})",
      R"({"type":"binary","subtype":255,"base64":""})",
      R"({"type":"date","iso":"2024-01-01T00:00:00Z"})",
      R"({"type":"date","milliseconds":"253402300800000"})",
      R"({"type":"decimal128","value":"1.5E+3"})",
      R"({"type":"long","value":"-9223372036854775808"})",
      R"({"type":"double","value":5.0})",
      R"({"type":"timestamp","time":4294967295,"increment":0})",
      R"({"type":"regex","pattern":"^a.*","options":"xi"})",
      R"({"type":"minKey"})",
      R"({"type":"maxKey"})",
      R"({"type":"array","values":[]})",
      R"({"type":"object","fields":[]})",
      R"({"type":"array","values":[{"type":"null"},{"type":"int32","value":1}]})",
      R"({"type":"object","fields":[{"name":"a","value":{"type":"int32","value":1}},)"
      R"({"name":"a","value":{"type":"string","value":"dup"}}]})",
  };
  for (const auto& text : cases) EXPECT_EQ(reread(text), text);
}

TEST(BsonValueJson, ReadingIsLenientWhereTheFormAllows) {
  // Input on the left, its written form on the right. Member order is free and unknown members are
  // dropped. A whole number is taken as a double, so 5 is written 5.0, and 18446744073709551615
  // (2^64 - 1) rounds to the nearest double, 2^64. An objectId's text is carried as it is: "xyz"
  // reads although it is not hexadecimal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"value":"x","type":"string"})", R"({"type":"string","value":"x"})"},
      {R"({"type":"null","value":5})", R"({"type":"null"})"},
      {R"({"type":"string","value":"x","extra":1})", R"({"type":"string","value":"x"})"},
      {R"({"type":"double","value":5})", R"({"type":"double","value":5.0})"},
      {R"({"type":"double","value":-0.0})", R"({"type":"double","value":-0.0})"},
      {R"({"type":"double","value":18446744073709551615})",
       R"({"type":"double","value":1.8446744073709552e+19})"},
      {R"({"base64":"","subtype":0,"type":"binary"})",
       R"({"type":"binary","subtype":0,"base64":""})"},
      {R"({"type":"date","milliseconds":"12"})", R"({"type":"date","milliseconds":"12"})"},
      {R"({"type":"objectId","value":"xyz"})", R"({"type":"objectId","value":"xyz"})"},
      {R"({"type":"object","fields":[{"value":{"type":"null"},"name":"n","x":1}]})",
       R"({"type":"object","fields":[{"name":"n","value":{"type":"null"}}]})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reread(in), out) << in;
}

TEST(BsonValueJson, ReadingErrorsAreExact) {
  // The tail of the message for an unknown tag lists every variant in a fixed order, so a new
  // variant has to be added here too. Tags are case-sensitive: `String` is unknown although
  // `string` is in the list.
  const std::string kUnknown =
      ", expected one of `null`, `string`, `boolean`, `int32`, `objectId`, `uuid`, `md5`, "
      "`csUuid`, `legacyUuid`, `binary`, `date`, `decimal128`, `long`, `double`, `timestamp`, "
      "`regex`, `minKey`, `maxKey`, `array`, `object`";
  // A date fails as a whole, with this one text whatever is wrong: no form given, both forms at
  // once, a number for the milliseconds, or an extra member. Other variants ignore an extra
  // member, as the test above shows.
  const std::string kDate = "data did not match any variant of untagged enum DateValue";
  // A number of the right kind but out of range is an "invalid value" (2147483648 for i32), while
  // one of the wrong kind is an "invalid type", even 1.0. A wrong type is told before a missing
  // member: the binary case with `"base64":3` also lacks its subtype, yet the message is about the
  // 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "invalid type: null, expected internally tagged enum BsonValue"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum BsonValue"},
      {"12", "invalid type: integer `12`, expected internally tagged enum BsonValue"},
      {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum BsonValue"},
      {R"("a\"b\n")",
       R"(invalid type: string "a\"b\n", expected internally tagged enum BsonValue)"},
      {"[]", "invalid type: sequence, expected internally tagged enum BsonValue"},
      {"{}", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"String","value":"x"})", "unknown variant `String`" + kUnknown},
      {R"({"type":"string"})", "missing field `value`"},
      {R"({"type":"string","value":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"boolean","value":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"int32","value":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"type":"int32","value":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {R"({"type":"int32","value":1.0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"type":"int32","value":"1"})", R"(invalid type: string "1", expected i32)"},
      {R"({"type":"double","value":null})", "invalid type: null, expected f64"},
      {R"({"type":"double","value":1e400})", "Double must be finite for JSON transport"},
      {R"({"type":"timestamp","time":-1,"increment":0})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"timestamp","time":4294967296,"increment":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"timestamp","time":0.5,"increment":0})",
       "invalid type: floating point `0.5`, expected u32"},
      {R"({"type":"timestamp","time":1})", "missing field `increment`"},
      {R"({"type":"binary","subtype":256,"base64":""})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"binary","subtype":true,"base64":""})",
       "invalid type: boolean `true`, expected u8"},
      {R"({"type":"binary","base64":""})", "missing field `subtype`"},
      {R"({"type":"binary","base64":3})", "invalid type: integer `3`, expected a string"},
      {R"({"type":"regex","pattern":"a"})", "missing field `options`"},
      {R"({"type":"legacyUuid","value":"x"})", "missing field `base64`"},
      {R"({"type":"date","iso":"2024-01-01T00:00:00Z","note":1})", kDate},
      {R"({"type":"date","iso":"2024-01-01T00:00:00Z","milliseconds":"0"})", kDate},
      {R"({"type":"date"})", kDate},
      {R"({"type":"date","milliseconds":0})", kDate},
      {R"({"type":"array","values":{}})", "invalid type: map, expected a sequence"},
      {R"({"type":"array"})", "missing field `values`"},
      {R"({"type":"array","values":[1]})",
       "invalid type: integer `1`, expected internally tagged enum BsonValue"},
      {R"({"type":"object","fields":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"object","fields":[[]]})", "invalid type: sequence, expected struct BsonField"},
      {R"({"type":"object","fields":[{"value":{"type":"null"}}]})", "missing field `name`"},
      {R"({"type":"object","fields":[{"name":"a"}]})", "missing field `value`"},
      {R"({"type":"object","fields":[{"name":"a","value":{}}]})", "missing field `type`"},
  };
  for (const auto& [in, error] : cases) EXPECT_EQ(read_error(in), error) << in;
}

TEST(BsonValueJson, ListAndOptionalForms) {
  // A list is a bare JSON array of tagged values, without the `{"type":"array"}` wrapper of the
  // array variant. These functions take JSON that is already parsed, not text.
  auto list =
      bson_value::list_from_json(boost::json::parse(R"([{"type":"null"},{"type":"minKey"}])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(bson_value::list_to_json(*list), R"([{"type":"null"},{"type":"minKey"}])");
  EXPECT_EQ(bson_value::list_from_json(boost::json::parse("{}")).error(),
            "invalid type: map, expected a sequence");

  // A default-constructed Boost.JSON value is null. An explicit null is a successful read of "no
  // value", so the result is checked first and the optional inside it second.
  const boost::json::value null_json;
  auto none = bson_value::optional_from_json(&null_json);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A null pointer, which is what if_contains() returns for an absent member, reads the same as an
  // explicit null.
  EXPECT_FALSE(bson_value::optional_from_json(nullptr)->has_value());
  // Something present but malformed is an error and not an empty optional; otherwise a mistyped
  // argument would pass for one that was left out.
  const boost::json::value bad = 3;
  EXPECT_FALSE(bson_value::optional_from_json(&bad).ok());
}

// Wraps a null in `levels` arrays. nested_json(1) is
// `{"type":"array","values":[{"type":"null"}]}`. Each level costs two levels of JSON nesting, an
// object and an array, so 128 levels are already 256 deep for the parser, before the innermost
// null's own object.
std::string nested_json(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"type":"array","values":[)";
  text += R"({"type":"null"})";
  for (int i = 0; i < levels; ++i) text += "]}";
  return text;
}

TEST(BsonValueJson, NestingIsBounded) {
  // 128 levels, the outermost array counted, are carried; one more is not.
  EXPECT_EQ(reread(nested_json(128)), nested_json(128));
  // The first depth over the limit gets the program's own message, not one from the JSON parser,
  // so the parser has to accept more nesting than this.
  EXPECT_EQ(read_error(nested_json(129)), bson_value::kTooDeep);
  // The line above compares with the constant itself and would follow any change to it; this one
  // pins the words.
  EXPECT_EQ(bson_value::kTooDeep, "BSON value nesting exceeds 128 levels");
  // Far deeper input stops at the parser, never on the stack.
  EXPECT_NE(read_error(nested_json(100000)), "(read)");
}

TEST(BsonValueJson, DoubleLayoutIsShortestRoundTrip) {
  // Plain notation covers magnitudes from 0.00001 to below 1e16, and an exponent is used outside
  // that: 1e15 is written out, 1e16 becomes 1e+16. Whole numbers keep ".0" in plain notation. Some
  // literals are not exact doubles: 9007199254740993 is 2^53 + 1 and is held as 2^53, and
  // 1234567890123456.7 is held as ...456.75, written with the fewest digits that read back.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {-0.25, "-0.25"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {2.5e-8, "2.5e-8"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {-1.5e300, "-1.5e+300"},
      {123.456, "123.456"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992.0"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(bson_value::format_double(value), text);
    // Every layout reads back to the same bits.
    const double back = boost::json::parse(text).to_number<double>();
    // -0.0 == 0.0 is true, so the comparison of values alone would let a lost minus sign pass.
    EXPECT_EQ(std::signbit(back), std::signbit(value)) << text;
    EXPECT_EQ(back, value) << text;
  }
}

TEST(BsonValueJson, StringsEscapeOneWay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x0b", 3), R"("\u0001\u001f\u000b")"},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"é€😀", "\"é€😀\""},
  };
  for (const auto& [text, json] : cases) {
    // A fresh string for each case, because append_json_string() adds to what is there. It writes
    // the surrounding quotes as well.
    std::string out;
    bson_value::append_json_string(out, text);
    EXPECT_EQ(out, json);
  }
}

TEST(BsonValueJson, CountingSinkMeasuresExactBytesAndRefuses) {
  // U+0001 is six bytes escaped, é its two UTF-8 bytes, / one byte.
  const BsonValue value = BsonValue::String{"\x01\xc3\xa9/"};
  const std::string json = bson_value::to_json(value);
  EXPECT_EQ(json, "{\"type\":\"string\",\"value\":\"\\u0001\xc3\xa9/\"}");

  // The text is 37 bytes: 26 up to the opening quote of the value, 6 + 2 + 1 for its content and 2
  // to close. A limit of exactly 37 must be enough, so the limit is inclusive.
  CountingSink fits(json.size(), "too big");
  EXPECT_TRUE(bson_value::write_json(value, fits).ok());
  EXPECT_EQ(fits.count(), json.size());

  // One byte less must be refused, with the message the sink was given. The sink also remembers
  // the refusal, so its owner can ask it directly.
  CountingSink short_by_one(json.size() - 1, "too big");
  auto refused = bson_value::write_json(value, short_by_one);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "too big");
  EXPECT_TRUE(short_by_one.exhausted());
}

// The two arguments set the shape of the output: many short pieces or a few long ones.
// big_document(3, 20000) has the fields f0, f1 and f2 with 20,000 characters each. An "x" needs no
// escape, so the writer can pass a string on in one run.
BsonValue big_document(std::size_t strings, std::size_t length) {
  BsonValue::Object object;
  for (std::size_t i = 0; i < strings; ++i) {
    object.fields.push_back({"f" + std::to_string(i), BsonValue::String{std::string(length, 'x')}});
  }
  return BsonValue(std::move(object));
}

TEST(BsonValueJson, SinksSeeTheSameBytesAsTheBuffer) {
  // Larger than the writer's staging area, with pieces longer than it too.
  for (const auto& value : {big_document(2000, 10), big_document(3, 20000)}) {
    const std::string json = bson_value::to_json(value);
    // This limit only has to lie above both documents; the count is what is tested here.
    CountingSink counter(bson_value::kReplyByteLimit, "full");
    ASSERT_TRUE(bson_value::write_json(value, counter).ok());
    EXPECT_EQ(counter.count(), json.size());

    // The same limits whether the writer goes through its staging area or
    // straight into the string (after what it already held); the string
    // never holds more than the limit.
    for (const bool direct : {false, true}) {
      // The sink is constructed in the caller's variable without a copy or move, since both
      // branches are temporaries of the same type. It writes into `out`, which therefore has to
      // outlive it.
      const auto limited = [direct](std::string& out, std::size_t limit) {
        return direct ? StringSink(out, limit, "full", StringSink::Direct{})
                      : StringSink(out, limit, "full");
      };
      // The limit is for the whole string, with what it held before the write. With "[" in it, a
      // document of n bytes needs a limit of n + 1.
      for (const std::string before : {"", "["}) {
        std::string fitted = before;
        StringSink exact = limited(fitted, before.size() + json.size());
        ASSERT_TRUE(bson_value::write_json(value, exact).ok()) << direct;
        EXPECT_EQ(fitted, before + json);
        EXPECT_FALSE(exact.exhausted());

        std::string small = before;
        StringSink tight = limited(small, before.size() + json.size() - 1);
        auto refused = bson_value::write_json(value, tight);
        EXPECT_EQ(refused.ok() ? "" : refused.error(), "full") << direct;
        EXPECT_TRUE(tight.exhausted());
        // Below the full size means at most the limit, which is one byte lower. How much of a
        // refused document is kept is left open.
        EXPECT_LT(small.size(), before.size() + json.size());
      }
    }
  }
}

TEST(BsonValueJson, WriterCountsWhatItWroteWhereverItWent) {
  // Straight into the string, through the staging area once the limit is
  // near, and past a refusal.
  std::string out;
  StringSink sink(out, 10'000, "full", StringSink::Direct{});
  bson_value::JsonWriter writer(sink);
  std::size_t expected = 0;
  // The lengths add up to 100, 5,100, 9,100 and 9,103, all within 10,000, then to 15,103 and
  // 15,104. written() counts the pieces that no longer fit too, so it tells the size of the whole
  // output and not of what was kept.
  for (const std::size_t length : {100, 5'000, 4'000, 3, 6'000, 1}) {
    writer.raw(std::string(length, 'x'));
    expected += length;
    EXPECT_EQ(writer.written(), expected);
  }
  // The loop carries on after the piece that did not fit; finish() is where the refusal is asked
  // for.
  auto finished = writer.finish();
  EXPECT_EQ(finished.ok() ? "" : finished.error(), "full");
  EXPECT_LE(out.size(), 10'000u);
  // What was kept depends on where the writer stopped, so only its content is checked: nothing but
  // the bytes given.
  EXPECT_EQ(out, std::string(out.size(), 'x'));
}

TEST(BsonValueJson, WritingAppendsToAnExistingBuffer) {
  std::string out = "[";
  StringSink sink(out);
  // write_json() must have passed everything on by the time it returns. The bracket below goes
  // straight into `out` while the sink still exists, and would land ahead of any bytes still
  // staged.
  ASSERT_TRUE(bson_value::write_json(BsonValue::Int32{7}, sink).ok());
  out += "]";
  EXPECT_EQ(out, R"([{"type":"int32","value":7}])");
}

TEST(BsonValueJson, CloneIsDeep) {
  BsonValue original = BsonValue::Array{{BsonValue::String{"a"}}};
  BsonValue copy = original.clone();
  // The change is made to an element inside the array and not to the array itself, so a clone that
  // shared its elements would show "b" in the original.
  std::get<BsonValue::String>(copy.get_if<BsonValue::Array>()->values[0].data).value = "b";
  EXPECT_EQ(bson_value::to_json(original),
            R"({"type":"array","values":[{"type":"string","value":"a"}]})");
  EXPECT_EQ(copy.tag(), "array");
}

}  // namespace
}  // namespace velnor
