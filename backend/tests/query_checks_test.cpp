// The shared checks of names and filter text, the sort and projection rules,
// the page sort sent to the server, query equivalence and the reading of a
// count's failure. Pure functions: no server needed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "bridge/query_commands.hpp"
#include "db/documents.hpp"
#include "db/native.hpp"
#include "db/query_batches.hpp"

namespace velnor {
namespace {

namespace json = boost::json;
using query_sessions::QueryDefinition;

// Exercises the checks a query passes before it is sent: names and limit, filter text, sort and
// projection, then the derived page sort and the comparison of two queries. It also covers reading
// a definition from JSON and interpreting a failed count. Most tables state the expected error as
// text, and the error_of helpers reduce a result to that text, with an empty string meaning
// success.
std::string error_of(const Status& status) { return status ? "" : status.error(); }
// Drops the value of a successful result, so tests that care about the value look at it
// separately.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? "" : result.error();
}

TEST(QueryChecks, DatabaseAndCollectionNames) {
  // 63 bytes is the longest database name accepted. It also probes the limit on the joined name:
  // 63 + 1 for the dot + 191 = 255 passes, while a collection name of 192 makes 256 and is
  // refused.
  const std::string db63(63, 'd');
  struct Case {
    std::string database, collection;
    std::uint32_t limit;
    const char* error;
  };
  // A tab is allowed inside a database name, but a name made only of tabs is refused. The name
  // with an embedded NUL is built with an explicit length, since a plain literal would end at the
  // NUL and become the valid name "a".
  const std::vector<Case> cases = {
      {db63, "c", 1, ""},
      {std::string(64, 'd'), "c", 1, "invalid MongoDB database name"},
      {"\t\t", "c", 1, "invalid MongoDB database name"},
      {"a\tb", "c", 1, ""},
      {"a.b", "c", 1, "invalid MongoDB database name"},
      {"a b", "c", 1, "invalid MongoDB database name"},
      {"a$b", "c", 1, "invalid MongoDB database name"},
      {"a/b", "c", 1, "invalid MongoDB database name"},
      {"db", "a.b c", 1, ""},
      {"db", "a$b", 1, "invalid MongoDB collection name"},
      {"db", std::string("a\0b", 3), 1, "invalid MongoDB collection name"},
      {"db", " ", 1, "invalid MongoDB collection name"},
      {db63, std::string(191, 'c'), 1, ""},
      {db63, std::string(192, 'c'), 1, "invalid MongoDB collection name"},
      {"db", "c", 0, "query limit must be between 1 and 100"},
      {"db", "c", 100, ""},
      {"db", "c", 101, "query limit must be between 1 and 100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(documents::validate_request(c.database, c.collection, c.limit)), c.error)
        << c.database << " / " << c.collection;
  }
}

TEST(QueryChecks, FilterText) {
  // A fixed instant is passed in, so the outcome does not depend on the clock.
  const auto now = query::Instant{};
  struct Case {
    std::string source;
    const char* error;
  };
  // The JavaScript operators are looked for in field names at any depth, including arrays nested
  // in arrays. The string '$where' as a value is harmless, and the match is case-sensitive, so
  // $Where passes this check.
  const std::vector<Case> cases = {
      {"{}", ""},
      {"{a: '$where'}", ""},
      {"", "invalid MongoDB query filter"},
      {"{a: ", "invalid MongoDB query filter"},
      {"[1]", "query filter must be a document"},
      {"1", "query filter must be a document"},
      {"{$where: 'x'}", "server-side JavaScript is not allowed in query filters"},
      {"{a: {$elemMatch: {$where: 'x'}}}",
       "server-side JavaScript is not allowed in query filters"},
      {"{$or: [{a: 1}, {$function: {}}]}",
       "server-side JavaScript is not allowed in query filters"},
      {"{g: [[{$accumulator: 1}]]}", "server-side JavaScript is not allowed in query filters"},
      {"{$Where: 1}", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(documents::parse_filter_at(c.source, now)), c.error) << c.source;

  // Exactly 1 MiB is parsed; one byte more is refused unparsed.
  std::string exact = "{a: '" + std::string(1048576 - 7, 'x') + "'}";
  // Guards the arithmetic above: the opening {a: ' takes 5 bytes and the closing '} takes 2, hence
  // the 7 subtracted from 1048576.
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(error_of(documents::parse_filter_at(exact, now)), "");
  // The extra byte is a trailing space, so the length is the only thing that sets this text apart
  // from the accepted one.
  EXPECT_EQ(error_of(documents::parse_filter_at(exact + " ", now)),
            "MongoDB query filter exceeds the 1 MiB limit");
}

TEST(QueryChecks, SortAndProjectionRules) {
  struct Case {
    std::string text;
    bool projection;
    const char* error;
  };
  // The same text can be judged differently by the flag: true is a valid projection value but not
  // a sort direction. Mixing 1 and 0 in a projection is an error except where one of the two
  // fields is _id, whichever way round they are.
  const std::vector<Case> cases = {
      {"{a: 1, b: -1}", false, ""},
      {"{a: Long('1'), b: -1.0}", false, ""},
      {"{a: true}", false, "invalid query option value"},
      {"{a: 2}", false, "sort directions must be 1 or -1"},
      {"{a: 0}", false, "sort directions must be 1 or -1"},
      {"{'': 1}", false, "invalid query option field"},
      {"{'a..b': 1}", false, "invalid query option field"},
      {"{'a.$b': 1}", false, "invalid query option field"},
      {"{'': 1}", true, "invalid query option field"},
      {"{'a.$b': 1}", true, "invalid query option field"},
      {"[1]", false, "query filter must be a document"},
      {"", false, "invalid MongoDB query filter"},
      {"{a: 1, _id: 0}", true, ""},
      {"{_id: 1, b: 0}", true, ""},
      {"{a: 1, b: 0}", true, "cannot mix projection inclusion and exclusion"},
      {"{a: true, b: 1}", true, ""},
      {"{a: 2}", true, "projection requires inclusion or exclusion flags"},
      {"{a: {$slice: 1}}", true, "invalid query option value"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(query_sessions::options(c.text, c.projection)), c.error) << c.text;
}

// A non-empty sort gets _id appended as a tie-breaker unless _id is already a key; '_id.x' does
// not count as one. The added key takes the direction of the last field: a: -1, b: 1 gives _id: 1.
// Reading from the end flips all of them, giving a: 1, b: -1, _id: -1. An empty sort stays empty
// going forward and becomes reverse natural order from the end.
TEST(QueryChecks, PageSort) {
  struct Case {
    std::string sort;
    bool from_end;
    std::string sent;  // relaxed Extended JSON
  };
  const std::vector<Case> cases = {
      {"{}", false, R"({ })"},
      {"{}", true, R"({ "$natural" : -1 })"},
      {"{a: 1}", false, R"({ "a" : 1, "_id" : 1 })"},
      {"{a: 1}", true, R"({ "a" : -1, "_id" : -1 })"},
      {"{_id: -1}", false, R"({ "_id" : -1 })"},
      {"{_id: -1}", true, R"({ "_id" : 1 })"},
      {"{'_id.x': 1}", false, R"({ "_id.x" : 1, "_id" : 1 })"},
      {"{a: -1.0, b: Long('1')}", false, R"({ "a" : -1.0, "b" : 1, "_id" : 1 })"},
      {"{a: -1.0, b: Long('1')}", true, R"({ "a" : 1, "b" : -1, "_id" : -1 })"},
  };
  for (const auto& c : cases) {
    auto sort = query_sessions::options(c.sort, false);
    ASSERT_TRUE(sort) << c.sort;
    auto sent = native::to_document(query_sessions::page_sort(*sort, c.from_end));
    ASSERT_TRUE(sent);
    // libbson allocates this string and the caller must release it with bson_free. The comparison
    // in between is an EXPECT, which does not leave the function, so the release is still reached.
    char* text = bson_as_relaxed_extended_json(sent->get(), nullptr);
    EXPECT_EQ(std::string(text), c.sent) << c.sort << " fromEnd " << c.from_end;
    bson_free(text);
  }
  // Directions keep their types without fromEnd and become Int32 with it.
  auto typed = query_sessions::options("{a: Long('1')}", false);
  auto kept = native::to_document(query_sessions::page_sort(*typed, false));
  bson_iter_t it;
  // Relaxed JSON prints an Int32 and an Int64 of 1 alike, so the table above cannot see the type;
  // the iterator can.
  ASSERT_TRUE(bson_iter_init_find(&it, kept->get(), "a"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
  auto flipped = native::to_document(query_sessions::page_sort(*typed, true));
  ASSERT_TRUE(bson_iter_init_find(&it, flipped->get(), "a"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
}

// Spacing and quoting do not matter, but value types do: 1 and 1.0 differ. A changed limit alone
// makes two queries different, and an invalid definition yields its error instead of false.
TEST(QueryChecks, Equivalence) {
  const QueryDefinition base{"{a: 1}", "{}", "{}", 25};
  struct Case {
    QueryDefinition current;
    const char* answer;  // "true", "false" or the error
  };
  const std::vector<Case> cases = {
      {{"{a: 1}", "{}", "{}", 25}, "true"},
      {{"{ 'a' :   1 }", "{}", "{ }", 25}, "true"},
      {{"{a: 1.0}", "{}", "{}", 25}, "false"},
      {{"{a: 1}", "{_id: 1}", "{}", 25}, "false"},
      {{"{a: 1}", "{}", "{}", 50}, "false"},
      {{"{a: 1}", "{}", "{}", 0}, "invalid query limit"},
      {{"{a: 1}", "{a: 2}", "{}", 25}, "sort directions must be 1 or -1"},
      {{"{$where: 1}", "{}", "{}", 25}, "server-side JavaScript is not allowed in query filters"},
  };
  for (const auto& c : cases) {
    auto answer = query_sessions::equivalent_queries(base, c.current);
    EXPECT_EQ(answer ? (*answer ? "true" : "false") : answer.error(), c.answer)
        << c.current.filter << " " << c.current.sort << " " << c.current.limit;
  }
  // Field order counts; a date shortcut compared with itself is equivalent.
  auto swapped = query_sessions::equivalent_queries({"{a: 1, b: 2}", "{}", "{}", 5},
                                                    {"{b: 2, a: 1}", "{}", "{}", 5});
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(*swapped);
  const QueryDefinition dated{"{t: {$gt: #now}}", "{}", "{}", 5};
  // This holds only if #now means the same moment on both sides; resolving it separately for each
  // could make a query differ from itself.
  auto same = query_sessions::equivalent_queries(dated, dated);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(*same);
  // An error of the original wins over one of the current draft.
  auto both = query_sessions::equivalent_queries({"{}", "{}", "{}", 0}, {"", "{}", "{}", 5});
  EXPECT_EQ(error_of(both), "invalid query limit");
}

// Unknown fields such as x are ignored, while a missing one is reported by name.
TEST(QueryChecks, QueryDefinitionReader) {
  auto reader = bridge::query_definition_reader();
  auto read =
      reader(json::parse(R"({"filter":"{}","sort":"{}","projection":"{}","limit":5,"x":1})"));
  ASSERT_TRUE(read);
  // The reader returns a type-erased value. The cast must name the exact stored type, or
  // std::any_cast throws.
  EXPECT_EQ(std::any_cast<const QueryDefinition&>(*read).limit, 5u);
  EXPECT_EQ(error_of(reader(json::parse("[]"))),
            "invalid type: sequence, expected struct QueryDefinition");
  EXPECT_EQ(error_of(reader(json::parse(R"({"filter":"{}","sort":"{}","limit":5})"))),
            "missing field `projection`");
}

TEST(QueryChecks, CountPastItsServerLimitIsUnknown) {
  // The server's time-limit code (50) gives an unknown count; a refusal is
  // a failure in the server's words, anything else the fixed text.
  bson_error_t error;
  bson_set_error(&error, MONGOC_ERROR_SERVER, 50, "operation exceeded time limit");
  auto unknown = documents::count_failure(error);
  // Two layers are checked: the call succeeds, yet the optional inside is empty, which is how an
  // unknown count differs from a failed one.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());
  bson_set_error(&error, MONGOC_ERROR_SERVER, 2, "bad value");
  EXPECT_EQ(error_of(documents::count_failure(error)),
            "could not count MongoDB documents: bad value (code 2)");
  // The same number 50 in another error domain is no time limit, so the domain has to be checked
  // along with the code.
  bson_set_error(&error, MONGOC_ERROR_STREAM, 50, "socket");
  EXPECT_EQ(error_of(documents::count_failure(error)), "could not count MongoDB documents");
}

}  // namespace
}  // namespace velnor
