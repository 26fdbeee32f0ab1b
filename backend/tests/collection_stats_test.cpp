// Collection statistics: the integer rule and the row rules on documents
// built with libbson; then the command through the real dispatcher. FerretDB
// 1.24.2 closes the connection when a $project follows $collStats, so the
// live run can only show the failure text; rows shaped like MongoDB 7.0's
// are answered by the loopback proxy instead, and a $collStats row that the
// test reads from FerretDB itself goes through the row rules.
#include "db/collection_stats.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <limits>

#include "admin_fixture.hpp"

namespace velnor {
namespace {

namespace json = boost::json;

// A bad literal is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty document and goes on, so later checks in the same test may
// fail as well.
driver::Document doc_json(const std::string& text) {
  auto doc = driver::Document::from_json(text);
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error());
  return doc ? *doc : driver::Document();
}

// The JSON of a row whose members are all null but the host (JSON text).
std::string host_row(const std::string& host) {
  // The host is spliced in as raw JSON, so a text host needs its own quotes: pass null or "\"h\"".
  // The member order matters because callers compare this string byte for byte with to_json(). An
  // absent timeseries is written as false, not null.
  return R"({"shard":null,"host":)" + host +
         R"(,"localTime":null,"count":null,"size":null,"storageSize":null,)"
         R"("freeStorageSize":null,"totalIndexSize":null,"totalSize":null,"nindexes":null,)"
         R"("capped":null,"timeseries":false,"indexes":null})";
}

// Builds names index_0, index_1 and so on with sizes that count up from 4096, so a count of 2
// gives {"index_0": 4096, "index_1": 4097}. A count of 0 gives {}, which parses to an empty list
// rather than to null.
std::string index_sizes(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "\"index_" + std::to_string(i) + "\": " + std::to_string(4096 + i);
  }
  return out + "}";
}

// The rule gives decimal text for a non-negative int32 or int64, and for a double that is whole,
// not negative and at most 2^53 - 1. Anything else becomes nullopt, including numeric text and a
// boolean.
TEST(CollectionStatsRules, TheIntegerRule) {
  driver::Document doc;
  BSON_APPEND_INT32(doc.mut(), "int32", 7);
  BSON_APPEND_INT32(doc.mut(), "int32 zero", 0);
  BSON_APPEND_INT32(doc.mut(), "int32 negative", -1);
  // 2^53 passes as int64 but not as a double further down. The integer 2^53 + 1 rounds to the same
  // double, so a double of that value no longer tells which integer was meant.
  BSON_APPEND_INT64(doc.mut(), "int64 2^53", 9'007'199'254'740'992);
  BSON_APPEND_INT64(doc.mut(), "int64 max", std::numeric_limits<std::int64_t>::max());
  BSON_APPEND_INT64(doc.mut(), "int64 negative", -5);
  BSON_APPEND_DOUBLE(doc.mut(), "4096.0", 4096.0);
  BSON_APPEND_DOUBLE(doc.mut(), "1.5e3", 1.5e3);
  BSON_APPEND_DOUBLE(doc.mut(), "2^53 - 1", 9'007'199'254'740'991.0);
  BSON_APPEND_DOUBLE(doc.mut(), "2^53", 9'007'199'254'740'992.0);
  BSON_APPEND_DOUBLE(doc.mut(), "4096.5", 4096.5);
  BSON_APPEND_DOUBLE(doc.mut(), "-1", -1.0);
  // Negative zero compares equal to zero, so it passes a sign check made with a comparison. Its
  // text has to be 0, without the minus sign.
  BSON_APPEND_DOUBLE(doc.mut(), "-0", -0.0);
  BSON_APPEND_DOUBLE(doc.mut(), "NaN", std::nan(""));
  BSON_APPEND_DOUBLE(doc.mut(), "infinity", HUGE_VAL);
  BSON_APPEND_UTF8(doc.mut(), "string", "12");
  BSON_APPEND_BOOL(doc.mut(), "boolean", true);
  // Twelve is whole and in range, yet the expected result is nullopt: the rule goes by the BSON
  // type and does not take decimal128.
  bson_decimal128_t decimal;
  bson_decimal128_from_string("12", &decimal);
  BSON_APPEND_DECIMAL128(doc.mut(), "decimal", &decimal);
  // The last entry, "absent", is never appended to the document, so it checks that a missing
  // member gives the same nullopt as one of the wrong type.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"int32", "7"},
      {"int32 zero", "0"},
      {"int32 negative", std::nullopt},
      {"int64 2^53", "9007199254740992"},
      {"int64 max", "9223372036854775807"},
      {"int64 negative", std::nullopt},
      {"4096.0", "4096"},
      {"1.5e3", "1500"},
      {"2^53 - 1", "9007199254740991"},
      {"2^53", std::nullopt},
      {"4096.5", std::nullopt},
      {"-1", std::nullopt},
      {"-0", "0"},
      {"NaN", std::nullopt},
      {"infinity", std::nullopt},
      {"string", std::nullopt},
      {"boolean", std::nullopt},
      {"decimal", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const auto& [member, expected] : cases)
    EXPECT_EQ(collection_stats::integer(doc.get(), member), expected) << member;
}

// Only two kinds of damage fail a row here: storageStats that is missing or no document, and an
// index name that is not UTF-8. Other unusable members turn to null and the rest of the row stays.
// Comparing whole JSON strings also pins the member order.
TEST(CollectionStatsRules, RowsTakeEveryMemberByItsRule) {
  struct Case {
    const char* name;
    // An empty text means that JSON cannot express the row; the loop then builds it by the case's
    // name.
    const char* row;
    std::string json;  // empty: the parse fails with `error`
    const char* error = "";
  };
  // In the first row 4096.5 and -1 become null while 8192.0 becomes "8192", and the time loses its
  // trailing zero, from .120Z to .12Z. In the second, timeseries is null in the document but true
  // in the result, because its presence counts and not its value. In the third, 253402300800000 ms
  // is the first instant of the year 10000, one past the last four-digit year, so the time is
  // null.
  const Case cases[] = {
      {"a full MongoDB 7.0 row",
       R"({"shard": "s1", "host": "db1:27018", "localTime": {"$date": "2024-05-06T07:08:09.120Z"},
           "count": 5, "storageStats": {"size": {"$numberLong": "4096"}, "storageSize": 8192.0,
           "freeStorageSize": 0, "totalIndexSize": 4096.5, "totalSize": -1, "nindexes": 2,
           "capped": false, "indexSizes": {"_id_": 4096, "b_1": 1.5}, "ignored": 1}})",
       R"({"shard":"s1","host":"db1:27018","localTime":"2024-05-06T07:08:09.12Z","count":"5",)"
       R"("size":"4096","storageSize":"8192","freeStorageSize":"0","totalIndexSize":null,)"
       R"("totalSize":null,"nindexes":"2","capped":false,"timeseries":false,)"
       R"("indexes":[{"name":"_id_","size":"4096"},{"name":"b_1","size":null}]})"},
      {"no shard, a host that is no text, a whole second, a time-series collection",
       R"({"host": 7, "localTime": {"$date": "2024-05-06T07:08:09Z"},
           "storageStats": {"timeseries": null, "capped": "yes", "indexSizes": {}}})",
       R"({"shard":null,"host":null,"localTime":"2024-05-06T07:08:09Z","count":null,"size":null,)"
       R"("storageSize":null,"freeStorageSize":null,"totalIndexSize":null,"totalSize":null,)"
       R"("nindexes":null,"capped":null,"timeseries":true,"indexes":[]})"},
      {"the year 10000, a text time, index sizes that are no document",
       R"({"localTime": {"$date": {"$numberLong": "253402300800000"}},
           "storageStats": {"indexSizes": [1]}})",
       host_row("null")},
      {"index names with and without escapes, long and short, and large sizes",
       R"({"storageStats": {"indexSizes": {"plain_long_name_1": 0, "quote\"d_index_name": 10,
           "ünïcødé_ïndex": 99, "tab\tname_long_x": 100, "b\\": 9007199254740991.0,
           "x": {"$numberLong": "9223372036854775807"}}}})",
       R"({"shard":null,"host":null,"localTime":null,"count":null,"size":null,)"
       R"("storageSize":null,"freeStorageSize":null,"totalIndexSize":null,"totalSize":null,)"
       R"("nindexes":null,"capped":null,"timeseries":false,"indexes":[)"
       R"({"name":"plain_long_name_1","size":"0"},{"name":"quote\"d_index_name","size":"10"},)"
       R"({"name":"ünïcødé_ïndex","size":"99"},{"name":"tab\tname_long_x","size":"100"},)"
       R"({"name":"b\\","size":"9007199254740991"},{"name":"x","size":"9223372036854775807"}]})"},
      {"a text localTime", R"({"localTime": "2024-01-01", "storageStats": {}})", host_row("null")},
      {"a repeated name: the first counts",
       R"({"host": "first", "host": "second", "storageStats": {"size": 1, "size": 2},
           "storageStats": 3})",
       R"({"shard":null,"host":"first","localTime":null,"count":null,"size":"1",)"
       R"("storageSize":null,"freeStorageSize":null,"totalIndexSize":null,"totalSize":null,)"
       R"("nindexes":null,"capped":null,"timeseries":false,"indexes":null})"},
      {"a host that is not UTF-8", "", host_row("null")},
      {"an index name that is not UTF-8", "", "", collection_stats::kCouldNotRead},
      {"no storageStats", R"({"count": 1})", "", collection_stats::kCouldNotRead},
      {"storageStats that is no document", R"({"storageStats": 1})", "",
       collection_stats::kCouldNotRead},
  };
  // Rows that JSON cannot spell, built with libbson.
  const auto built = [](std::string_view name) {
    // The name chooses the row, so renaming a case in the table without changing the comparison
    // below would send it to the wrong branch. Each child opened with BEGIN writes into its
    // parent's buffer and must be ended, inner one first, before the parent is used again.
    driver::Document doc;
    bson_t stats;
    bson_t sizes;
    if (name == "a host that is not UTF-8") {
      // The lengths are explicit: 4 for the key and 1 for the single byte 0xff, which can never
      // occur in UTF-8. A host like this only becomes null.
      bson_append_utf8(doc.mut(), "host", 4, "\xff", 1);
      BSON_APPEND_DOCUMENT_BEGIN(doc.mut(), "storageStats", &stats);
      bson_append_document_end(doc.mut(), &stats);
    } else {
      BSON_APPEND_DOCUMENT_BEGIN(doc.mut(), "storageStats", &stats);
      BSON_APPEND_DOCUMENT_BEGIN(&stats, "indexSizes", &sizes);
      BSON_APPEND_INT32(&sizes, "_id_", 1);
      // A good name comes first, so the row has to fail even after one index was read. Dropping
      // just the bad entry would show an incomplete index list.
      bson_append_int32(&sizes, "\xfe", 1, 2);
      bson_append_document_end(&stats, &sizes);
      bson_append_document_end(doc.mut(), &stats);
    }
    return doc;
  };
  for (const auto& c : cases) {
    // The document is held in a variable so that it outlives both the parse and the checks on its
    // result.
    const driver::Document doc = *c.row == '\0' ? built(c.name) : doc_json(c.row);
    auto row = collection_stats::parse(doc.get());
    // ASSERT stops the whole test at the first wrong outcome, because the next line reads either
    // the error or the value and only one of them exists. Later cases do not run after that.
    if (c.json.empty()) {
      ASSERT_FALSE(row) << c.name;
      EXPECT_EQ(row.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(row) << c.name << ": " << row.error();
      EXPECT_EQ(row->to_json(), c.json) << c.name;
    }
  }
  // An empty storageStats is enough for a valid row. The missing indexSizes gives null for
  // indexes, unlike an empty indexSizes, which gives [].
  EXPECT_EQ(
      collection_stats::parse(doc_json(R"({"host": "h", "storageStats": {}})").get())->to_json(),
      host_row("\"h\""));

  // The limit is inclusive: 1,024 indexes pass, with index_1023 last because counting starts at 0,
  // and 1,025 fail with a text of their own. The list is not cut to the limit.
  auto most = collection_stats::parse(
      doc_json("{\"storageStats\": {\"indexSizes\": " + index_sizes(1024) + "}}").get());
  ASSERT_TRUE(most);
  EXPECT_EQ(most->indexes->size(), 1024u);
  EXPECT_EQ(most->indexes->back().name, "index_1023");
  auto over_doc = doc_json("{\"storageStats\": {\"indexSizes\": " + index_sizes(1025) + "}}");
  auto over = collection_stats::parse(over_doc.get());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), collection_stats::kIndexLimit);
}

TEST(CollectionStatsRules, EveryDigitCountIsWrittenExactly) {
  // Each power of ten, one below it and one past it, as int64 and, where a
  // double holds it exactly, as a double; then int32 values.
  driver::Document doc;
  // Pairs each member name with the value it was written from, so that the loop at the end can
  // work out the expected text with std::to_string.
  std::vector<std::pair<std::string, std::uint64_t>> members;
  const auto add = [&](std::uint64_t value) {
    // The name comes from the number of entries so far, which grows by two when a double is added
    // too: v0, v0d, v2, v2d. The names have gaps but stay unique, which is needed because a lookup
    // by a repeated name would not reach the later value.
    const std::string name = "v" + std::to_string(members.size());
    BSON_APPEND_INT64(doc.mut(), name.c_str(), static_cast<std::int64_t>(value));
    members.emplace_back(name, value);
    // This is the integer rule's own bound for doubles, 2^53 - 1. So 10^15 is tested in both
    // types, but 10^16 as int64 only.
    if (value <= 9'007'199'254'740'991ull) {
      const std::string as_double = name + "d";
      BSON_APPEND_DOUBLE(doc.mut(), as_double.c_str(), static_cast<double>(value));
      members.emplace_back(as_double, value);
    }
  };
  add(0);
  std::uint64_t power = 1;
  // Eighteen is the last exponent that fits: 7 * 10^18 + 3 is still below the int64 maximum of
  // about 9.22 * 10^18, while 10^19 is above it. The final multiplication does reach 10^19, which
  // the unsigned 64-bit type can hold.
  for (int exponent = 0; exponent <= 18; ++exponent, power *= 10) {
    add(power);
    add(power + 1);
    // Gives the longest run of nines below each power, such as 999 under 1000, where the digit
    // count changes. For a power of 1 it would only add 0 again.
    if (power > 1) add(power - 1);
    add(power * 7 + 3);
  }
  add(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  // The int32 values include both sides of the step from eight to nine digits, 99,999,999 and
  // 100,000,000, and the type's maximum.
  for (std::int32_t v :
       {5, 12'345, 99'999'999, 100'000'000, std::numeric_limits<std::int32_t>::max()}) {
    const std::string name = "i" + std::to_string(v);
    BSON_APPEND_INT32(doc.mut(), name.c_str(), v);
    members.emplace_back(name, static_cast<std::uint64_t>(v));
  }
  for (const auto& [member, value] : members)
    EXPECT_EQ(collection_stats::integer(doc.get(), member.c_str()), std::to_string(value))
        << member;
}

TEST(CollectionStatsRules, IndexSizesOfEveryShapeAreListedByTheRule) {
  // Index lists of every kind of size, name and damage: each row lists its
  // index sizes in order with the integer rule's text (null for a negative,
  // fractional, huge or non-numeric size), or fails with the row's text.
  const auto row_with = [](const bson_t& sizes) {
    // Appending copies the bytes of sizes into the new document, so the callers may let their own
    // buffer go as soon as this returns.
    driver::Document doc;
    bson_t stats;
    BSON_APPEND_DOCUMENT_BEGIN(doc.mut(), "storageStats", &stats);
    BSON_APPEND_DOCUMENT(&stats, "indexSizes", &sizes);
    bson_append_document_end(doc.mut(), &stats);
    return doc;
  };
  // A member such as {"d_1", "l-4"} becomes an int64 of -4 named d_1. The same text list later
  // feeds the expected result, so input and expectation cannot drift apart.
  const auto list = [&](const std::vector<std::pair<std::string, std::string>>& members) {
    // Values: "i" int32, "l" int64, "d" double, "s" string, each with its text.
    driver::Document sizes;
    for (const auto& [name, value] : members) {
      const char kind = value[0];
      const std::string text = value.substr(1);
      // Names are passed with an explicit length rather than as terminated strings. The -1 in the
      // string case below asks libbson to measure the value itself.
      const int length = static_cast<int>(name.size());
      if (kind == 'i') bson_append_int32(sizes.mut(), name.data(), length, std::stoi(text));
      if (kind == 'l') bson_append_int64(sizes.mut(), name.data(), length, std::stoll(text));
      if (kind == 'd') bson_append_double(sizes.mut(), name.data(), length, std::stod(text));
      if (kind == 's') bson_append_utf8(sizes.mut(), name.data(), length, text.data(), -1);
    }
    return row_with(sizes.get());
  };
  // Raw index-size bytes whose lengths hold but whose members do not.
  const auto raw = [&](std::string body) {
    // Four bytes are kept for the length, which is only known once the body and the closing zero
    // are in place. An 11-byte body gives 4 + 11 + 1 = 16, and that number is then written over
    // the first four bytes.
    std::string bytes(4, '\0');
    bytes += body;
    bytes += '\0';
    const auto length = static_cast<std::uint32_t>(bytes.size());
    std::memcpy(bytes.data(), &length, sizeof length);
    bson_t sizes;
    // libbson checks here only that the length matches and that the last byte is zero, so the
    // damaged members get past this point and are met when the parser walks them. The bson_t
    // points into bytes without copying, so row_with must run before this function returns.
    EXPECT_TRUE(bson_init_static(&sizes, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 bytes.size()));
    return row_with(sizes);
  };
  std::vector<std::pair<std::string, std::string>> full;
  // The kinds rotate by i % 3 and the factor scatters the sizes over different digit counts. For i
  // = 103 the kind is l and the size is 103 * 977 = 100631, less 100003, which is 628.
  for (int i = 0; i < 1024; ++i) {
    const char* kinds = "ild";
    full.emplace_back("index_" + std::to_string(i),
                      std::string(1, kinds[i % 3]) + std::to_string(i * 977 % 100'003));
  }
  auto past_limit = full;
  past_limit.emplace_back("one_more", "i1");
  // The text size at position 1000 gives null but still takes a place in the list. The row
  // therefore has 1,025 entries and must fail on the limit, not pass with 1,024 numbers.
  auto past_limit_at_text = full;
  past_limit_at_text[1000].second = "s12";
  past_limit_at_text.emplace_back("one_more", "i1");

  using Members = std::vector<std::pair<std::string, std::string>>;
  // The text "2" looks like a number but is expected as null, and so is -4. The entries around
  // them must keep their sizes and their order.
  const Members between = {{"a_1", "i1"}, {"b_1", "s2"}, {"c_1", "i3"}, {"d_1", "l-4"}};
  // The last size, 1e300, is a whole number, so it is the upper bound that makes it null and not
  // the test for a fraction.
  const Members null_sizes = {
      {"neg", "i-1"}, {"neg64", "l-9"}, {"half", "d2.5"}, {"big", "d1e300"}};
  // The lengths sit on and next to 8, 16 and 32 bytes, where code that handles a name in blocks
  // changes from one block to the next. The empty name is valid too and must be listed.
  const Members word_ends = {{"", "i0"},
                             {"a", "i1"},
                             {"abcdefg", "i7"},
                             {"abcdefgh", "i8"},
                             {"abcdefghi", "i9"},
                             {"abcdefghijklmno", "i15"},
                             {"abcdefghijklmnop", "i16"},
                             {"abcdefghijklmnopq", "i17"},
                             {std::string(31, 'b'), "i31"},
                             {std::string(32, 'c'), "i32"},
                             {"z", "i2"}};
  // The characters to escape sit at chosen offsets: 1, then 7 and 8 on either side of an 8-byte
  // edge, then 15 and 19. JSON requires escapes for quotes, backslashes and control characters
  // below 0x20, so 0x7f and the two-byte é may stand as they are. The plain name at the end shows
  // that nothing carries over from the names before it.
  const Members escapes = {{"q\"uote", "i1"},
                           {"abcdefg\\", "i2"},
                           {"abcdefgh\"", "i3"},
                           {"abcdefghijklmno\\", "i8"},
                           {"abcdefghijklmnopqrs\x01", "i9"},
                           {"abcdefghijklmnop\xc3\xa9", "i0"},
                           {"tab\there", "i4"},
                           {"del\x7f", "i5"},
                           {"\xc3\xa9t\xc3\xa9", "i6"},
                           {"plain_after", "i7"}};
  const Members long_names = {
      {std::string(256, 'n'), "i1"}, {std::string(257, 'm'), "i2"}, {"x", "i3"}};
  struct Case {
    const char* name;
    driver::Document row;
    const char* error = nullptr;  // null: the row lists `members` by the rule
    std::vector<std::pair<std::string, std::string>> members = {};
  };
  // Works out the list a second time from the text form, without calling the code under test. A
  // string size matches neither branch and keeps the initial null.
  const auto expected = [](const std::vector<std::pair<std::string, std::string>>& members) {
    json::array out;
    for (const auto& [name, value] : members) {
      const char kind = value[0];
      const std::string text = value.substr(1);
      json::value size = nullptr;
      if ((kind == 'i' || kind == 'l') && std::stoll(text) >= 0) size = text;
      if (kind == 'd') {
        const double v = std::stod(text);
        // The range check has to come before the cast: converting a double such as 1e300 to a
        // 64-bit integer is undefined behaviour.
        if (v >= 0 && v <= 9'007'199'254'740'991.0 && std::trunc(v) == v)
          size = std::to_string(static_cast<std::uint64_t>(v));
      }
      out.push_back(json::object{{"name", name}, {"size", size}});
    }
    return out;
  };
  // The raw bodies contain zero bytes, so each std::string gets an explicit length. The first, at
  // 11 bytes, holds a complete 7-byte int32 member, then type, name and just one byte of the next
  // value. In the second, the only zero after bcd is the document's own end. The third leaves five
  // of a double's eight bytes. The literals are split because "\x10a" would be read as one longer
  // hex escape.
  const Case cases[] = {
      {"1,024 numbers of every kind", list(full), nullptr, full},
      {"one more", list(past_limit), collection_stats::kIndexLimit},
      {"one more, with a text size among them", list(past_limit_at_text),
       collection_stats::kIndexLimit},
      {"a text size between numbers", list(between), nullptr, between},
      {"sizes that are null by the rule", list(null_sizes), nullptr, null_sizes},
      {"names that end at every byte of a word", list(word_ends), nullptr, word_ends},
      {"names to escape at several places in a word", list(escapes), nullptr, escapes},
      {"names of 256 and 257 bytes", list(long_names), nullptr, long_names},
      {"a name that is not UTF-8 after plain ones", list({{"a", "i1"}, {"\xfe", "i2"}}),
       collection_stats::kCouldNotRead},
      {"a name that is not UTF-8 past its first sixteen bytes",
       list({{std::string(20, 'a') + "\xfe", "i1"}, {"b", "i2"}}), collection_stats::kCouldNotRead},
      {"a value cut short",
       raw(std::string("\x10"
                       "a\0\1\0\0\0"
                       "\x10"
                       "b\0\1\0",
                       11)),
       collection_stats::kCouldNotRead},
      {"a name without its end",
       raw(std::string("\x10"
                       "a\0\1\0\0\0"
                       "\x10"
                       "bcd",
                       11)),
       collection_stats::kCouldNotRead},
      {"a double cut short",
       raw(std::string("\x01"
                       "abcdefghij\0\0\0\0\0",
                       17)),
       collection_stats::kCouldNotRead},
  };
  for (const auto& c : cases) {
    auto row = collection_stats::parse(c.row.get());
    if (c.error != nullptr) {
      ASSERT_FALSE(row) << c.name;
      EXPECT_EQ(row.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(row) << c.name << ": " << row.error();
      // The output is parsed before comparing, so a name may be escaped in any valid JSON form.
      // Order still counts, as the two sides are compared as arrays.
      EXPECT_EQ(json::parse(row->to_json()).at("indexes"), expected(c.members)) << c.name;
    }
  }
}

// ----------------------------------------------------------- live commands

class StatisticsCommand : public test::AdminFixture {
 protected:
  // Gives a complete, valid set of arguments; the failure test starts from it and spoils one
  // member at a time.
  json::object args(const std::string& collection) {
    return json::object{{"id", id_}, {"database", database_}, {"collection", collection}};
  }
  bridge::Answer statistics() { return call("collection_statistics", args("c")); }

  // The reply of an aggregate whose first batch holds `rows`; a cursor
  // stays open when `more` is set.
  std::string first_batch(const std::vector<std::string>& rows, bool more = false) {
    return batch("firstBatch", rows, more);
  }
  // A cursor id of 0 tells the driver that the cursor is finished, while 77 makes it send a
  // getMore. The reply to that getMore must name its rows nextBatch instead of firstBatch.
  std::string batch(const char* name, const std::vector<std::string>& rows, bool more) {
    std::string out = std::string(R"({"cursor": {")") + name + R"(": [)";
    for (std::size_t i = 0; i < rows.size(); ++i) out += (i > 0 ? "," : "") + rows[i];
    out += R"(], "id": {"$numberLong": ")" + std::string(more ? "77" : "0") + R"("}, "ns": ")" +
           database_ + R"(.c"}, "ok": 1.0})";
    return out;
  }
  // The shard number makes rows distinguishable in the answer. With the default of no indexes,
  // indexSizes is {}, which is still a document and so parses.
  static std::string row(int shard, const std::string& host = "h", int indexes = 0) {
    return "{\"shard\": \"s" + std::to_string(shard) + "\", \"host\": \"" + host +
           "\", \"count\": 1, \"storageStats\": {\"size\": 10, \"indexSizes\": " +
           index_sizes(indexes) + "}}";
  }
  // Copies the names out, because the parsed JSON they belong to is gone when this returns.
  static std::vector<std::string> shards(json::string_view reply) {
    std::vector<std::string> out;
    const json::value parsed = json::parse(reply);
    for (const auto& r : parsed.at("rows").as_array()) out.emplace_back(r.at("shard").as_string());
    return out;
  }
};

TEST_F(StatisticsCommand, FerretDbDropsTheConnectionSoTheLiveRunFailsAndItsRowIsParsed) {
  insert("c", {doc_json(R"({"a": 1})"), doc_json(R"({"a": 2})"), doc_json(R"({"a": 3})")});
  // FerretDB 1.24.2 closes the connection on the $project after $collStats.
  EXPECT_EQ(error_of(statistics()), collection_stats::kCouldNotRead);

  // Its own $collStats row, read without the projection.
  auto popped = direct_->pop();
  ASSERT_TRUE(popped);
  mongoc_collection_t* coll =
      mongoc_client_get_collection((*popped)->get(), database_.c_str(), "c");
  // The driver takes the pipeline as a BSON document whose keys are array positions, so "0" is the
  // first and only stage.
  auto stages = doc_json(R"({"0": {"$collStats": {"storageStats": {"scale": 1}, "count": {}}}})");
  mongoc_cursor_t* cursor =
      mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &stages.get(), nullptr, nullptr);
  const bson_t* found = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor, &found));
  // The found document belongs to the cursor and is invalid once that is destroyed, so it is
  // parsed first. The checks below use only the parsed row.
  auto parsed = collection_stats::parse(*found);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->shard, std::nullopt);
  EXPECT_EQ(parsed->local_time, std::nullopt);  // FerretDB sends it as text
  EXPECT_EQ(parsed->count, "3");
  // Only the presence of a size is checked, as its value depends on how the server stores the
  // data. The count of 3 and the single _id_ index follow from the insert above.
  ASSERT_TRUE(parsed->size);
  ASSERT_TRUE(parsed->nindexes);
  EXPECT_EQ(*parsed->nindexes, "1");
  ASSERT_TRUE(parsed->indexes);
  EXPECT_EQ(parsed->indexes->front().name, "_id_");
}

TEST_F(StatisticsCommand, RowsComeInServerOrderFromTheExactPipeline) {
  // Taking the recorded commands also empties the recorder, so what earlier steps sent does not
  // count towards the single aggregate expected below.
  recorder_->taken();
  // The order 2, 0, 1 is sorted neither up nor down, so sorting the rows by shard in either
  // direction would be noticed.
  proxy_->answer_command("aggregate", first_batch({row(2), row(0), row(1)}));
  auto three = statistics();
  ASSERT_TRUE(three.ok) << three.json;
  EXPECT_EQ(shards(three.json), (std::vector<std::string>{"s2", "s0", "s1"}));
  // Taken before the second call, so that it holds the commands of the first one only.
  auto sent = recorder_->taken();
  proxy_->clear_answers();
  proxy_->answer_command("aggregate", first_batch({row(7)}));
  auto one_row = statistics();
  ASSERT_TRUE(one_row.ok) << one_row.json;
  EXPECT_EQ(shards(one_row.json), (std::vector<std::string>{"s7"}));
  ASSERT_EQ(sent.size(), 1u);
  // The comparison is on exact text, so a change to the projection, the batch size of 16 or the
  // time limit of 5000 ms must be made here as well. A member left out of the projection would not
  // reach the parser, and its value would silently turn to null.
  EXPECT_EQ(
      sent.front(),
      R"({ "aggregate" : "c", "pipeline" : [ { "$collStats" : { "storageStats" : { "scale" : )"
      R"({ "$numberInt" : "1" } }, "count" : {  } } }, { "$project" : { "_id" : { "$numberInt" : )"
      R"("0" }, "shard" : { "$numberInt" : "1" }, "host" : { "$numberInt" : "1" }, "localTime" )"
      R"(: { "$numberInt" : "1" }, "count" : { "$numberInt" : "1" }, "storageStats.size" : { )"
      R"("$numberInt" : "1" }, "storageStats.storageSize" : { "$numberInt" : "1" }, )"
      R"("storageStats.freeStorageSize" : { "$numberInt" : "1" }, "storageStats.totalIndexSize" )"
      R"(: { "$numberInt" : "1" }, "storageStats.totalSize" : { "$numberInt" : "1" }, )"
      R"("storageStats.nindexes" : { "$numberInt" : "1" }, "storageStats.capped" : { )"
      R"("$numberInt" : "1" }, "storageStats.timeseries" : { "$numberInt" : "1" }, )"
      R"("storageStats.indexSizes" : { "$numberInt" : "1" } } } ], "cursor" : { "batchSize" : )"
      R"({ "$numberInt" : "16" } }, "maxTimeMS" : { "$numberInt" : "5000" } })");

  proxy_->clear_answers();
  // The same rules are now checked through the whole command: the int64 count of 2^53 is kept,
  // while totalSize, the same number as a double, becomes null. The second row has no usable
  // member, yet it is listed and not dropped.
  proxy_->answer_command(
      "aggregate",
      first_batch(
          {R"({"shard": "s0", "host": "db0:27018", "localTime": {"$date": "2024-05-06T07:08:09.120Z"},
                      "count": {"$numberLong": "9007199254740992"}, "storageStats": {"size": 4096.0,
                      "storageSize": 4096.5, "freeStorageSize": -1, "totalIndexSize": 1.5e3,
                      "totalSize": 9007199254740992.0, "nindexes": 1, "capped": true,
                      "timeseries": {"bucketsNs": "x"}, "indexSizes": {"_id_": 4096}}})",
           R"({"localTime": {"$date": {"$numberLong": "253402300800000"}}, "storageStats": {}})"}));
  auto one = statistics();
  ASSERT_TRUE(one.ok) << one.json;
  EXPECT_EQ(one.json,
            R"({"rows":[{"shard":"s0","host":"db0:27018","localTime":"2024-05-06T07:08:09.12Z",)"
            R"("count":"9007199254740992","size":"4096","storageSize":null,"freeStorageSize":null,)"
            R"("totalIndexSize":"1500","totalSize":null,"nindexes":"1","capped":true,)"
            R"("timeseries":true,"indexes":[{"name":"_id_","size":"4096"}]},)" +
                host_row("null") + "]}");
}

TEST_F(StatisticsCommand, DisplayLimitsRefuseTheWholeAnswer) {
  // 128 rows over a first batch of 16 and a getMore, each with 64 index
  // sizes; a 129th fails.
  for (int total : {128, 129}) {
    std::vector<std::string> first;
    std::vector<std::string> rest;
    // Sixteen rows go into the first batch, matching the batch size the command asks for, and the
    // other 112 or 113 into the next. The row limit must therefore hold across batches and not
    // within each one.
    for (int i = 0; i < total; ++i) (i < 16 ? first : rest).push_back(row(i, "h", 64));
    proxy_->clear_answers();
    proxy_->answer_command("aggregate", first_batch(first, true));
    proxy_->answer_command("getMore", batch("nextBatch", rest, false));
    auto answer = statistics();
    if (total == 128) {
      ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
      EXPECT_EQ(json::parse(answer.json).at("rows").as_array().size(), 128u);
    } else {
      // Going past the limit gives an error in place of an answer; the rows that did fit are not
      // returned.
      EXPECT_EQ(error_of(answer), collection_stats::kDisplayLimit);
    }
  }

  // Two rows whose JSON makes exactly 1 MiB pass; one byte more fails.
  const std::size_t base = host_row("\"\"").size();
  const std::size_t first_pad = 600'000;
  for (std::size_t extra : {0, 1}) {
    const std::size_t second_pad = collection_stats::kMaxRowBytes - 2 * base - first_pad + extra;
    proxy_->clear_answers();
    proxy_->answer_command(
        "aggregate",
        first_batch(
            {R"({"host": ")" + std::string(first_pad, 'a') + R"(", "storageStats": {}})",
             R"({"host": ")" + std::string(second_pad, 'b') + R"(", "storageStats": {}})"}));
    auto answer = statistics();
    if (extra == 0) {
      ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
      // The limit covers the rows alone. The wrapper {"rows":[,]} adds 12 bytes on top, so the
      // longest accepted answer for two rows is 12 bytes over the limit.
      EXPECT_EQ(answer.json.size(),
                collection_stats::kMaxRowBytes + std::string(R"({"rows":[,]})").size());
    } else {
      EXPECT_EQ(error_of(answer), collection_stats::kDisplayLimit);
    }
  }

  // 1,024 index sizes in a row pass, 1,025 fail.
  for (int indexes : {1024, 1025}) {
    proxy_->clear_answers();
    proxy_->answer_command("aggregate", first_batch({row(0, "h", indexes)}));
    auto answer = statistics();
    if (indexes == 1024) {
      ASSERT_TRUE(answer.ok) << answer.json.substr(0, 200);
    } else {
      EXPECT_EQ(error_of(answer), collection_stats::kIndexLimit);
    }
  }
}

TEST_F(StatisticsCommand, FailuresBecomeWholeSentences) {
  struct Case {
    std::string reply;
    std::string text;
  };
  // Shapes a server error with ok set to 0, so the driver reports it as a failed command with this
  // code and message.
  auto refusal = [](int code) {
    return R"({"ok": 0.0, "errmsg": "refused", "code": )" + std::to_string(code) + "}";
  };
  // Four codes have sentences of their own. Code 2 has none, so the server's message and code are
  // put into the general sentence. The last two replies succeed on the server side: an empty batch
  // has its own text, and a row without storageStats fails in the parser.
  const Case cases[] = {
      {refusal(13), collection_stats::kPermission},
      {refusal(26), collection_stats::kNamespaceGone},
      {refusal(50), collection_stats::kTimedOut},
      {refusal(166), collection_stats::kView},
      {refusal(2), "Could not read collection statistics: refused (code 2)."},
      {first_batch({}), collection_stats::kNoRows},
      {first_batch({R"({"count": 1})"}), collection_stats::kCouldNotRead},
  };
  for (const auto& c : cases) {
    proxy_->clear_answers();
    proxy_->answer_command("aggregate", c.reply);
    EXPECT_EQ(error_of(statistics()), c.text) << c.reply;
  }
  proxy_->clear_answers();
  // Empties the recorder so that the final check covers just the three calls below.
  recorder_->taken();
  auto bad = args("c");
  // A dot separates database and collection in a MongoDB namespace, so it cannot be part of a
  // database name.
  bad["database"] = "a.b";
  EXPECT_EQ(error_of(call("collection_statistics", bad)), "invalid MongoDB database name");
  bad = args("");
  EXPECT_EQ(error_of(call("collection_statistics", bad)), "invalid MongoDB collection name");
  // Starting again from valid arguments leaves the unknown id as the only fault, so the error must
  // come from the connection lookup and not from a name check.
  bad = args("c");
  bad["id"] = "unknown";
  EXPECT_EQ(error_of(call("collection_statistics", bad)), lifecycle::kNotConnected);
  // Proves that the three refusals happen before anything is sent to the server.
  EXPECT_TRUE(recorder_->taken().empty());
}

}  // namespace
}  // namespace velnor
