// The checks and documents shared by the bulk set and rename commands: paths,
// new names, the scoped filter both the count and the write send, and the
// "$set" update, as the server would receive them.
#include "db/bulk_update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/document_edit.hpp"
#include "db/documents.hpp"
#include "db/query.hpp"

namespace velnor {
namespace {

namespace bu = bulk_update;
using Segments = std::vector<std::string>;

// Canonical extended JSON spells out number types, so an int32 5 shows as `{"$numberInt":"5"}` and
// a changed type fails the comparison. libbson allocates the text, which is copied and then
// released with bson_free().
std::string json_of(const bson_t& doc) {
  char* text = bson_as_canonical_extended_json(&doc, nullptr);
  std::string out(text);
  bson_free(text);
  return out;
}

// Folds a result into one string, so that a table can hold successes and refusals in the same
// column.
template <typename T>
std::string answer(const Result<T>& result) {
  return result ? *result : "error: " + result.error();
}

Segments many(std::size_t count) { return Segments(count, "p"); }

query::Instant now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

TEST(BulkPaths, FieldPaths) {
  struct Case {
    Segments segments;
    std::string result;
  };
  // Starts with one "p" and adds 99 more, which is the path many(100) must give. 100 segments is
  // the longest path taken; 101 gets the same message as an empty one.
  const std::string hundred = [] {
    std::string out = "p";
    for (int i = 1; i < 100; ++i) out += ".p";
    return out;
  }();
  // A "$" is refused only at the start of a segment. A full stop is refused anywhere, because
  // segments are joined with full stops and {"a.b"} could not be told from {"a", "b"}.
  const std::vector<Case> cases = {
      {{}, std::string("error: ") + bu::kChooseProperty},
      {many(100), hundred},
      {many(101), std::string("error: ") + bu::kChooseProperty},
      {{"_id"}, std::string("error: ") + bu::kIdReadOnly},
      {{"_id", "a"}, std::string("error: ") + bu::kIdReadOnly},
      // Only the top-level _id is the identity.
      {{"a", "_id"}, "a._id"},
      {{"_ID"}, "_ID"},
      {{"a$", "b$c"}, "a$.b$c"},
      {{"$a"}, std::string("error: ") + bu::kBadSegment},
      {{"a", "$b"}, std::string("error: ") + bu::kBadSegment},
      {{"a", ""}, std::string("error: ") + bu::kBadSegment},
      {{"a.b"}, std::string("error: ") + bu::kBadSegment},
      {{std::string("a\0b", 3)}, std::string("error: ") + bu::kBadSegment},
      {{"a", "b", "c"}, "a.b.c"},
      {{"größe", "x y"}, "größe.x y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(bu::field_path(c.segments)), c.result) << c.segments.size();
  }
}

TEST(BulkPaths, RenamePaths) {
  // A fault in the new name carries this prefix before the usual reason, while a fault in the old
  // path has the reason alone, which tells the two apart.
  const std::string invalid = std::string("error: ") + bu::kInvalidNewName;
  struct Case {
    Segments segments;
    std::string name, result;
  };
  // The result is the old path with its last segment replaced: {"a", "b"} and "c" give "a.c". The
  // old path is checked first, so {"$a"} to "$a" is a bad segment and not the same name. "_id" is
  // refused as a new name only at the top level.
  const std::vector<Case> cases = {
      {{"a", "b"}, "c", "a.c"},
      // The same name is refused before anything else is said about it.
      {{"a", "b"}, "b", std::string("error: ") + bu::kSameName},
      {{"$a"}, "$a", std::string("error: ") + bu::kBadSegment},
      {{"_id"}, "x", std::string("error: ") + bu::kIdReadOnly},
      {{"a"}, "", invalid + bu::kBadSegment},
      {{"a"}, "$b", invalid + bu::kBadSegment},
      {{"a"}, "b.c", invalid + bu::kBadSegment},
      {{"a"}, std::string("b\0", 2), invalid + bu::kBadSegment},
      {{"a"}, "_id", invalid + bu::kIdReadOnly},
      {{"a", "b"}, "_id", "a._id"},
      {{"a"}, "b$", "b$"},
      {many(101), "q", std::string("error: ") + bu::kChooseProperty},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(bu::rename_path(c.segments, c.name)), c.result) << c.name;
  }
}

TEST(BulkPaths, ScopedFiltersAsSent) {
  // Goes through the whole of bu::request() and shows the filter it built; no server is involved.
  const auto filter = [](std::optional<std::string> text, Segments segments,
                         std::optional<std::string> name) {
    auto request = bu::request("db", "c", text, segments, name, now());
    return request ? json_of(*request->filter.get()) : "error: " + request.error();
  };
  // The text of one `$type` comparison, with the spacing libbson writes, as the results are
  // compared as text.
  const auto type_test = [](const char* op, const char* path, const char* type) {
    return std::string(R"({ ")") + op + R"(" : [ { "$type" : ")" + path + R"(" }, ")" + type +
           R"(" ] })";
  };
  // Every ancestor must be an object and the field itself must exist, so documents with an array
  // or a plain value on the way are left out. `$type` gives "missing" only for an absent field;
  // one that holds null is still in scope.
  const std::string abc = type_test("$eq", "$a", "object") + ", " +
                          type_test("$eq", "$a.b", "object") + ", " +
                          type_test("$ne", "$a.b.c", "missing");
  // A rename also asks that the new path is absent, since `$rename` would replace a field already
  // there.
  const std::string renamed = abc + ", " + type_test("$eq", "$a.b.d", "missing");
  // The user's own filter stays a separate clause beside the scope, so a field or operator in it
  // cannot collide with `$expr`.
  EXPECT_EQ(filter("{x: 1}", {"a", "b", "c"}, "d"),
            R"({ "$and" : [ { "x" : { "$numberInt" : "1" } }, { "$expr" : { "$and" : [ )" +
                renamed + " ] } } ] }");
  const std::string bare = R"({ "$expr" : { "$and" : [ )" + abc + " ] } }";
  EXPECT_EQ(filter(std::nullopt, {"a", "b", "c"}, std::nullopt), bare);
  // An empty filter adds nothing, not even an "$and" around the scope.
  EXPECT_EQ(filter("{}", {"a", "b", "c"}, std::nullopt), bare);
  EXPECT_EQ(filter("  { }  ", {"a", "b", "c"}, std::nullopt), bare);
  // One segment: no ancestor to test.
  EXPECT_EQ(filter(std::nullopt, {"a"}, "b"), R"({ "$expr" : { "$and" : [ )" +
                                                  type_test("$ne", "$a", "missing") + ", " +
                                                  type_test("$eq", "$b", "missing") + " ] } }");
  // The new name goes only into the filter; the request's path stays the old one.
  auto request = bu::request("db", "c", std::nullopt, {"a", "b", "c"}, "d", now());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path, "a.b.c");
}

TEST(BulkPaths, SetAndRenameUpdates) {
  // The path must stay one dotted key. A nested `{a: {b: 5}}` under `$set` would replace the whole
  // of `a` and lose its other fields.
  auto set = bu::update("a.b", BsonValue(BsonValue::Int32{5}));
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(json_of(*set->get()), R"({ "$set" : { "a.b" : { "$numberInt" : "5" } } })");
  bson_iter_t it;
  bson_iter_t inner;
  // Walks the `$set` document itself to show that it holds one field and nothing beside it.
  ASSERT_TRUE(bson_iter_init_find(&it, set->get(), "$set"));
  ASSERT_TRUE(bson_iter_recurse(&it, &inner));
  int fields = 0;
  while (bson_iter_next(&inner)) ++fields;
  EXPECT_EQ(fields, 1);

  auto nested = query::parse_query_expression("{x: [1, {y: null}], 'k$': 'v'}");
  ASSERT_TRUE(nested);
  auto doc = bu::update("p", std::move(*nested));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json_of(*doc->get()),
            R"({ "$set" : { "p" : { "x" : [ { "$numberInt" : "1" }, { "y" : null } ], )"
            R"("k$" : "v" } } })");

  EXPECT_EQ(json_of(*bu::rename("a.b", "a.c").get()), R"({ "$rename" : { "a.b" : "a.c" } })");
}

// Every refusal comes before anything else is done, in the order the checks
// run: names, path, new name, filter, value.
TEST(BulkPaths, RefusalsInOrder) {
  // The limit is reached by the x's alone; the seven characters around them put the text over it.
  const std::string big_filter = "{a: '" + std::string(documents::kMaxFilterBytes, 'x') + "'}";
  struct Case {
    std::string database, collection;
    std::optional<std::string> filter;
    Segments segments;
    std::optional<std::string> name;
    std::string error;
  };
  // Most rows carry faults for later checks too, so the message shows which check ran first. The
  // first row has a bad database name, a broken filter and a bad path, and only the name is
  // reported. The `$where` row hides JavaScript under `$elemMatch` and `$or`, so the search has to
  // go through nested operators.
  const std::vector<Case> cases = {
      {"a.b", "c", "{", {"$x"}, "x", "invalid MongoDB database name"},
      {"db", "", "{", {"$x"}, "x", "invalid MongoDB collection name"},
      {"db", "c", "{", many(100'000), "x", bu::kChooseProperty},
      {"db", "c", "{", {"a"}, "a", bu::kSameName},
      {"db",
       "c",
       "{",
       {"a"},
       std::string("x\0", 2),
       std::string(bu::kInvalidNewName) + bu::kBadSegment},
      {"db", "c", big_filter, {"a"}, std::nullopt, documents::kFilterTooLarge},
      {"db", "c", "{", {"a"}, std::nullopt, documents::kInvalidFilter},
      {"db",
       "c",
       "{a: {$elemMatch: {$or: [{$where: 'x'}]}}}",
       {"a"},
       std::nullopt,
       documents::kServerJavaScript},
      {"db", "c", "[1]", {"a"}, std::nullopt, documents::kFilterNotDocument},
  };
  for (const auto& c : cases) {
    auto request = bu::request(c.database, c.collection, c.filter, c.segments, c.name, now());
    ASSERT_FALSE(request) << c.error;
    EXPECT_EQ(request.error(), c.error);
  }

  // Values: every rule of a document edit, one level shallower.
  BsonValue::Object big;
  // The string alone is 4 MiB, so the JSON around it makes the written value larger still.
  big.fields.push_back({"s", BsonValue::String{std::string(4'194'304, 'v')}});
  auto too_large = bu::update("a", BsonValue(std::move(big)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), document_edit::kJsonTooLarge);
  BsonValue::Object nul;
  // BSON ends a field name at its first NUL, so this name could not be stored whole.
  nul.fields.push_back({std::string("a\0b", 3), BsonValue::Null{}});
  auto bad_name = bu::update("a", BsonValue(std::move(nul)));
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), document_edit::kInvalid);
  // Builds from the inside out: each round moves the value so far into a new array, then puts that
  // array in its place. nested(2) is [[null]].
  const auto nested = [](int depth) {
    BsonValue value = BsonValue::Null{};
    for (int i = 0; i < depth; ++i) {
      BsonValue::Array array;
      array.values.push_back(std::move(value));
      value = BsonValue(std::move(array));
    }
    return value;
  };
  // The wrapper is the first of the 128 levels: 127 arrays fit below it.
  EXPECT_TRUE(bu::update("a", nested(127)));
  auto too_deep = bu::update("a", nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), document_edit::kInvalid);
}

TEST(BulkPaths, ResultsAsJson) {
  // The extra parentheses are for the preprocessor, which would take the commas inside the braces
  // as separators of macro arguments.
  EXPECT_EQ((bu::BulkAnswer{WriteOutcome::applied(), 3, 2}.to_json()),
            R"({"status":"applied","matched":3,"modified":2})");
  // 2^64 - 1 must be written as an unsigned number; passed through a signed type it would come out
  // as -1.
  EXPECT_EQ((bu::BulkAnswer{WriteOutcome::applied(), 18446744073709551615u, 0}.to_json()),
            R"({"status":"applied","matched":18446744073709551615,"modified":0})");
  EXPECT_EQ(bu::BulkAnswer{WriteOutcome::unknown()}.to_json(), R"({"status":"unknown"})");
  // Counts only for a write that was applied.
  WriteOutcome refused;
  refused.state = WriteOutcome::State::Rejected;
  refused.code = 13;
  refused.code_name = "Unauthorized";
  refused.message = "not authorized";
  EXPECT_EQ(
      (bu::BulkAnswer{refused, 3, 2}.to_json()),
      R"({"status":"rejected","code":13,"codeName":"Unauthorized","message":"not authorized"})");
  // An unknown count is null, which keeps it apart from a count of 0.
  EXPECT_EQ(bu::count_json(std::nullopt), "null");
  EXPECT_EQ(bu::count_json(std::uint64_t{7}), "7");
}

}  // namespace
}  // namespace velnor
