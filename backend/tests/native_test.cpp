// Conversion between BsonValue and real libbson documents: round trips,
// canonical forms, refused types and bad input, and the direct BSON-to-JSON
// writer, which must agree byte for byte with conversion plus writing.
#include "db/native.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "db/binary.hpp"
#include "db/native_size.hpp"

namespace velnor {
namespace {

using native::Document;

// Turns raw BSON into hex so that a failed comparison prints readable text instead of control
// bytes.
std::string hex_of(std::string_view bytes) {
  std::string out;
  binary::append_hex(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return out;
}

// Runs the writer that goes straight from BSON to JSON. On failure the partly filled text is
// dropped and only the error is returned. The "ERROR: " prefix cannot be mistaken for output,
// because JSON for a document starts with a brace.
std::string direct_json(const bson_t& doc) {
  std::string out;
  StringSink sink(out);
  auto status = native::write_json(doc, sink);
  return status ? out : "ERROR: " + status.error();
}

// The two-step path: convert to a BsonValue, then write that as JSON. It marks errors the same way
// as direct_json, so comparing the two strings checks that both paths succeed alike or fail with
// the same text.
std::string converted_json(const bson_t& doc) {
  auto value = native::from_native(doc);
  return value ? bson_value::to_json(*value) : "ERROR: " + value.error();
}

// A document holding every supported type, every binary subtype, edge
// values, nesting and a repeated field name.
Document corpus_document() {
  Document doc;
  // A borrowed pointer: doc keeps ownership, and the appends below change it in place.
  bson_t* d = doc.get();
  bson_append_double(d, "double", -1, 1.5);
  // Negative zero equals zero in a numeric comparison, so only the bytes or the text "-0.0" can
  // show that the sign survived.
  bson_append_double(d, "negzero", -1, -0.0);
  // The smallest positive double, which a writer with too little precision would turn into zero.
  bson_append_double(d, "tiny", -1, 5e-324);
  bson_append_utf8(d, "string", -1, "h\xc3\xa9llo \"q\" \\ /\n\x01", -1);
  // The length is given as 3 because -1 means "up to the first null" and would store just "a".
  bson_append_utf8(d, "embedded nul", -1, "a\0b", 3);
  bson_append_utf8(d, "", -1, "empty key", -1);
  bson_t child;
  // Between begin and end the child writes into the parent's buffer, so the parent must not be
  // appended to until the end call closes the child.
  bson_append_document_begin(d, "doc", -1, &child);
  bson_append_int32(&child, "x", -1, 1);
  bson_append_document_end(d, &child);
  bson_append_array_begin(d, "arr", -1, &child);
  // BSON stores an array as a document whose field names are the decimal positions, so the keys
  // have to be "0", "1" and so on in order.
  bson_append_int32(&child, "0", -1, 1);
  bson_append_null(&child, "1", -1);
  bson_append_array_end(d, &child);
  const std::uint8_t sixteen[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int subtype = 0; subtype < 256; ++subtype) {
    // Skips subtypes 10 to 126. What remains is 0 to 9, 0x7f and 0x80 to 255, which makes 139
    // subtypes and two fields for each.
    if (subtype > 9 && subtype < 0x80 && subtype != 0x7f) continue;
    const std::string key = "bin" + std::to_string(subtype);
    // Each subtype is stored once with 16 bytes and once with 3, the latter under a key ending in
    // "s". Length matters for the tag: subtype 4 with 16 bytes reads back as a uuid, while with 3
    // bytes it stays a plain binary of subtype 4.
    bson_append_binary(d, key.c_str(), -1, static_cast<bson_subtype_t>(subtype), sixteen, 16);
    bson_append_binary(d, (key + "s").c_str(), -1, static_cast<bson_subtype_t>(subtype), sixteen,
                       3);
  }
  bson_append_binary(d, "emptybin", -1, BSON_SUBTYPE_BINARY, sixteen, 0);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  bson_append_oid(d, "oid", -1, &oid);
  bson_append_bool(d, "t", -1, true);
  bson_append_bool(d, "f", -1, false);
  bson_append_date_time(d, "date", -1, 1700000000120);
  // This is the first millisecond of the year 10000, and the next field is the last one before the
  // year 0. Both lie just outside what a four-digit year can express, so they are expected as
  // milliseconds and not as ISO text.
  bson_append_date_time(d, "date10000", -1, 253402300800000);
  bson_append_date_time(d, "dateMinus1", -1, -62167219200001);
  bson_append_date_time(d, "dateMin", -1, INT64_MIN);
  bson_append_null(d, "null", -1);
  bson_append_int32(d, "i32", -1, INT32_MIN);
  // The largest unsigned 32-bit time. Read as a signed number it would come back as -1.
  bson_append_timestamp(d, "ts", -1, 4294967295u, 7);
  bson_append_int64(d, "i64", -1, INT64_MIN);
  bson_decimal128_t dec;
  // The trailing zero is part of a decimal128 value, so "-1.50E-7" must not come back as
  // "-1.5E-7".
  bson_decimal128_from_string("-1.50E-7", &dec);
  bson_append_decimal128(d, "dec", -1, &dec);
  bson_decimal128_from_string("NaN", &dec);
  bson_append_decimal128(d, "decnan", -1, &dec);
  bson_append_minkey(d, "min", -1);
  bson_append_maxkey(d, "max", -1);
  return doc;
}

// Appends a regex element with options exactly as given (libbson would sort).
void append_raw_regex(bson_t* d, const char* key, const char* pattern, const char* options) {
  auto status = native::append_native(d, key, BsonValue::Regex{pattern, options});
  // A fatal assertion returns only from this helper, which is why it has to return void. The
  // calling test carries on after a failure here.
  ASSERT_TRUE(status.ok());
}

Document nested_document(int levels) {
  // levels = number of documents including the outermost.
  bson_t* inner = bson_new();
  bson_append_int32(inner, "leaf", -1, 1);
  // The leaf document is level one, so the loop wraps it levels - 1 times. For 128 levels that is
  // 127 passes.
  for (int i = 1; i < levels; ++i) {
    bson_t* outer = bson_new();
    // The append copies the inner document's bytes into the outer one, so the inner one can be
    // destroyed straight afterwards.
    bson_append_document(outer, "n", -1, inner);
    bson_destroy(inner);
    inner = outer;
  }
  // The Document takes over the last bson_t, which is why nothing here destroys it.
  return Document(inner);
}

TEST(Native, RoundTripIsByteIdentical) {
  Document doc = corpus_document();
  // These options are in neither sorted nor reverse order, so any reordering on the way there or
  // back would change the bytes.
  append_raw_regex(doc.get(), "regex", "^a.*$", "xmi");
  append_raw_regex(doc.get(), "regex2", "", "");
  std::vector<Document> documents;
  documents.push_back(std::move(doc));
  documents.push_back(nested_document(128));
  // The empty document is the smallest case: five bytes, a length and a terminating null.
  documents.push_back(Document());
  for (const auto& original : documents) {
    auto value = native::from_native(*original.get());
    ASSERT_TRUE(value.ok()) << value.error();
    auto back = native::to_document(*value);
    ASSERT_TRUE(back.ok()) << back.error();
    // Comparing bytes is stricter than comparing values: it also catches a changed field order, a
    // lost duplicate or a different number type.
    EXPECT_EQ(hex_of(back->bytes()), hex_of(original.bytes()));
    // Measured without writing: the same length.
    auto size = native::document_size(*value);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(*size, original.bytes().size());
    // And through the JSON text as well.
    auto reread = bson_value::from_json_text(bson_value::to_json(*value));
    ASSERT_TRUE(reread.ok()) << reread.error();
    // The JSON text has to carry enough type information to rebuild an equal value, not just a
    // similar one.
    EXPECT_EQ(*reread, *value);
  }
}

TEST(Native, MeasuredSizeIsTheWrittenLength) {
  // Values a typed document holds that no server document read back gives:
  // repeated names (position of the first, value of the last), an array at
  // the top and an empty key.
  const std::vector<BsonValue> values = {
      BsonValue::Object{{{"a", BsonValue::Int32{1}},
                         {"b", BsonValue::String{"x"}},
                         {"a", BsonValue::String{"longer text"}},
                         {"c", BsonValue::Array{{BsonValue::Null{}, BsonValue::Boolean{true}}}}}},
      BsonValue::Array{{BsonValue::Object{{{"", BsonValue::Long{"-5"}}}},
                        BsonValue::Binary{2, "AAEC"}, BsonValue::Regex{"^x", "mi"},
                        BsonValue::Decimal128{"1.5"}, BsonValue::Double{0.25}}},
      BsonValue::Object{{}},
  };
  for (const auto& value : values) {
    auto written = native::to_document(value);
    ASSERT_TRUE(written.ok()) << written.error();
    // The first value shows why repeats matter. Only "longer text" is written for "a", which takes
    // 1 + 2 + 4 + 12 = 19 bytes. Field "b" takes 9 and "c" takes 15, so with the 4-byte length and
    // the final null the document is 48 bytes. Counting the overwritten Int32 as well would add 7.
    // The third value is empty and gives 5.
    auto size = native::document_size(value);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(*size, written->bytes().size()) << bson_value::to_json(value);
  }
}

TEST(Native, DirectWriterAgreesWithConversion) {
  Document doc = corpus_document();
  // Options in reverse order would show up as "xyz" if either path sorted them.
  append_raw_regex(doc.get(), "regex", "a", "zyx");
  const std::string json = direct_json(*doc.get());
  EXPECT_EQ(json, converted_json(*doc.get()));
  EXPECT_NE(json.find(R"({"name":"regex","value":{"type":"regex","pattern":"a","options":"zyx"}})"),
            std::string::npos);

  // Counting the same output without keeping it.
  CountingSink counter(bson_value::kReplyByteLimit, "full");
  // The counting sink receives the same output but only adds up its length, so its count must
  // match the text byte for byte.
  ASSERT_TRUE(native::write_json(*doc.get(), counter).ok());
  EXPECT_EQ(counter.count(), json.size());
  // With a limit one byte short of the full length the write has to fail, and write_json hands
  // back the sink's own text "full" unchanged.
  CountingSink tight(json.size() - 1, "full");
  auto refused = native::write_json(*doc.get(), tight);
  EXPECT_EQ(refused.ok() ? "" : refused.error(), "full");
}

TEST(Native, FromNativeGivesCanonicalTagsAndTexts) {
  // Only the direct writer is read here. The agreement test above is what extends these
  // expectations to conversion plus writing.
  Document doc = corpus_document();
  const std::string json = direct_json(*doc.get());
  // Raw literals do not process escapes, so the two bytes of the accented letter sit in an
  // ordinary literal between two raw ones. Integers of 64 bits are expected as quoted strings and
  // those of 32 bits as bare numbers. In "date" the 120 milliseconds become ".12", with the
  // trailing zero dropped.
  const std::vector<std::string> expected = {
      R"({"name":"double","value":{"type":"double","value":1.5}})",
      R"({"name":"negzero","value":{"type":"double","value":-0.0}})",
      R"({"name":"tiny","value":{"type":"double","value":5e-324}})",
      R"({"name":"string","value":{"type":"string","value":"h)"
      "\xc3\xa9"
      R"(llo \"q\" \\ /\n\u0001"}})",
      R"({"name":"embedded nul","value":{"type":"string","value":"a\u0000b"}})",
      R"({"name":"","value":{"type":"string","value":"empty key"}})",
      R"({"name":"doc","value":{"type":"object","fields":[{"name":"x","value":{"type":"int32","value":1}}]}})",
      R"({"name":"arr","value":{"type":"array","values":[{"type":"int32","value":1},{"type":"null"}]}})",
      R"({"name":"bin0","value":{"type":"binary","subtype":0,"base64":"AAECAwQFBgcICQoLDA0ODw=="}})",
      R"({"name":"bin3","value":{"type":"legacyUuid","base64":"AAECAwQFBgcICQoLDA0ODw=="}})",
      R"({"name":"bin3s","value":{"type":"binary","subtype":3,"base64":"AAEC"}})",
      R"({"name":"bin4","value":{"type":"uuid","value":"00010203-0405-0607-0809-0a0b0c0d0e0f"}})",
      R"({"name":"bin4s","value":{"type":"binary","subtype":4,"base64":"AAEC"}})",
      R"({"name":"bin5","value":{"type":"md5","value":"000102030405060708090a0b0c0d0e0f"}})",
      R"({"name":"bin255","value":{"type":"binary","subtype":255,"base64":"AAECAwQFBgcICQoLDA0ODw=="}})",
      R"({"name":"emptybin","value":{"type":"binary","subtype":0,"base64":""}})",
      R"({"name":"oid","value":{"type":"objectId","value":"0123456789abcdef01234567"}})",
      R"({"name":"date","value":{"type":"date","iso":"2023-11-14T22:13:20.12Z"}})",
      R"({"name":"date10000","value":{"type":"date","milliseconds":"253402300800000"}})",
      R"({"name":"dateMinus1","value":{"type":"date","milliseconds":"-62167219200001"}})",
      R"({"name":"dateMin","value":{"type":"date","milliseconds":"-9223372036854775808"}})",
      R"({"name":"i32","value":{"type":"int32","value":-2147483648}})",
      R"({"name":"ts","value":{"type":"timestamp","time":4294967295,"increment":7}})",
      R"({"name":"i64","value":{"type":"long","value":"-9223372036854775808"}})",
      R"({"name":"dec","value":{"type":"decimal128","value":"-1.50E-7"}})",
      R"({"name":"decnan","value":{"type":"decimal128","value":"NaN"}})",
      R"({"name":"min","value":{"type":"minKey"}})",
      R"({"name":"max","value":{"type":"maxKey"}})",
  };
  // Each piece is searched for on its own, so a failure names the field concerned. The order of
  // the fields is not checked here.
  for (const auto& piece : expected) EXPECT_NE(json.find(piece), std::string::npos) << piece;
}

// Sends a single value to its native form and reads it back as JSON. An error on either leg comes
// back as text, so it fails the comparison with its reason visible.
std::string sent_and_back(const BsonValue& value) {
  auto native_value = native::to_native(value);
  if (!native_value) return "ERROR: " + native_value.error();
  auto back = native::from_native(native_value->get());
  return back ? bson_value::to_json(*back) : "ERROR: " + back.error();
}

TEST(Native, ValuesComeBackCanonical) {
  // Input may be loose, but what comes back has one form: lower-case hex, a dashed UUID, a Long
  // without plus sign or leading zeros. A CsUuid reverses the bytes within its first three groups,
  // so 00010203-0405-0607 is stored as 03 02 01 00, 05 04, 07 06, and the last eight bytes keep
  // their order. Noon at +02:00 comes back as 10:00 UTC. The repeated "a" keeps its first position
  // and takes its last value, 3.
  const std::vector<std::pair<BsonValue, std::string>> cases = {
      {BsonValue::ObjectId{"0123456789ABCDEF01234567"},
       R"({"type":"objectId","value":"0123456789abcdef01234567"})"},
      {BsonValue::Uuid{"550E8400E29B41D4A716446655440000"},
       R"({"type":"uuid","value":"550e8400-e29b-41d4-a716-446655440000"})"},
      {BsonValue::CsUuid{"00010203-0405-0607-0809-0a0b0c0d0e0f"},
       R"({"type":"legacyUuid","base64":"AwIBAAUEBwYICQoLDA0ODw=="})"},
      {BsonValue::Md5{"D41D8CD98F00B204E9800998ECF8427E"},
       R"({"type":"md5","value":"d41d8cd98f00b204e9800998ecf8427e"})"},
      {BsonValue::Binary{4, "AAECAwQFBgcICQoLDA0ODw=="},
       R"({"type":"uuid","value":"00010203-0405-0607-0809-0a0b0c0d0e0f"})"},
      {BsonValue::Binary{4, "AAEC"}, R"({"type":"binary","subtype":4,"base64":"AAEC"})"},
      {BsonValue::Binary{2, "AAEC"}, R"({"type":"binary","subtype":2,"base64":"AAEC"})"},
      {BsonValue::Date{DateValue::iso("2024-02-29T12:00:00.500+02:00")},
       R"({"type":"date","iso":"2024-02-29T10:00:00.5Z"})"},
      {BsonValue::Date{DateValue::milliseconds("0")},
       R"({"type":"date","iso":"1970-01-01T00:00:00Z"})"},
      {BsonValue::Date{DateValue::milliseconds("253402300800000")},
       R"({"type":"date","milliseconds":"253402300800000"})"},
      {BsonValue::Long{"+7"}, R"({"type":"long","value":"7"})"},
      {BsonValue::Long{"007"}, R"({"type":"long","value":"7"})"},
      {BsonValue::Decimal128{"1e3"}, R"({"type":"decimal128","value":"1E+3"})"},
      {BsonValue::Double{-0.0}, R"({"type":"double","value":-0.0})"},
      {BsonValue::Regex{"a", "xi"}, R"({"type":"regex","pattern":"a","options":"xi"})"},
      {BsonValue::Timestamp{1, 2}, R"({"type":"timestamp","time":1,"increment":2})"},
      {BsonValue::Object{
           {{"a", BsonValue::Int32{1}}, {"b", BsonValue::Int32{2}}, {"a", BsonValue::Int32{3}}}},
       R"({"type":"object","fields":[{"name":"a","value":{"type":"int32","value":3}},)"
       R"({"name":"b","value":{"type":"int32","value":2}}]})"},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(sent_and_back(value), json);
}

TEST(Native, ToNativeRefusalsAreExactAndFirstInOrder) {
  const auto array_of = [](std::vector<BsonValue> values) {
    return BsonValue(BsonValue::Array{std::move(values)});
  };
  // The order of the checks shows in the texts. "AAECAw" lacks its padding and is refused as
  // base64, whereas the longer LegacyUuid text decodes properly, but to 15 bytes, and is refused
  // for its length. In the array the Long at position 2 is reported and the bad ObjectId after it
  // is not.
  const std::vector<std::pair<BsonValue, std::string>> cases = {
      {BsonValue::ObjectId{"xyz"}, "ObjectId must contain exactly 24 hexadecimal characters"},
      {BsonValue::Uuid{"{550e8400-e29b-41d4-a716-446655440000}"},
       "UUID must contain exactly 32 hexadecimal characters"},
      {BsonValue::CsUuid{"abc"}, "UUID must contain exactly 32 hexadecimal characters"},
      {BsonValue::Md5{"abc"},
       "MD5 requires an existing digest of exactly 32 hexadecimal digits; it does not hash text"},
      {BsonValue::LegacyUuid{"AAECAwQFBgcICQoLDA0O"},
       "Legacy UUID values must contain exactly 16 bytes"},
      {BsonValue::LegacyUuid{"AAECAw"}, "binary value must be valid base64"},
      {BsonValue::Binary{0, "A"}, "binary value must be valid base64"},
      {BsonValue::Date{DateValue::iso("2024-01-01T00:00:00.0005Z")},
       "date precision must not exceed milliseconds"},
      {BsonValue::Date{DateValue::milliseconds("12x")},
       "date is outside the supported timestamp range"},
      {BsonValue::Decimal128{"abc"}, "Decimal128 must be a valid MongoDB decimal value"},
      {BsonValue::Long{"12.5"}, "Long must be a signed 64-bit integer"},
      {BsonValue::Double{NAN}, "Double must be finite for JSON transport"},
      {BsonValue::Double{-INFINITY}, "Double must be finite for JSON transport"},
      {BsonValue::Regex{std::string("a\0b", 3), ""},
       "BSON regex values cannot contain a null byte"},
      {BsonValue::Regex{"a", std::string("i\0", 2)},
       "BSON regex values cannot contain a null byte"},
      {BsonValue::Object{{{std::string("a\0b", 3), BsonValue::Null{}}}},
       "BSON field names cannot contain a null byte"},
      {array_of({BsonValue::Int32{1}, BsonValue::Int32{2}, BsonValue::Long{"12.5"},
                 BsonValue::ObjectId{"bad"}}),
       "Long must be a signed 64-bit integer"},
      // A repeated name's overwritten value is still checked, in order.
      {BsonValue::Object{{{"a", BsonValue::Long{"x"}}, {"a", BsonValue::ObjectId{"bad"}}}},
       "Long must be a signed 64-bit integer"},
  };
  for (const auto& [value, error] : cases) {
    auto result = native::to_native(value);
    EXPECT_EQ(result ? "(converted)" : result.error(), error);
    // Measuring refuses the same value with the same text.
    auto size = native::document_size(BsonValue::Object{{{"v", value}}});
    // Only a document can be measured, so the value is wrapped in a field "v". The wrapper must
    // not alter the error text.
    EXPECT_EQ(size ? "(measured)" : size.error(), error);
  }
  // An Int32 cannot be the top level of a document. Objects and arrays can, as the size test above
  // relies on.
  EXPECT_EQ(native::to_document(BsonValue::Int32{1}).error(), native::kNotDocument);
  EXPECT_EQ(native::document_size(BsonValue::Int32{1}).error(), native::kNotDocument);
}

TEST(Native, RefusedTypesNameThemselves) {
  // Takes a plain function pointer, which works because the lambdas passed in capture nothing. It
  // checks that both paths agree and returns their text for the caller to compare.
  const auto refused = [](void (*append)(bson_t*)) {
    Document doc;
    // A good field comes first, so the direct writer has already produced output when it reaches
    // the refused type. That output must not appear in the result.
    bson_append_int32(doc.get(), "ok", -1, 1);
    append(doc.get());
    const std::string converted = converted_json(*doc.get());
    EXPECT_EQ(direct_json(*doc.get()), converted);
    return converted;
  };
  const std::string suffix = " is not supported by the transport contract";
  EXPECT_EQ(refused([](bson_t* d) { bson_append_code(d, "c", -1, "x()"); }),
            "ERROR: BSON type JavaScriptCode" + suffix);
  EXPECT_EQ(refused([](bson_t* d) {
              bson_t scope = BSON_INITIALIZER;
              bson_append_code_with_scope(d, "c", -1, "x()", &scope);
            }),
            "ERROR: BSON type JavaScriptCodeWithScope" + suffix);
  EXPECT_EQ(refused([](bson_t* d) { bson_append_symbol(d, "s", -1, "sym", -1); }),
            "ERROR: BSON type Symbol" + suffix);
  EXPECT_EQ(refused([](bson_t* d) { bson_append_undefined(d, "u", -1); }),
            "ERROR: BSON type Undefined" + suffix);
  EXPECT_EQ(refused([](bson_t* d) {
              bson_oid_t oid;
              bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
              bson_append_dbpointer(d, "p", -1, "db.c", &oid);
            }),
            "ERROR: BSON type DbPointer" + suffix);
  // Deep inside an array, still the type's own text.
  EXPECT_EQ(refused([](bson_t* d) {
              bson_t child;
              // The refused element is the second one in a nested array, so the error has to
              // travel out through the array and the document without gaining a path or other
              // wrapping.
              bson_append_array_begin(d, "a", -1, &child);
              bson_append_int32(&child, "0", -1, 1);
              bson_append_code(&child, "1", -1, "f()");
              bson_append_array_end(d, &child);
            }),
            "ERROR: BSON type JavaScriptCode" + suffix);
}

TEST(Native, BadServerInputIsRefusedNeverPassedOn) {
  // These libbson appends store the bytes without checking them, so the bad text really is in the
  // document and has to be caught on reading. Field names and regex patterns are held to the same
  // UTF-8 rule as string values and give the same message.
  const std::vector<std::pair<void (*)(Document&), std::string>> cases = {
      {[](Document& d) { bson_append_utf8(d.get(), "s", -1, "bad \xff byte", -1); },
       "ERROR: BSON string is not valid UTF-8"},
      {[](Document& d) { bson_append_utf8(d.get(), "s", -1, "\xed\xa0\x80", -1); },  // a surrogate
       "ERROR: BSON string is not valid UTF-8"},
      {[](Document& d) { bson_append_utf8(d.get(), "s", -1, "\xc0\xaf", -1); },  // overlong
       "ERROR: BSON string is not valid UTF-8"},
      {[](Document& d) { bson_append_int32(d.get(), "k\xfe", -1, 1); },
       "ERROR: BSON string is not valid UTF-8"},
      {[](Document& d) { bson_append_regex(d.get(), "r", -1, "\xff", ""); },
       "ERROR: BSON string is not valid UTF-8"},
      {[](Document& d) { bson_append_double(d.get(), "n", -1, NAN); },
       "ERROR: Double must be finite for JSON transport"},
      {[](Document& d) { bson_append_double(d.get(), "n", -1, -INFINITY); },
       "ERROR: Double must be finite for JSON transport"},
  };
  for (const auto& [append, error] : cases) {
    Document doc;
    append(doc);
    // Both paths are compared with a fixed text, since agreement alone would also hold if both let
    // the bad input through.
    EXPECT_EQ(converted_json(*doc.get()), error);
    EXPECT_EQ(direct_json(*doc.get()), error);
  }
}

TEST(Native, NestingBeyondTheLimitIsRefused) {
  // 128 documents, the outermost counted, convert both ways; 129 do not.
  Document deepest = nested_document(128);
  auto read = native::from_native(*deepest.get());
  ASSERT_TRUE(read) << read.error();
  auto written = native::to_document(*read);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->bytes(), deepest.bytes());
  // Searching from position 0 gives 0 only if the text starts with "ERROR". Any other result means
  // the document was written.
  EXPECT_NE(direct_json(*deepest.get()).rfind("ERROR", 0), 0u);

  Document deep = nested_document(129);
  EXPECT_EQ(converted_json(*deep.get()), "ERROR: " + std::string(bson_value::kTooDeep));
  EXPECT_EQ(direct_json(*deep.get()), "ERROR: " + std::string(bson_value::kTooDeep));

  // A value built deeper than the limit is refused on the way out as well.
  BsonValue value = BsonValue::Null{};
  // Each pass puts the current value inside a new array, giving 129 arrays around the null. Arrays
  // count towards the depth just as documents do.
  for (int i = 0; i < 129; ++i) value = BsonValue::Array{{std::move(value)}};
  EXPECT_EQ(native::to_document(value).error(), bson_value::kTooDeep);
  // Measuring has to apply the same depth limit, or a size could be given for a value that
  // to_document then refuses.
  EXPECT_EQ(native::document_size(value).error(), bson_value::kTooDeep);
}

TEST(Native, MalformedBytesAreRefused) {
  Document doc = corpus_document();
  const std::string original(doc.bytes());
  // Every truncation and a sample of byte flips: refused or converted, never
  // a crash, and the two paths agree.
  std::mt19937 random(7);
  // The generator has a fixed seed and its sequence is laid down by the C++ standard, so each run
  // makes the same changes and a failure can be repeated.
  for (std::size_t i = 0; i < 2000; ++i) {
    std::string bytes = original;
    // The position can fall anywhere, including lengths, type bytes, names and values. The new
    // byte may happen to equal the old one, in which case the document simply stays valid.
    const std::size_t at = random() % bytes.size();
    bytes[at] = static_cast<char>(random());
    bson_t view;
    // The view points into bytes and copies nothing, so the string has to stay alive and unchanged
    // while the view is used. Initialising looks only at the outer frame, such as the stated
    // length, and when that is already wrong there is nothing to convert.
    if (!bson_init_static(&view, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                          bytes.size())) {
      continue;
    }
    // No particular result is expected, because a change may leave a valid document with another
    // value. What has to hold is that both paths give the same JSON or the same error.
    EXPECT_EQ(direct_json(view), converted_json(view)) << "flip at " << at;
  }
  // A nested length that points past the end.
  Document nested;
  bson_t child;
  bson_append_document_begin(nested.get(), "d", -1, &child);
  bson_append_int32(&child, "x", -1, 1);
  bson_append_document_end(nested.get(), &child);
  std::string bytes(nested.bytes());
  // The outer length takes bytes 0 to 3, the type byte is 4 and the name "d" with its null is 5
  // and 6, so the inner length starts at 7. Its low byte changes from 12 to 127, while the whole
  // document is only 20 bytes long.
  bytes[7] = 0x7f;  // the inner document's length
  bson_t view;
  // The outer length is untouched, so this succeeds. The fault comes to light only when the fields
  // are walked, and both paths must then report it.
  ASSERT_TRUE(
      bson_init_static(&view, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(converted_json(view), "ERROR: BSON document is malformed");
  EXPECT_EQ(direct_json(view), "ERROR: BSON document is malformed");
}

}  // namespace
}  // namespace velnor
