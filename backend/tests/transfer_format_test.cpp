// The export files byte for byte: the compact Extended JSON of every BSON
// type (each text also read back by libbson's Extended JSON reader, which
// must rebuild the very same BSON), the JSON, JSON Lines and CSV frames, the
// plain cell texts, the column check, and write failures on a real full
// device (/dev/full).
#include <bson/bson.h>
// bson_t is declared over-aligned; the tables' std::function types over
// bson_t* drop that attribute, which is harmless for a pointer.
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "db/extended_json.hpp"
#include "db/transfer_format.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace tf = transfer_format;

// Owns one bson_t for as long as it lives. The member initialiser allocates before either
// constructor body runs, so a build callback receives a live, empty document to append to. Copying
// is deleted because two owners would destroy the same bson_t twice.
struct Doc {
  bson_t* doc = bson_new();
  Doc() = default;
  explicit Doc(const std::function<void(bson_t*)>& build) { build(doc); }
  ~Doc() { bson_destroy(doc); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
};

// A document from canonical Extended JSON (fixtures only).
std::unique_ptr<Doc> from_json(const std::string& json) {
  // The returned Doc must outlive the raw doc pointers that tests put into document lists, since
  // those lists do not own them.
  auto made = std::make_unique<Doc>();
  bson_error_t error;
  // make_unique has already allocated an empty document here. It is released before the pointer is
  // overwritten, or it would leak.
  bson_destroy(made->doc);
  made->doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(made->doc, nullptr) << json << ": " << error.message;
  // The EXPECT above has recorded the parse failure without stopping the test. An empty document
  // takes the place of the null pointer, because callers dereference doc straight away.
  if (made->doc == nullptr) made->doc = bson_new();
  return made;
}

// libbson's reader must rebuild exactly the BSON the text was written from.
void expect_reads_back(const std::string& text, const bson_t& original) {
  // The ASSERT below leaves only this helper, not the test that called it, so a text that cannot
  // be parsed fails its own case and the caller's loop goes on.
  bson_error_t error;
  bson_t* back = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    static_cast<ssize_t>(text.size()), &error);
  ASSERT_NE(back, nullptr) << text << ": " << error.message;
  // Bytes are compared, not values, so field order and number type count: an int32 1 does not
  // match an int64 1. The length test comes first and short-circuits, which keeps memcmp from
  // reading past the shorter document.
  EXPECT_TRUE(back->len == original.len &&
              std::memcmp(bson_get_data(back), bson_get_data(&original), back->len) == 0)
      << text;
  bson_destroy(back);
}

// Opens the path afresh, so it sees only what has been handed to the system and not what a writer
// still holds in its buffer. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Writes documents through an Output into a real file; the file's bytes, or
// the first error text.
struct Written {
  std::string bytes;
  std::string error;
};

// Goes through the same steps as an export: create, one document() call per entry, then finish().
// The bytes are read back even after an error, so a test can check both the message and what had
// reached the file by then.
Written export_file(tf::Format format, bool typed, std::vector<std::string> columns,
                    const std::vector<const bson_t*>& documents) {
  test::TempDir dir;
  const auto path = dir.path() / ".tmpABC123";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  Written written;
  {
    // The block around this ends the Output's life before the descriptor is closed below, and the
    // file is read only after both. The descriptor stays this function's own to close.
    auto output = tf::Output::create(tf::BufferedWriter(fd), format, typed, std::move(columns));
    if (!output) {
      written.error = output.error();
    } else {
      for (const bson_t* document : documents) {
        // The first refusal ends the loop. Its text is kept, and the test on written.error further
        // down skips finish(), so a later failure cannot overwrite it.
        if (auto status = output->document(*document); !status) {
          written.error = status.error();
          break;
        }
      }
      if (written.error.empty()) {
        // finish() is called on an rvalue: it uses up the Output, which takes no documents
        // afterwards.
        if (auto status = std::move(*output).finish(); !status) written.error = status.error();
      }
    }
  }
  ::close(fd);
  written.bytes = read_file(path);
  return written;
}

// ---------------------------------------------------------------- Extended JSON

struct TypeCase {
  // Only a label for SCOPED_TRACE, so that a failure inside the loop says which row it belongs to.
  const char* name;
  // A std::function and not a plain function pointer, because several rows capture the test's
  // local oid, bytes or decimal by reference.
  std::function<void(bson_t*)> append;  // appends the field "v"
  const char* text;                     // the compact text of the value
};

// The text must be 24 hexadecimal digits: libbson's initialiser reports no error for anything
// else. Both letter cases are read.
bson_oid_t oid_of(const char* hex) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, hex);
  return oid;
}

// Each row is checked as a bare value, then as a whole document, and last by having libbson
// rebuild the BSON from that document. The last step catches an expected text that matches our
// writer but would lose or change the value.
TEST(ExtendedJson, EveryBsonTypeHasItsCompactCanonicalText) {
  const bson_oid_t oid = oid_of("65a1b2c3d4e5f60718293a4b");
  // The rows below use 4, 2 and 0 of these bytes, which gives base64 ending in "==", ending in
  // "=", and empty. The four-byte text also contains both "+" and "/", the characters that differ
  // between base64 alphabets.
  const std::uint8_t bytes[] = {0x00, 0x01, 0xfe, 0xff};
  const std::uint8_t uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x12, 0x34, 0x45, 0x67,
                                 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
  bson_decimal128_t decimal;
  // Decimal128 keeps its trailing zeros and exponent, so this value must come back as -1.50E+3 and
  // not as -1500.
  bson_decimal128_from_string("-1.50E+3", &decimal);
  // Doubles use the shortest digits that read back to the same value: 0.1 + 0.2 needs
  // 0.30000000000000004, while the smallest subnormal is just 5e-324. Whole numbers and negative
  // zero keep ".0". In strings, the control characters below 0x20 are escaped, with short forms
  // for line feed and tab, while "/", 0x7f and non-ASCII characters pass through unchanged.
  const std::vector<TypeCase> cases = {
      {"double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 0.25); },
       R"({"$numberDouble":"0.25"})"},
      {"double whole", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1.0); },
       R"({"$numberDouble":"1.0"})"},
      {"double large", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1e21); },
       R"({"$numberDouble":"1e+21"})"},
      {"double small", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1e-7); },
       R"({"$numberDouble":"1e-7"})"},
      {"double subnormal", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 5e-324); },
       R"({"$numberDouble":"5e-324"})"},
      {"double shortest", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 0.1 + 0.2); },
       R"({"$numberDouble":"0.30000000000000004"})"},
      {"double -0", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -0.0); },
       R"({"$numberDouble":"-0.0"})"},
      {"double NaN",
       [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", std::numeric_limits<double>::quiet_NaN()); },
       R"({"$numberDouble":"NaN"})"},
      {"double inf", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", HUGE_VAL); },
       R"({"$numberDouble":"Infinity"})"},
      {"double -inf", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -HUGE_VAL); },
       R"({"$numberDouble":"-Infinity"})"},
      {"string", [](bson_t* d) { BSON_APPEND_UTF8(d, "v", "a\"b\\c/d\n\t\x01\x1f\x7f é𝄞"); },
       "\"a\\\"b\\\\c/d\\n\\t\\u0001\\u001f\x7f é𝄞\""},
      {"string with NUL", [](bson_t* d) { bson_append_utf8(d, "v", 1, "a\0b", 3); },
       R"("a\u0000b")"},
      {"document",
       [](bson_t* d) {
         // The child writes into the parent's buffer, so nothing may be appended to d until the
         // matching end call. The keys go in as z and then a", which shows that field order is
         // kept, not sorted, and that a quote inside a key is escaped.
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(d, "v", &child);
         BSON_APPEND_INT32(&child, "z", 1);
         BSON_APPEND_UTF8(&child, "a\"", "x");
         bson_append_document_end(d, &child);
       },
       R"({"z":{"$numberInt":"1"},"a\"":"x"})"},
      {"empty document",
       [](bson_t* d) {
         // The end call is needed even with no fields between, because it completes the embedded
         // document within its parent.
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(d, "v", &child);
         bson_append_document_end(d, &child);
       },
       "{}"},
      {"array",
       [](bson_t* d) {
         // BSON arrays are documents whose keys are the indexes, and here the caller supplies them
         // as "0" and "1". The expected text shows only the values.
         bson_t child;
         BSON_APPEND_ARRAY_BEGIN(d, "v", &child);
         BSON_APPEND_INT64(&child, "0", 7);
         BSON_APPEND_NULL(&child, "1");
         bson_append_array_end(d, &child);
       },
       R"([{"$numberLong":"7"},null])"},
      {"binary", [&](bson_t* d) { BSON_APPEND_BINARY(d, "v", BSON_SUBTYPE_BINARY, bytes, 4); },
       R"({"$binary":{"base64":"AAH+/w==","subType":"00"}})"},
      {"binary old",
       [&](bson_t* d) { BSON_APPEND_BINARY(d, "v", BSON_SUBTYPE_BINARY_DEPRECATED, bytes, 2); },
       R"({"$binary":{"base64":"AAE=","subType":"02"}})"},
      {"binary uuid", [&](bson_t* d) { BSON_APPEND_BINARY(d, "v", BSON_SUBTYPE_UUID, uuid, 16); },
       R"({"$binary":{"base64":"EjRWeBI0RWeJq83vASNFZw==","subType":"04"}})"},
      {"binary user", [&](bson_t* d) { BSON_APPEND_BINARY(d, "v", BSON_SUBTYPE_USER, bytes, 0); },
       R"({"$binary":{"base64":"","subType":"80"}})"},
      {"undefined", [](bson_t* d) { BSON_APPEND_UNDEFINED(d, "v"); }, R"({"$undefined":true})"},
      {"objectId", [&](bson_t* d) { BSON_APPEND_OID(d, "v", &oid); },
       R"({"$oid":"65a1b2c3d4e5f60718293a4b"})"},
      {"boolean", [](bson_t* d) { BSON_APPEND_BOOL(d, "v", false); }, "false"},
      {"date", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 1704164645120); },
       R"({"$date":{"$numberLong":"1704164645120"}})"},
      {"date negative", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", -1); },
       R"({"$date":{"$numberLong":"-1"}})"},
      {"null", [](bson_t* d) { BSON_APPEND_NULL(d, "v"); }, "null"},
      {"regex, options sorted", [](bson_t* d) { BSON_APPEND_REGEX(d, "v", "^a\"b", "xim"); },
       R"({"$regularExpression":{"pattern":"^a\"b","options":"imx"}})"},
      {"dbPointer", [&](bson_t* d) { BSON_APPEND_DBPOINTER(d, "v", "db.coll", &oid); },
       R"({"$dbPointer":{"$ref":"db.coll","$id":{"$oid":"65a1b2c3d4e5f60718293a4b"}}})"},
      {"code", [](bson_t* d) { BSON_APPEND_CODE(d, "v", "function() { return \"x\"; }"); },
       R"({"$code":"function() { return \"x\"; }"})"},
      {"symbol", [](bson_t* d) { BSON_APPEND_SYMBOL(d, "v", "sym"); }, R"({"$symbol":"sym"})"},
      {"code with scope",
       [](bson_t* d) {
         // BCON_NEW returns a document that this lambda owns. Appending copies it into d, so it
         // can be destroyed at once.
         bson_t* scope = BCON_NEW("x", BCON_INT32(1));
         BSON_APPEND_CODE_WITH_SCOPE(d, "v", "x + 1", scope);
         bson_destroy(scope);
       },
       R"({"$code":"x + 1","$scope":{"x":{"$numberInt":"1"}}})"},
      {"int32", [](bson_t* d) { BSON_APPEND_INT32(d, "v", -2147483647 - 1); },
       R"({"$numberInt":"-2147483648"})"},
      {"timestamp", [](bson_t* d) { BSON_APPEND_TIMESTAMP(d, "v", 4294967295u, 7); },
       R"({"$timestamp":{"t":4294967295,"i":7}})"},
      {"int64",
       [](bson_t* d) { BSON_APPEND_INT64(d, "v", std::numeric_limits<std::int64_t>::min()); },
       R"({"$numberLong":"-9223372036854775808"})"},
      {"decimal128", [&](bson_t* d) { BSON_APPEND_DECIMAL128(d, "v", &decimal); },
       R"({"$numberDecimal":"-1.50E+3"})"},
      {"maxKey", [](bson_t* d) { BSON_APPEND_MAXKEY(d, "v"); }, R"({"$maxKey":1})"},
      {"minKey", [](bson_t* d) { BSON_APPEND_MINKEY(d, "v"); }, R"({"$minKey":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(c.append);
    bson_iter_t it;
    // The iterator points into doc's buffer, so doc must stay alive and unchanged while value_text
    // reads it. This is an ASSERT because an iterator that found no field has no value to print.
    ASSERT_TRUE(bson_iter_init_find(&it, doc.doc, "v"));
    EXPECT_EQ(extended_json::value_text(it), c.text);
    const std::string whole = extended_json::document_text(*doc.doc);
    EXPECT_EQ(whole, std::string(R"({"v":)") + c.text + "}");
    // The whole document is read back and not c.text, since a bare value such as false or null is
    // not a document.
    expect_reads_back(whole, *doc.doc);
  }
}

TEST(ExtendedJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The length of 8 is passed explicitly and must match the literal. Replacement goes byte by
  // byte: 0xff gives one character, the lone 0xc3 one more while the "(" after it survives, and
  // the encoded surrogate ED A0 80 gives three. There is no read-back here, because the text no
  // longer stands for the original bytes.
  Doc doc([](bson_t* d) { bson_append_utf8(d, "v", 1, "a\xff\xc3(b\xed\xa0\x80", 8); });
  EXPECT_EQ(extended_json::document_text(*doc.doc),
            "{\"v\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

// ---------------------------------------------------------------- frames

TEST(TransferFormat, FramesOfZeroOneAndTwoDocuments) {
  // The two documents differ on purpose: the first has no "s", so its CSV record ends in an empty
  // cell ("5,"), and the second has no _id and holds a comma, which forces quotes.
  auto first = from_json(R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"n":{"$numberInt":"5"}})");
  auto second = from_json(R"({"s":"x,y","n":{"$numberDouble":"2.5"}})");
  const std::string line1 = R"({"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"n":{"$numberInt":"5"}})";
  const std::string line2 = R"({"s":"x,y","n":{"$numberDouble":"2.5"}})";
  const std::vector<std::string> columns = {"n", "s"};
  struct Case {
    tf::Format format;
    bool typed;
    std::size_t count;
    std::string bytes;
  };
  // In JSON the separator ",LF" stands between documents and the closing is "LF]LF", so an empty
  // export still has a blank line between its brackets. JSON Lines has no frame and may be empty.
  // CSV writes its header even without documents. A typed cell holds compact Extended JSON with
  // its quotes doubled, so a typed string is first quoted as JSON and then again as CSV.
  const std::vector<Case> cases = {
      {tf::Format::Json, false, 0, "[\n\n]\n"},
      {tf::Format::Json, false, 1, "[\n" + line1 + "\n]\n"},
      {tf::Format::Json, false, 2, "[\n" + line1 + ",\n" + line2 + "\n]\n"},
      {tf::Format::JsonLines, false, 0, ""},
      {tf::Format::JsonLines, false, 1, line1 + "\n"},
      {tf::Format::JsonLines, false, 2, line1 + "\n" + line2 + "\n"},
      {tf::Format::Csv, false, 0, "n,s\n"},
      {tf::Format::Csv, false, 1, "n,s\n5,\n"},
      {tf::Format::Csv, false, 2, "n,s\n5,\n2.5,\"x,y\"\n"},
      {tf::Format::Csv, true, 2,
       "n,s\n\"{\"\"$numberInt\"\":\"\"5\"\"}\",\n"
       "\"{\"\"$numberDouble\"\":\"\"2.5\"\"}\",\"\"\"x,y\"\"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " typed " + std::to_string(c.typed) +
                 " count " + std::to_string(c.count));
    std::vector<const bson_t*> documents = {first->doc, second->doc};
    // Cuts the list down to the first count entries. A count above 2 would add null pointers,
    // which export_file dereferences.
    documents.resize(c.count);
    const Written written = export_file(c.format, c.typed, columns, documents);
    EXPECT_EQ(written.error, "");
    EXPECT_EQ(written.bytes, c.bytes);
  }
  // Spells the empty JSON export as five explicit byte values, and shows that JSON needs no
  // columns.
  EXPECT_EQ(export_file(tf::Format::Json, false, {}, {}).bytes,
            std::string("\x5B\x0A\x0A\x5D\x0A"));
}

TEST(TransferFormat, CsvCellsTakeColumnsLiterallyAndQuoteOnlyWhatNeedsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    bool typed;
    const char* document;
    const char* record;
  };
  // An empty cell is written bare among several (",,") but as "" when it is the record's only one,
  // where a bare cell would leave a blank line. A missing field and an empty string look the same
  // in plain mode. Column names match whole field names, so "a.b" does not reach into
  // {"a":{"b":...}}.
  const std::vector<Case> cases = {
      {"typed string keeps its JSON quotes", {"s"}, true, R"({"s":"abc"})", "\"\"\"abc\"\"\"\n"},
      {"plain string is itself", {"s"}, false, R"({"s":"abc"})", "abc\n"},
      {"a dotted column is not a path", {"a.b"}, false, R"({"a":{"b":"inner"}})", "\"\"\n"},
      {"a field named with a dot fills it",
       {"a.b"},
       false,
       R"({"a":{"b":"x"},"a.b":"lit"})",
       "lit\n"},
      {"a lone missing column", {"x"}, false, R"({"y":"1"})", "\"\"\n"},
      {"a lone empty string", {"x"}, false, R"({"x":""})", "\"\"\n"},
      {"empty cells among several", {"a", "b", "c"}, false, R"({"b":""})", ",,\n"},
      {"line feed, comma, quote, CR",
       {"a", "b", "c", "d"},
       false,
       R"({"a":"1\n2","b":"1,2","c":"say \"hi\"","d":"x\ry"})",
       "\"1\n2\",\"1,2\",\"say \"\"hi\"\"\",\"x\ry\"\n"},
      {"spaces and semicolons are not quoted", {"a"}, false, R"({"a":"  ;\t "})", "  ;\t \n"},
      {"field order follows the columns", {"b", "a"}, false, R"({"a":"1","b":"2"})", "2,1\n"},
      {"typed nested document", {"d"}, true, R"({"d":{"k":[true]}})", "\"{\"\"k\"\":[true]}\"\n"},
      {"plain nested document",
       {"d"},
       false,
       R"({"d":{"k":{"$numberInt":"1"}}})",
       "\"{\"\"k\"\":{\"\"$numberInt\"\":\"\"1\"\"}}\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a variable for the whole iteration, because the list passed to export_file carries
    // only the raw pointer.
    auto doc = from_json(c.document);
    const Written written = export_file(tf::Format::Csv, c.typed, c.columns, {doc->doc});
    ASSERT_EQ(written.error, "");
    // The first line feed ends the header, as no column name in this table contains one. The rest
    // is compared whole and not up to the next line feed, since a quoted cell may hold line feeds
    // of its own.
    const std::size_t header_end = written.bytes.find('\n') + 1;
    EXPECT_EQ(written.bytes.substr(header_end), c.record);
  }
  // The header is quoted by the same rule as any cell.
  EXPECT_EQ(export_file(tf::Format::Csv, false, {"a,b", "q\"", "plain"}, {}).bytes,
            "\"a,b\",\"q\"\"\",plain\n");
}

// Dates from year 0000 through 9999 become ISO text, with trailing zeros of the milliseconds
// dropped: 120 ms gives ".12", 500 ms ".5" and 0 ms no fraction. Just outside that span, at
// 253402300800000 and at -62167219200001, the cell falls back to Extended JSON.
TEST(TransferFormat, PlainTextOfEachValue) {
  struct Case {
    const char* name;
    std::function<void(bson_t*)> append;
    std::string text;
  };
  // Plain doubles are spelled out without an exponent, by padding the shortest digits with zeros:
  // -2.5e22 is "-25" and 21 zeros, and 5e-324 is "0.", 323 zeros and "5". The digits are not the
  // exact binary value, so 1e23 gives a 1 and 23 zeros although no double equals it exactly. Types
  // without a plain form, such as timestamp, regex, minKey and symbol, fall back to compact
  // Extended JSON.
  const std::vector<Case> cases = {
      {"0.25", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 0.25); }, "0.25"},
      {"1.0", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1.0); }, "1"},
      {"1e21", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1e21); }, "1" + std::string(21, '0')},
      {"1e23", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1e23); }, "1" + std::string(23, '0')},
      {"-2.5e22", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -2.5e22); },
       "-25" + std::string(21, '0')},
      {"123.456", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 123.456); }, "123.456"},
      {"1e-7", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1e-7); }, "0.0000001"},
      {"-1.5e-5", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -1.5e-5); }, "-0.000015"},
      {"5e-324", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 5e-324); },
       "0." + std::string(323, '0') + "5"},
      {"0.1 + 0.2", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 0.1 + 0.2); },
       "0.30000000000000004"},
      {"-0", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -0.0); }, "-0"},
      {"+0", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 0.0); }, "0"},
      {"NaN",
       [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", std::numeric_limits<double>::quiet_NaN()); },
       "NaN"},
      {"inf", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", HUGE_VAL); }, "inf"},
      {"-inf", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -HUGE_VAL); }, "-inf"},
      {"string", [](bson_t* d) { BSON_APPEND_UTF8(d, "v", "a \"b\""); }, "a \"b\""},
      {"boolean", [](bson_t* d) { BSON_APPEND_BOOL(d, "v", true); }, "true"},
      {"int32", [](bson_t* d) { BSON_APPEND_INT32(d, "v", -42); }, "-42"},
      {"int64", [](bson_t* d) { BSON_APPEND_INT64(d, "v", 9007199254740993); }, "9007199254740993"},
      {"objectId",
       [](bson_t* d) {
         // The ObjectId holds bytes and not text, so the upper-case digits given here come out in
         // lower case.
         const bson_oid_t oid = oid_of("65A1B2C3D4E5F60718293A4B");
         BSON_APPEND_OID(d, "v", &oid);
       },
       "65a1b2c3d4e5f60718293a4b"},
      {"date .120 trimmed", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 1704164645120); },
       "2024-01-02T03:04:05.12Z"},
      {"date whole second", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 1704164645000); },
       "2024-01-02T03:04:05Z"},
      {"date .500", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 500); },
       "1970-01-01T00:00:00.5Z"},
      {"year 0000", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", -62167219200000); },
       "0000-01-01T00:00:00Z"},
      {"year 10000", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 253402300800000); },
       R"({"$date":{"$numberLong":"253402300800000"}})"},
      {"year -1", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", -62167219200001); },
       R"({"$date":{"$numberLong":"-62167219200001"}})"},
      {"decimal128",
       [](bson_t* d) {
         // The append copies the value, so this local may end with the lambda. The trailing zero
         // of 0.0010 has to survive.
         bson_decimal128_t value;
         bson_decimal128_from_string("0.0010", &value);
         BSON_APPEND_DECIMAL128(d, "v", &value);
       },
       "0.0010"},
      {"null", [](bson_t* d) { BSON_APPEND_NULL(d, "v"); }, "null"},
      {"timestamp", [](bson_t* d) { BSON_APPEND_TIMESTAMP(d, "v", 1, 2); },
       R"({"$timestamp":{"t":1,"i":2}})"},
      {"regex", [](bson_t* d) { BSON_APPEND_REGEX(d, "v", "a", "i"); },
       R"({"$regularExpression":{"pattern":"a","options":"i"}})"},
      {"minKey", [](bson_t* d) { BSON_APPEND_MINKEY(d, "v"); }, R"({"$minKey":1})"},
      {"undefined", [](bson_t* d) { BSON_APPEND_UNDEFINED(d, "v"); }, R"({"$undefined":true})"},
      {"symbol", [](bson_t* d) { BSON_APPEND_SYMBOL(d, "v", "s"); }, R"({"$symbol":"s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(c.append);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc.doc, "v"));
    // This is the cell's text before any CSV quoting: the string a "b" comes back with its quotes
    // single and nothing around it.
    EXPECT_EQ(tf::plain_csv_value(it), c.text);
  }
}

// ---------------------------------------------------------------- columns

TEST(TransferFormat, ColumnCheckRefusesBeforeAnythingIsWritten) {
  // The names c0 to c999 all differ, so the thousand pass. The extra name differs from them too,
  // which leaves the count as the only reason to refuse 1001.
  std::vector<std::string> thousand;
  for (int i = 0; i < 1000; ++i) thousand.push_back("c" + std::to_string(i));
  auto thousand_and_one = thousand;
  thousand_and_one.push_back("extra");
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    bool valid;
  };
  // Lengths are counted in bytes, with 1024 accepted and 1025 refused. Repeats are found by exact
  // comparison, so "a", "A" and "a.b" may stand together. The NUL row gives its length of 3,
  // because a string built from the bare literal would end at "a".
  const std::vector<Case> cases = {
      {"one", {"a"}, true},
      {"a thousand", thousand, true},
      {"1024 bytes", {std::string(1024, 'x')}, true},
      {"dots and case are literal", {"a.b", "a", "A"}, true},
      {"none", {}, false},
      {"1001", thousand_and_one, false},
      {"empty name", {"a", ""}, false},
      {"NUL", {std::string("a\0b", 3)}, false},
      {"1025 bytes", {std::string(1025, 'x')}, false},
      {"repeat", {"a", "b", "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = tf::validate_columns(c.columns);
    EXPECT_EQ(checked.ok(), c.valid);
    // Accepted lists stop here; only a refusal has an error text to compare.
    if (c.valid) continue;
    EXPECT_EQ(checked.error(),
              "CSV and Excel require 1–1000 unique, nonempty top-level column names (up to 1024 "
              "bytes each).");
    // The literal above pins the wording and this line ties the constant to it, so changing the
    // constant alone fails the test.
    EXPECT_EQ(checked.error(), std::string(tf::kInvalidColumns));
    // No documents are passed, so the refusal cannot come from one. The empty file shows that the
    // columns are checked before a CSV header or the start of a workbook goes out.
    for (const auto format : {tf::Format::Csv, tf::Format::Xlsx}) {
      const Written written = export_file(format, false, c.columns, {});
      EXPECT_EQ(written.error, checked.error());
      EXPECT_EQ(written.bytes, "");
    }
  }
  // The dash is U+2013, not a hyphen.
  EXPECT_NE(std::string(tf::kInvalidColumns)
                .find("1\xE2\x80\x93"
                      "1000"),
            std::string::npos);
}

// ---------------------------------------------------------------- failures

// An output over /dev/full: every write into the buffer succeeds until the
// buffer is handed to the device, which refuses with ENOSPC.
struct FullDevice {
  // If the open fails, fd is negative. run_on_full tests for that and reports it as its own text,
  // so a system without the device is not mistaken for a wrong message.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ~FullDevice() { ::close(fd); }
};

// Returns the text of the first stage that fails, which may be create (CSV writes its header
// there), a document, or finish. An empty result means that nothing failed, which the tests below
// do not accept.
std::string run_on_full(tf::Format format, std::vector<std::string> columns,
                        const std::vector<const bson_t*>& documents) {
  // Declared before the output, so it is destroyed after it and the descriptor stays open for the
  // output's whole life.
  FullDevice device;
  if (device.fd < 0) return "cannot open /dev/full";
  auto output = tf::Output::create(tf::BufferedWriter(device.fd), format, false, columns);
  if (!output) return output.error();
  for (const bson_t* document : documents) {
    if (auto status = output->document(*document); !status) return status.error();
  }
  if (auto status = std::move(*output).finish(); !status) return status.error();
  return "";
}

TEST(TransferFormat, AFullDeviceGivesEachWriteAndFlushText) {
  auto small = from_json(R"({"a":"x"})");
  // Larger than the 8 KiB buffer: the device is reached while writing it.
  auto large = from_json(R"({"a":")" + std::string(9000, 'x') + R"("})");
  // "[" LF and this document leave exactly two bytes of the buffer free, so
  // the closing LF "]" LF is what reaches the device.
  auto fills = from_json(R"({"a":")" + std::string(8190 - 2 - 8, 'x') + R"("})");
  // Checks the arithmetic above: the document is 8 bytes of syntax around 8180 x's, so 8188, and
  // with "[" LF that makes 8190 of the 8192 bytes. If the text form changed by a single byte, the
  // "finish" case below might test something else without notice.
  ASSERT_EQ(extended_json::document_text(*fills->doc).size() + 2, 8190u);

  // The small export is 14 bytes in all, so document() and the closing bracket fit the buffer and
  // the final flush is the first to meet the device. The three JSON cases thus fail at three
  // different steps, each with its own text.
  EXPECT_EQ(run_on_full(tf::Format::Json, {}, {small->doc}), "Could not flush the output file.");
  EXPECT_EQ(run_on_full(tf::Format::Json, {}, {large->doc}), "Could not write the output file.");
  EXPECT_EQ(run_on_full(tf::Format::Json, {}, {fills->doc}), "Could not finish the output file.");
  // JSON Lines has no closing text to write, so only the flush and write messages are tested for
  // it.
  EXPECT_EQ(run_on_full(tf::Format::JsonLines, {}, {small->doc}),
            "Could not flush the output file.");
  EXPECT_EQ(run_on_full(tf::Format::JsonLines, {}, {large->doc}),
            "Could not write the output file.");
  // Every CSV record is flushed as it is written, the header first.
  EXPECT_EQ(run_on_full(tf::Format::Csv, {"a"}, {}), "Could not flush CSV record.");
  // Nine names of 1000 bytes with their separators come to 9009, more than the buffer holds, so
  // the header fails while being written and not at its flush. Each name stays within the
  // 1024-byte limit and all differ, so the column check lets them through to the writer.
  std::vector<std::string> wide;
  for (char c = 'a'; c < 'j'; ++c) wide.push_back(std::string(1000, c));
  EXPECT_EQ(run_on_full(tf::Format::Csv, wide, {}), "Could not write CSV record.");

  // csv_row is called directly here, without the column check in create, which would refuse the
  // 8200-byte cell used below.
  FullDevice device;
  tf::BufferedWriter writer(device.fd);
  EXPECT_EQ(tf::csv_row(writer, {"a", "b"}).error(), "Could not flush CSV record.");
  // A second writer on the same descriptor starts with an empty buffer, so this result does not
  // depend on what the first one kept after its failed flush.
  tf::BufferedWriter fresh(device.fd);
  EXPECT_EQ(tf::csv_row(fresh, {std::string(8200, 'x')}).error(), "Could not write CSV record.");
}

TEST(TransferFormat, EachCsvRecordReachesTheFileBeforeTheCallReturns) {
  test::TempDir dir;
  const auto path = dir.path() / "out.csv";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Creating the output already writes and flushes the header, so the first check below finds it
  // before a document has been given.
  auto output = tf::Output::create(tf::BufferedWriter(fd), tf::Format::Csv, false, {"a"});
  ASSERT_TRUE(output.ok());
  EXPECT_EQ(read_file(path), "a\n");
  auto doc = from_json(R"({"a":{"$numberLong":"12"}})");
  ASSERT_TRUE(output->document(*doc->doc).ok());
  // The output is still open and unfinished at this point, so the record can be in the file only
  // if document() itself flushed it.
  EXPECT_EQ(read_file(path), "a\n12\n");
  // finish() only has to succeed here, as the contents were checked above.
  ASSERT_TRUE(std::move(*output).finish().ok());
  ::close(fd);
}

}  // namespace
}  // namespace velnor
