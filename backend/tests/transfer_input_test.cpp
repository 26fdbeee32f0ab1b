// The import reader byte by byte: framing of the three formats, the byte
// order mark, constructors, integers, depth, record and field limits, and a
// stop from another thread in the middle of a huge record.
#include "db/transfer_input.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/extended_json.hpp"
#include "db/import_constructors.hpp"
#include "test_support.hpp"
#include "transfer_fixture.hpp"

namespace velnor {
namespace {

using import_constructors::LegacyRepresentation;
using transfer_format::Format;
namespace tf = transfer_format;

// Documents read before a failure stay next to the error, so a case can expect both: "[{} {}]"
// gives one "{}" and then kExpectedComma.
struct Read {
  std::vector<std::string> documents;  // compact canonical Extended JSON
  std::string error;                   // empty when the input ended well
};

// Writes the bytes to a file in a temporary folder, opens it as the given format and pulls
// documents until the end or the first error. A failure of open and a failure of a later read land
// in the same field, so a case does not say which of the two steps refused the input.
Read read_all(std::string_view bytes, Format format, bool typed = false,
              LegacyRepresentation representation = LegacyRepresentation::CSharp,
              const std::atomic<bool>* stop = nullptr) {
  test::TempDir dir;
  const auto path = dir.path() / "input";
  test::write_bytes(path, bytes);
  Read out;
  auto input = tf::Input::open(path.string(), format, typed, representation, stop);
  if (!input) {
    out.error = input.error();
    return out;
  }
  for (;;) {
    // The result has two layers: the outer one says whether the read worked, the inner pointer is
    // null at the end of the input. The failure has to be tested first, because a failed result
    // holds no pointer to look at.
    auto next = input->next_document();
    if (!next) {
      out.error = next.error();
      return out;
    }
    if (!*next) return out;
    // Comparing rendered text makes key order and number types count: a plain 1 comes back as
    // {"$numberInt":"1"}, so a value read as a Long instead would not match.
    out.documents.push_back(extended_json::document_text(*(*next)->get()));
  }
}

TEST(TransferInput, JsonFraming) {
  struct Case {
    const char* name;
    Format format;
    std::string bytes;
    std::vector<std::string> documents;
    std::string_view error;
  };
  // Each row lists what was read before the error, not just the error. For "[{\"a\":1},]" the
  // first document is delivered, and only then does the reader find a bracket where the comma
  // promised a document, hence kNotDocument.
  const Case cases[] = {
      {"lines: blank lines, CR LF, two on a line, one over three lines",
       Format::JsonLines,
       "\n\r\n{\"a\":1}\r\n\r\n{\"b\":2} {\"c\":3}\n{\n\"d\":\n4}\n",
       {R"({"a":{"$numberInt":"1"}})", R"({"b":{"$numberInt":"2"}})", R"({"c":{"$numberInt":"3"}})",
        R"({"d":{"$numberInt":"4"}})"},
       ""},
      {"lines: empty", Format::JsonLines, "", {}, ""},
      {"lines: white space only", Format::JsonLines, " \t\f\r\n", {}, ""},
      {"lines: not a document", Format::JsonLines, "[1]", {}, tf::kNotDocument},
      {"lines: ends inside", Format::JsonLines, "{\"a\": [1, 2", {}, tf::kUnexpectedEnd},
      {"lines: brackets inside strings",
       Format::JsonLines,
       R"({"a": "}]\"{", "b": 'x}'})",
       {},
       tf::kInvalidJson},
      {"lines: brackets inside double quotes",
       Format::JsonLines,
       R"({"a": "}]\"{"})",
       {R"({"a":"}]\"{"})"},
       ""},
      {"array: empty with white space", Format::Json, " [ \n\t ] \n", {}, ""},
      {"array: two",
       Format::Json,
       "[{\"a\":1},\n{\"b\":2}]",
       {R"({"a":{"$numberInt":"1"}})", R"({"b":{"$numberInt":"2"}})"},
       ""},
      {"array: trailing comma",
       Format::Json,
       "[{\"a\":1},]",
       {R"({"a":{"$numberInt":"1"}})"},
       tf::kNotDocument},
      {"array: comma then the end",
       Format::Json,
       "[{\"a\":1},",
       {R"({"a":{"$numberInt":"1"}})"},
       tf::kNotDocument},
      {"array: followed by a letter", Format::Json, "[] x", {}, tf::kAfterArray},
      {"array: no comma", Format::Json, "[{} {}]", {"{}"}, tf::kExpectedComma},
      {"array: never closed", Format::Json, "[{}", {"{}"}, tf::kExpectedComma},
      {"array: open bracket only", Format::Json, "[", {}, tf::kNotDocument},
      {"array: empty file", Format::Json, "", {}, tf::kNotArray},
      {"array: a document alone", Format::Json, "{}", {}, tf::kNotArray},
      {"array: a number in it", Format::Json, "[1]", {}, tf::kNotDocument},
      {"bom skipped", Format::JsonLines, "\xEF\xBB\xBF{}", {"{}"}, ""},
      {"bom broken", Format::JsonLines, "\xEF\xBB\x41{}", {}, tf::kBadBom},
      {"bom cut short", Format::Json, "\xEF\xBB", {}, tf::kBadBom},
      {"duplicate key", Format::JsonLines, R"({"a": 1, "a": 2})", {}, tf::kInvalidJson},
      {"nested duplicate key",
       Format::JsonLines,
       R"({"a": {"b": 1, "b": 1}})",
       {},
       tf::kInvalidJson},
      {"same key in sibling objects",
       Format::JsonLines,
       R"({"a": {"b": 1}, "c": {"b": 1}})",
       {R"({"a":{"b":{"$numberInt":"1"}},"c":{"b":{"$numberInt":"1"}}})"},
       ""},
      {"largest Long",
       Format::JsonLines,
       R"({"n": 9223372036854775807, "m": -9223372036854775808})",
       {R"({"n":{"$numberLong":"9223372036854775807"},"m":{"$numberLong":"-9223372036854775808"}})"},
       ""},
      {"one past Long",
       Format::JsonLines,
       R"({"n": 9223372036854775808})",
       {},
       tf::kIntegerTooLarge},
      {"one below Long",
       Format::JsonLines,
       R"({"n": -9223372036854775809})",
       {},
       tf::kIntegerTooLarge},
      {"exponent is a Double",
       Format::JsonLines,
       R"({"n": 1e20, "i": 2147483648, "s": "99999999999999999999"})",
       {R"({"n":{"$numberDouble":"1e+20"},"i":{"$numberLong":"2147483648"},"s":"99999999999999999999"})"},
       ""},
      {"relaxed and canonical",
       Format::JsonLines,
       R"({"d": {"$date": "2020-01-02T03:04:05.006Z"}, "l": {"$numberLong": "5"}})",
       {R"({"d":{"$date":{"$numberLong":"1577934245006"}},"l":{"$numberLong":"5"}})"},
       ""},
      {"not Extended JSON",
       Format::JsonLines,
       R"({"o": {"$oid": "zz"}})",
       {},
       tf::kInvalidExtendedJson},
      {"invalid UTF-8",
       Format::JsonLines,
       "{\"a\": \"\xC3\x28\"}",
       {},
       import_constructors::kInvalidUtf8},
  };
  // Both checks are EXPECT, so one failing row does not hide the rows after it, and SCOPED_TRACE
  // puts the row's name into the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_all(c.bytes, c.format);
    EXPECT_EQ(read.documents, c.documents);
    EXPECT_EQ(read.error, c.error);
  }
}

// Constructor calls are tested through the whole reader first, so what the normaliser writes must
// also be accepted by the strict JSON reader behind it. The second part calls the normaliser
// directly with fragments that break off early or are not UTF-8.
TEST(TransferInput, ConstructorsAndLegacyUuids) {
  struct Case {
    const char* line;
    LegacyRepresentation representation;
    std::string expected;  // a document, or the error text
  };
  const std::string oid = "5f1b2c3d4e5f607182930a4b";
  // The same UUID goes through LUUID under all three representations and gives three different
  // payloads, each with subType 03. UUID ignores the setting: under Java it gives subType 04 and
  // the payload that LUUID has under Python. A change of byte order in one representation
  // therefore breaks just its own row.
  const Case cases[] = {
      {R"({"_id": ObjectId("5f1b2c3d4e5f607182930a4b"), "t": ISODate("2020-01-02T03:04:05Z")})",
       LegacyRepresentation::CSharp,
       R"({"_id":{"$oid":"5f1b2c3d4e5f607182930a4b"},"t":{"$date":{"$numberLong":"1577934245000"}}})"},
      {R"({"_id": ObjectId  ('5f1b2c3d4e5f607182930a4b')})", LegacyRepresentation::CSharp,
       R"({"_id":{"$oid":"5f1b2c3d4e5f607182930a4b"}})"},
      {R"({"u": LUUID("00112233-4455-6677-8899-aabbccddeeff")})", LegacyRepresentation::CSharp,
       R"({"u":{"$binary":{"base64":"MyIRAFVEd2aImaq7zN3u/w==","subType":"03"}}})"},
      {R"({"u": luuid("00112233-4455-6677-8899-aabbccddeeff")})", LegacyRepresentation::Java,
       R"({"u":{"$binary":{"base64":"d2ZVRDMiEQD/7t3Mu6qZiA==","subType":"03"}}})"},
      {R"({"u": LUUID("00112233-4455-6677-8899-aabbccddeeff")})", LegacyRepresentation::Python,
       R"({"u":{"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"03"}}})"},
      {R"({"u": UUID("00112233-4455-6677-8899-aabbccddeeff")})", LegacyRepresentation::Java,
       R"({"u":{"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"04"}}})"},
      {R"({"lo": MinKey(), "hi": MaxKey()})", LegacyRepresentation::CSharp,
       R"({"lo":{"$minKey":1},"hi":{"$maxKey":1}})"},
      // Every other constructor's canonical text passes the strict reader.
      {R"({"d": Decimal128("1.5"), "l": Long("5"), "f": Double("2.5"), "t": Timestamp(1, 2),
          "r": RegExp("a", "mi"), "m": MD5("0123456789abcdef0123456789abcdef"),
          "b": BinData(128, "AAEC"), "dm": DateMillis("-5"), "y": Binary("AAEC", 2)})",
       LegacyRepresentation::CSharp,
       R"({"d":{"$numberDecimal":"1.5"},"l":{"$numberLong":"5"},"f":{"$numberDouble":"2.5"},)"
       R"("t":{"$timestamp":{"t":1,"i":2}},"r":{"$regularExpression":{"pattern":"a","options":"im"}},)"
       R"("m":{"$binary":{"base64":"ASNFZ4mrze8BI0VniavN7w==","subType":"05"}},)"
       R"("b":{"$binary":{"base64":"AAEC","subType":"80"}},"dm":{"$date":{"$numberLong":"-5"}},)"
       R"("y":{"$binary":{"base64":"AAEC","subType":"02"}}})"},
      {R"({"s": "ObjectId(\"x\") stays a string"})", LegacyRepresentation::CSharp,
       R"({"s":"ObjectId(\"x\") stays a string"})"},
      {R"({"n": NumberLong(1)})", LegacyRepresentation::CSharp,
       std::string(import_constructors::kUnsupported)},
      {R"({"_id": new ObjectId("5f1b2c3d4e5f607182930a4b")})", LegacyRepresentation::CSharp,
       std::string(tf::kInvalidJson)},
      {R"({"d": ISODate(["2020"])})", LegacyRepresentation::CSharp,
       std::string(import_constructors::kBadArguments)},
      {R"({"d": ISODate("2020-01-01T00:00:00Z")x})", LegacyRepresentation::CSharp,
       std::string(tf::kInvalidJson)},
      {R"({"d": ISODate("2020-01-01T00:00:00Z" })", LegacyRepresentation::CSharp,
       std::string(import_constructors::kUnclosedCall)},
      {R"({"d": ObjectId("zz")})", LegacyRepresentation::CSharp,
       std::string(import_constructors::kBadValue)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One line is a whole JsonLines input here, and the untyped flag has no bearing on it: the
    // constructors are read in JSON records without asking for typed cells.
    auto read = read_all(c.line, Format::JsonLines, false, c.representation);
    // The first character tells which kind of expectation the row holds, so an error text used in
    // this table must not begin with a brace.
    if (c.expected.rfind("{", 0) == 0) {
      EXPECT_EQ(read.error, "");
      // ASSERT, not EXPECT: with no document read, the index on the next line would be out of
      // range.
      ASSERT_EQ(read.documents.size(), 1u);
      EXPECT_EQ(read.documents[0], c.expected);
    } else {
      EXPECT_EQ(read.error, c.expected);
    }
  }
  // The normaliser alone: the call's end and its quotes.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"ObjectId(\"5f1b", import_constructors::kUnclosedString},
      {"ObjectId('5f1b", import_constructors::kUnclosedString},
      {"ObjectId(5", import_constructors::kUnclosedCall},
      {"\"open", import_constructors::kUnclosedString},
      {"\xFF", import_constructors::kInvalidUtf8},
  };
  // The first three fragments differ in what is left open: a string inside a call is reported as
  // the string, while "ObjectId(5" has no open string and is reported as the call.
  for (const auto& [text, error] : refused) {
    auto normalized = import_constructors::normalize(text, LegacyRepresentation::CSharp);
    // The error may only be read from a failed result, so an accepted fragment ends the test here.
    ASSERT_FALSE(normalized) << text;
    EXPECT_EQ(normalized.error(), error);
  }
  EXPECT_EQ(*import_constructors::normalize("", LegacyRepresentation::CSharp), "");
}

TEST(TransferInput, DepthAndRecordSize) {
  // Builds one record whose innermost value sits at the given depth. A depth of 3 gives
  // {"a":[[1]]}: the object and two arrays. The leaf can be replaced so that the same function
  // also builds the expected output.
  auto nested = [](int depth, std::string_view leaf = "1") {
    // The record's own object is level 1.
    std::string text = "{\"a\":";
    // Starts at 1 because the object already uses one level, so a depth of 128 adds 127 brackets.
    // The closing loop must keep the same bounds.
    for (int i = 1; i < depth; ++i) text += "[";
    text += leaf;
    for (int i = 1; i < depth; ++i) text += "]";
    return text + "}";
  };
  // 128 levels are read into a document of 128 levels; 129 are refused.
  const auto deepest = read_all(nested(128), Format::JsonLines);
  ASSERT_EQ(deepest.error, "");
  ASSERT_EQ(deepest.documents.size(), 1u);
  // The expected text has the same 127 arrays, with the leaf in canonical form. The $numberInt
  // wrapper is part of the rendering and not a 129th level of the document.
  EXPECT_EQ(deepest.documents[0], nested(128, R"({"$numberInt":"1"})"));
  EXPECT_EQ(read_all(nested(129), Format::JsonLines).error, tf::kInvalidJson);

  // The fixed part of the record, 8 bytes long. Filling up with kMaxRecordBytes minus 8 letters
  // makes a record of exactly the limit.
  const std::string frame = "{\"a\":\"\"}";
  const std::string at_limit =
      "{\"a\":\"" + std::string(tf::kMaxRecordBytes - frame.size(), 'x') + "\"}";
  // Guards the arithmetic above: if the frame and the text built from it drift apart, the two
  // limit checks would no longer sit on either side of the boundary.
  ASSERT_EQ(at_limit.size(), tf::kMaxRecordBytes);
  // The limit is inclusive: a record of exactly kMaxRecordBytes is read, and one more letter is
  // refused.
  EXPECT_EQ(read_all(at_limit, Format::JsonLines).documents.size(), 1u);
  const std::string over =
      "{\"a\":\"" + std::string(tf::kMaxRecordBytes - frame.size() + 1, 'x') + "\"}";
  EXPECT_EQ(read_all(over, Format::JsonLines).error, tf::kRecordTooLarge);

  // A CSV record counts its line end.
  const std::string header = "a\n";
  // The limit less one letter, plus the line feed, comes to exactly kMaxRecordBytes. The extra "y"
  // below makes it one too many.
  const std::string row = std::string(tf::kMaxRecordBytes - 1, 'y') + "\n";
  // Header and row together exceed the limit, yet the row is read: the size is counted per record
  // and not over the file.
  EXPECT_EQ(read_all(header + row, Format::Csv).documents.size(), 1u);
  EXPECT_EQ(read_all(header + "y" + row, Format::Csv).error, tf::kRecordTooLarge);
}

// Another thread raises the flag while a single next_document call is still collecting its record.
// This holds only if the reader looks at the flag within a record and not just between records.
TEST(TransferInput, StopInsideAHugeRecord) {
  test::TempDir dir;
  const auto path = dir.path() / "huge.jsonl";
  // The text is never closed, so no document can come out of it. At 6 + kMaxRecordBytes - 16 bytes
  // it stays 10 below the limit, so kRecordTooLarge cannot be what ends the read.
  test::write_bytes(path, "{\"a\":\"" + std::string(tf::kMaxRecordBytes - 16, 'x'));
  // Both inputs get a pointer to this flag, so it is declared before them and outlives them.
  std::atomic<bool> stop{false};
  auto input =
      tf::Input::open(path.string(), Format::JsonLines, false, LegacyRepresentation::CSharp, &stop);
  // Checked before the thread exists, because returning from the test with an unjoined thread
  // would terminate the program.
  ASSERT_TRUE(input);
  std::thread stopper([&] {
    // Gives the read time to get under way. The record has to take longer than this to collect, or
    // the stop is not what ends it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    stop = true;
  });
  auto next = input->next_document();
  // Joined before the assertions for the same reason: ASSERT_FALSE may return, and a joinable
  // std::thread must not be destroyed.
  stopper.join();
  ASSERT_FALSE(next);
  // A stop has no error of its own here; it comes out as a failed read.
  EXPECT_EQ(next.error(), tf::kReadFailed);
  // Once stopped, every read fails at once, the mark included.
  auto again =
      tf::Input::open(path.string(), Format::Json, false, LegacyRepresentation::CSharp, &stop);
  // Opening still succeeds with the flag already set; the stop shows at the first read. The file
  // begins with a brace, which as Json would be kNotArray, so kReadFailed shows that the flag wins
  // over the content.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->next_document().error(), tf::kReadFailed);
}

TEST(TransferInput, CsvRecordsAndCells) {
  // The first field is written here and the loop adds 999 more, which gives the columns c0 to c999
  // and a row of the values 0 to 999.
  std::string thousand = "c0", thousand_row = "0";
  for (int i = 1; i < 1000; ++i) {
    thousand += ",c" + std::to_string(i);
    thousand_row += "," + std::to_string(i);
  }
  struct Case {
    const char* name;
    bool typed;
    std::string bytes;
    std::vector<std::string> documents;
    std::string_view error;
  };
  // Untyped cells stay strings, so 5 becomes "5" and an empty cell "". Typed cells are read as
  // JSON once the quoting is undone: \"\"\"x\"\"\" becomes "x" in quotes and then the string x. An
  // empty typed cell leaves its key out, which is why the document of "typed cells" has no "e".
  // The row with 1001 fields also disagrees with its one-column header, but the field limit is
  // what gets reported.
  const Case cases[] = {
      {"header only", false, "a,b\n", {}, ""},
      {"doubled quote inside quotes",
       false,
       "a,b\n1,\"b\"\"c\"\n",
       {R"({"a":"1","b":"b\"c"})"},
       ""},
      {"space before a quote", false, "a,b\n1, \"x\"\n", {}, tf::kMalformedQuoting},
      {"quote inside a field", false, "a\nx\"y\n", {}, tf::kMalformedQuoting},
      {"text after a closing quote", false, "a\n\"x\"y\n", {}, tf::kMalformedQuoting},
      {"unclosed quote", false, "a\n\"x\n", {}, tf::kUnclosedQuote},
      {"line ends CR, LF, CR LF, none",
       false,
       "a\r1\n2\r\n3",
       {R"({"a":"1"})", R"({"a":"2"})", R"({"a":"3"})"},
       ""},
      {"line ends inside quotes are data", false, "a\n\"x\r\ny\"\n", {R"({"a":"x\r\ny"})"}, ""},
      {"blank line, one column", false, "a\n\n", {R"({"a":""})"}, ""},
      {"blank line, two columns", false, "a,b\n\n", {}, tf::kCellCount},
      {"spaces kept", false, "a,b\n x ,y\n", {R"({"a":" x ","b":"y"})"}, ""},
      {"short row", false, "a,b\n1\n", {}, tf::kCellCount},
      {"empty file", false, "", {}, tf::kNoHeader},
      {"bom then header",
       false,
       "\xEF\xBB\xBF"
       "a\n1\n",
       {R"({"a":"1"})"},
       ""},
      {"repeated header", false, "a,a\n1,2\n", {}, transfer_format::kInvalidColumns},
      {"invalid UTF-8 cell", false, "a\n\xFF\n", {}, tf::kBadCsvRecord},
      {"1000 fields", false, thousand + "\n" + thousand_row + "\n", {}, ""},
      {"1001 fields", false, "a\n" + thousand_row + ",x\n", {}, tf::kTooManyFields},
      {"typed cells",
       true,
       "l,i,s,e,_id\n\"{\"\"$numberLong\"\":\"\"5\"\"}\",5,\"\"\"x\"\"\",,ObjectId('"
       "5f1b2c3d4e5f607182930a4b')\n",
       {R"({"l":{"$numberLong":"5"},"i":{"$numberInt":"5"},"s":"x","_id":{"$oid":"5f1b2c3d4e5f607182930a4b"}})"},
       ""},
      {"typed cell not JSON", true, "a\nabc\n", {}, tf::kInvalidJson},
      {"typed cell holding a malformed Decimal128",
       true,
       "a\n\"{\"\"$numberDecimal\"\":\"\"1.23abc\"\"}\"\n",
       {},
       tf::kInvalidExtendedJson},
      {"typed cell holding a wrapper with an extra member",
       true,
       "a\n\"{\"\"$numberLong\"\":\"\"5\"\",\"\"x\"\":1}\"\n",
       {},
       tf::kInvalidExtendedJson},
      {"plain cells are strings", false, "_id,n\n5,{\"\"a\"\":1}\n", {}, tf::kMalformedQuoting},
      {"plain cells are strings, quoted",
       false,
       "_id,n\n5,\"{\"\"a\"\":1}\"\n",
       {R"({"_id":"5","n":"{\"a\":1}"})"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_all(c.bytes, Format::Csv, c.typed);
    // This row's document list is left empty in the table, so only the count is compared. The
    // error check after the branch still applies and must find none.
    if (std::string(c.name) == "1000 fields") {
      EXPECT_EQ(read.documents.size(), 1u);
    } else {
      EXPECT_EQ(read.documents, c.documents);
    }
    EXPECT_EQ(read.error, c.error);
  }
}

}  // namespace
}  // namespace velnor
