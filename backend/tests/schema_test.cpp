// Schema analysis: the walker and its budgets on documents built with
// libbson, the reply's order and layout; then the command through the real
// dispatcher against the test server, with the proxy answering or holding
// the find and getMore where FerretDB cannot give the reply.
#include "db/schema.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "admin_fixture.hpp"

namespace velnor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

driver::Document doc_json(const std::string& text) {
  auto doc = driver::Document::from_json(text);
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error());
  return doc ? *doc : driver::Document();
}

// A path as the tests write it: field names joined by "/", "[]" for an
// element step.
std::string path_key(const json::array& path) {
  std::string out;
  for (const auto& segment : path) {
    if (!out.empty()) out += '/';
    const auto& s = segment.as_object();
    out += s.at("type") == "element" ? std::string("[]") : std::string(s.at("name").as_string());
  }
  return out;
}

struct Analysis {
  std::optional<schema::StopReason> refused;
  json::object reply;
  std::vector<std::string> order;          // path keys in reply order
  std::map<std::string, json::object> by;  // path key -> field

  const json::object& field(const std::string& key) const {
    auto found = by.find(key);
    EXPECT_NE(found, by.end()) << key;
    static const json::object none;
    return found == by.end() ? none : found->second;
  }
  std::string types(const std::string& key) const {
    return json::serialize(field(key).at("types"));
  }
};

Analysis read_reply(const std::string& text) {
  Analysis out;
  out.reply = json::parse(text).as_object();
  for (const auto& f : out.reply.at("fields").as_array()) {
    std::string key = path_key(f.at("path").as_array());
    out.order.push_back(key);
    out.by[key] = f.as_object();
  }
  return out;
}

// Adds every document in order until one is refused.
Analysis analyse(const std::vector<driver::Document>& docs, std::uint32_t requested = 100) {
  schema::Analyzer analyzer;
  std::optional<schema::StopReason> refused;
  for (const auto& doc : docs) {
    auto added = analyzer.add(doc.get(), doc.get().len);
    EXPECT_TRUE(added);
    if (added && *added) {
      refused = **added;
      break;
    }
  }
  auto text = analyzer.reply(requested, refused.value_or(schema::StopReason::Exhausted));
  EXPECT_TRUE(text);
  Analysis out = read_reply(*text);
  out.refused = refused;
  return out;
}

std::vector<driver::Document> docs_json(std::initializer_list<const char*> texts) {
  std::vector<driver::Document> out;
  for (const char* text : texts) out.push_back(doc_json(text));
  return out;
}

// A document of nested single-field objects ("l") or arrays, `levels` deep,
// with `innermost` as the deepest value.
driver::Document nested(int levels, bool arrays, const std::string& innermost) {
  std::string text = innermost;
  for (int i = 0; i < levels; ++i) text = arrays ? "[" + text + "]" : "{\"l\": " + text + "}";
  if (arrays) text = "{\"l\": " + text + "}";
  return doc_json(text);
}

// A document whose fields are named by `names`, each holding 1.
driver::Document named(const std::vector<std::string>& names) {
  driver::Document doc;
  for (const auto& name : names)
    bson_append_int32(doc.mut(), name.data(), static_cast<int>(name.size()), 1);
  return doc;
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST(SchemaWalker, CountsPathsTypesMissingAndArrays) {
  // f in 3 of 5 documents.
  auto some = analyse(docs_json({R"({"_id": 1, "f": 1})", R"({"_id": 2})", R"({"_id": 3, "f": 2})",
                                 R"({"_id": 4})", R"({"_id": 5, "f": 3})"}));
  const auto& f = some.field("f");
  EXPECT_EQ(json::serialize(f),
            R"({"path":[{"type":"field","name":"f"}],"documents":3,"occurrences":3,)"
            R"("types":{"int32":3},"parentObjects":5,"missing":2,"arrays":null})");

  // An array of two int32 and a string.
  auto mixed = analyse(docs_json({R"({"a": [1, 2, "x"]})"}));
  EXPECT_EQ(mixed.types("a"), R"({"array":1})");
  EXPECT_EQ(json::serialize(mixed.field("a").at("arrays")),
            R"({"count":1,"min":3,"max":3,"total":3})");
  EXPECT_EQ(mixed.field("a").at("documents"), 1);
  EXPECT_EQ(json::serialize(mixed.field("a/[]")),
            R"({"path":[{"type":"field","name":"a"},{"type":"element"}],"documents":1,)"
            R"("occurrences":3,"types":{"int32":2,"string":1},"parentObjects":null,)"
            R"("missing":null,"arrays":null})");

  // An array of {x} and {y}.
  auto objects = analyse(docs_json({R"({"a": [{"x": 1}, {"y": 1}]})"}));
  EXPECT_EQ(objects.types("a/[]"), R"({"object":2})");
  for (const char* key : {"a/[]/x", "a/[]/y"}) {
    EXPECT_EQ(objects.field(key).at("occurrences"), 1) << key;
    EXPECT_EQ(objects.field(key).at("parentObjects"), 2) << key;
    EXPECT_EQ(objects.field(key).at("missing"), 1) << key;
  }

  // Empty array and object: no child paths, no depth flag.
  auto empty = analyse(docs_json({R"({"e": [], "o": {}})"}));
  EXPECT_EQ(empty.order, (std::vector<std::string>{"e", "o"}));
  EXPECT_EQ(json::serialize(empty.field("e").at("arrays")),
            R"({"count":1,"min":0,"max":0,"total":0})");
  EXPECT_EQ(empty.types("o"), R"({"object":1})");
  EXPECT_EQ(empty.reply.at("depthLimited"), false);

  // Sometimes an array, sometimes an object: field children before the
  // element child; arrays merged over documents.
  auto both =
      analyse(docs_json({R"({"a": [1, 2]})", R"({"a": {"b": 1}})", R"({"a": [[], 3, 4, 5]})"}));
  EXPECT_EQ(both.order, (std::vector<std::string>{"a", "a/b", "a/[]"}));
  EXPECT_EQ(both.types("a/[]"), R"({"array":1,"int32":5})");
  EXPECT_EQ(both.types("a"), R"({"array":2,"object":1})");
  EXPECT_EQ(json::serialize(both.field("a").at("arrays")),
            R"({"count":2,"min":2,"max":4,"total":6})");
  EXPECT_EQ(both.field("a/[]").at("documents"), 2);
  EXPECT_EQ(both.field("a/[]").at("occurrences"), 6);
  EXPECT_EQ(both.field("a/b").at("parentObjects"), 1);
  EXPECT_EQ(both.field("a/b").at("missing"), 0);
}

TEST(SchemaWalker, OrdersPathsAndTypesByBytesAndNamesEveryBsonType) {
  auto order = analyse(docs_json({R"({"a": 1, "_id": 2, "B": {"z": 1, "y": [{"k": 1}], "": 0}})",
                                  R"({"t": {"$date": "2020-01-01T00:00:00Z"}})", R"({"t": 1.5})",
                                  R"({"t": 1})", R"({"t": null})", R"({"t": "s"})"}));
  EXPECT_EQ(order.order, (std::vector<std::string>{"B", "B/", "B/y", "B/y/[]", "B/y/[]/k", "B/z",
                                                   "_id", "a", "t"}));
  EXPECT_EQ(order.types("t"), R"({"date":1,"double":1,"int32":1,"null":1,"string":1})");
  EXPECT_EQ(order.reply.at("sampled"), 6);

  // Every BSON type, appended with libbson (its JSON reader takes no code,
  // symbol or DBPointer inside an array).
  driver::Document every;
  {
    bson_t v;
    bson_t inner;
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "5f0000000000000000000000");
    bson_decimal128_t decimal;
    bson_decimal128_from_string("1.5", &decimal);
    const std::uint8_t bytes[] = {1, 2};
    BSON_APPEND_ARRAY_BEGIN(every.mut(), "v", &v);
    BSON_APPEND_DOUBLE(&v, "0", 1.5);
    BSON_APPEND_UTF8(&v, "1", "s");
    BSON_APPEND_DOCUMENT_BEGIN(&v, "2", &inner);
    bson_append_document_end(&v, &inner);
    BSON_APPEND_ARRAY_BEGIN(&v, "3", &inner);
    bson_append_array_end(&v, &inner);
    BSON_APPEND_BINARY(&v, "4", BSON_SUBTYPE_UUID, bytes, 2);
    BSON_APPEND_UNDEFINED(&v, "5");
    BSON_APPEND_OID(&v, "6", &oid);
    BSON_APPEND_BOOL(&v, "7", true);
    BSON_APPEND_DATE_TIME(&v, "8", 0);
    BSON_APPEND_NULL(&v, "9");
    BSON_APPEND_REGEX(&v, "10", "a", "");
    BSON_APPEND_DBPOINTER(&v, "11", "c", &oid);
    BSON_APPEND_CODE(&v, "12", "f()");
    BSON_APPEND_SYMBOL(&v, "13", "s");
    bson_t scope = BSON_INITIALIZER;
    BSON_APPEND_CODE_WITH_SCOPE(&v, "14", "f()", &scope);
    BSON_APPEND_INT32(&v, "15", 1);
    BSON_APPEND_TIMESTAMP(&v, "16", 1, 1);
    BSON_APPEND_INT64(&v, "17", 1);
    BSON_APPEND_DECIMAL128(&v, "18", &decimal);
    BSON_APPEND_MINKEY(&v, "19");
    BSON_APPEND_MAXKEY(&v, "20");
    BSON_APPEND_INT32(&v, "21", 2);
    bson_append_array_end(every.mut(), &v);
  }
  auto all = analyse({every});
  EXPECT_EQ(all.types("v/[]"),
            R"({"array":1,"binary":1,"boolean":1,"date":1,"dbPointer":1,"decimal128":1,)"
            R"("double":1,"int32":2,"javascript":1,"javascriptWithScope":1,"long":1,"maxKey":1,)"
            R"("minKey":1,"null":1,"object":1,"objectId":1,"regex":1,"string":1,"symbol":1,)"
            R"("timestamp":1,"undefined":1})");
}

TEST(SchemaWalker, StopsDeepContentAtThirtyTwoSteps) {
  struct Case {
    const char* name;
    driver::Document doc;
    std::size_t deepest;
    const char* deepest_types;
    bool depth_limited;
  };
  const Case cases[] = {
      {"40 levels of objects", nested(40, false, "1"), 32, R"({"object":1})", true},
      {"32 levels, empty innermost object", nested(32, false, "{}"), 32, R"({"object":1})", false},
      {"33 levels, the 32nd object not empty", nested(33, false, "1"), 32, R"({"object":1})", true},
      {"40 levels of arrays", nested(40, true, "1"), 32, R"({"array":1})", true},
      {"31 element steps, empty innermost array", nested(32, true, ""), 32, R"({"array":1})",
       false},
  };
  for (const auto& c : cases) {
    auto analysis = analyse({c.doc});
    const auto& fields = analysis.reply.at("fields").as_array();
    std::size_t deepest = 0;
    const json::value* at = nullptr;
    for (const auto& f : fields) {
      if (f.at("path").as_array().size() > deepest) {
        deepest = f.at("path").as_array().size();
        at = &f;
      }
    }
    EXPECT_EQ(deepest, c.deepest) << c.name;
    ASSERT_NE(at, nullptr) << c.name;
    EXPECT_EQ(json::serialize(at->at("types")), c.deepest_types) << c.name;
    EXPECT_EQ(analysis.reply.at("depthLimited"), c.depth_limited) << c.name;
    EXPECT_EQ(analysis.reply.at("sampled"), 1) << c.name;
  }
}

TEST(SchemaWalker, BudgetsRefuseTheWholeNextDocument) {
  const std::string long_name(2048, 'n');
  struct Case {
    const char* name;
    std::vector<driver::Document> docs;
    std::optional<schema::StopReason> stop;
    int sampled;
  };
  std::vector<driver::Document> two_thousand;
  two_thousand.push_back(named(numbered("a", 0, 1000)));
  two_thousand.push_back(named(numbered("b", 0, 1000)));
  auto two_thousand_one = two_thousand;
  two_thousand_one.push_back(named({"a0", "c"}));
  // 254 paths of 1,028 bytes and one of 1,032 make exactly 262,144 bytes of
  // path text; a quotation mark in a name counts as its two-byte escape.
  std::vector<std::string> long_names;
  for (int i = 0; i < 254; ++i)
    long_names.push_back(std::string(996, 'p') + std::to_string(1000 + i));
  const std::string exact = std::string(1002, 'q') + "\"";
  const std::string over = std::string(1003, 'q') + "\"";
  // 249,999 elements and the array make 250,000 values.
  driver::Document many;
  {
    bson_t array;
    BSON_APPEND_ARRAY_BEGIN(many.mut(), "m", &array);
    char key[16];
    for (std::uint32_t i = 0; i < 249'999; ++i) {
      const char* k = nullptr;
      const std::size_t length = bson_uint32_to_string(i, &k, key, sizeof key);
      bson_append_int32(&array, k, static_cast<int>(length), 1);
    }
    bson_append_array_end(many.mut(), &array);
  }
  driver::Document bad_utf8;
  bson_append_int32(bad_utf8.mut(), "\xff\xfe", 2, 1);

  std::vector<Case> cases;
  cases.push_back({"2,048-byte name", {named({long_name})}, std::nullopt, 1});
  cases.push_back({"2,049-byte name",
                   {named({"x"}), named({long_name + "n"})},
                   schema::StopReason::PathLimit,
                   1});
  cases.push_back(
      {"1,024 + 1,024 name bytes along a path",
       {doc_json("{\"" + std::string(1024, 'a') + "\": {\"" + std::string(1024, 'b') + "\": 1}}")},
       std::nullopt,
       1});
  cases.push_back(
      {"1,024 + 1,025 name bytes along a path",
       {doc_json("{\"" + std::string(1024, 'a') + "\": {\"" + std::string(1025, 'b') + "\": 1}}")},
       schema::StopReason::PathLimit,
       0});
  cases.push_back({"2,000 paths over two documents", two_thousand, std::nullopt, 2});
  cases.push_back({"the 2,001st path", two_thousand_one, schema::StopReason::FieldLimit, 2});
  cases.push_back({"2,001 paths in the first document",
                   {named(numbered("f", 0, 2001))},
                   schema::StopReason::FieldLimit,
                   0});
  {
    auto names = long_names;
    names.push_back(exact);
    cases.push_back({"262,144 bytes of path text", {named(names)}, std::nullopt, 1});
  }
  {
    std::vector<driver::Document> docs{named(long_names), named({over})};
    cases.push_back(
        {"262,145 bytes of path text", std::move(docs), schema::StopReason::PathLimit, 1});
  }
  {
    std::vector<driver::Document> docs;
    docs.push_back(driver::Document(many.get()));
    cases.push_back({"250,000 values", std::move(docs), std::nullopt, 1});
  }
  {
    std::vector<driver::Document> docs;
    docs.push_back(driver::Document(many.get()));
    docs.push_back(named({"m"}));
    cases.push_back({"250,001 values", std::move(docs), schema::StopReason::NodeLimit, 1});
  }
  cases.push_back({"a name that is not UTF-8",
                   {named({"ok"}), driver::Document(bad_utf8.get())},
                   schema::StopReason::PathLimit,
                   1});

  for (const auto& c : cases) {
    auto analysis = analyse(c.docs);
    EXPECT_EQ(analysis.refused, c.stop) << c.name;
    EXPECT_EQ(analysis.reply.at("sampled"), c.sampled) << c.name;
  }
}

TEST(SchemaWalker, ARefusedDocumentLeavesNothingBehind) {
  schema::Analyzer analyzer;
  auto first = doc_json(R"({"a": {"b": [1, {"c": 2}]}, "d": "x"})");
  ASSERT_FALSE(*analyzer.add(first.get(), first.get().len));
  const std::string before = *analyzer.reply(5, schema::StopReason::SampleLimit);
  // New paths beside known ones, then a name one byte over the limit deep
  // inside: nothing of it may be counted, not even the paths walked first.
  auto refused = doc_json("{\"a\": {\"b\": [7, {\"e\": 1}], \"n\": {\"" + std::string(2049, 'z') +
                          "\": 1}}, \"z\": 1}");
  auto added = analyzer.add(refused.get(), refused.get().len);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, schema::StopReason::PathLimit);
  EXPECT_EQ(*analyzer.reply(5, schema::StopReason::SampleLimit), before);
  EXPECT_EQ(analyzer.documents(), 1u);
  EXPECT_EQ(analyzer.paths(), 5u);
  // And the analysis goes on with the same trie.
  auto next = doc_json(R"({"a": {"e": 1}, "d": "y"})");
  ASSERT_FALSE(*analyzer.add(next.get(), next.get().len));
  auto after = read_reply(*analyzer.reply(5, schema::StopReason::SampleLimit));
  EXPECT_EQ(after.order, (std::vector<std::string>{"a", "a/b", "a/b/[]", "a/b/[]/c", "a/e", "d"}));
  EXPECT_EQ(after.field("d").at("documents"), 2);
}

TEST(SchemaWalker, ByteBudgetMalformedDocumentsAndTheReplyLimit) {
  schema::Analyzer analyzer;
  auto doc = doc_json(R"({"a": 1})");
  // The byte budget is checked on the size given, before the walk.
  ASSERT_FALSE(*analyzer.add(doc.get(), schema::kByteBudget - 10));
  EXPECT_FALSE(*analyzer.add(doc.get(), 10));
  EXPECT_EQ(*analyzer.add(doc.get(), 1), schema::StopReason::ByteLimit);
  EXPECT_EQ(analyzer.bytes(), schema::kByteBudget);

  // {"a": {}} whose embedded document claims 4 bytes.
  const std::uint8_t bytes[] = {13, 0, 0, 0, 3, 'a', 0, 4, 0, 0, 0, 0, 0};
  bson_t malformed;
  ASSERT_TRUE(bson_init_static(&malformed, bytes, sizeof bytes));
  schema::Analyzer fresh;
  auto added = fresh.add(malformed, sizeof bytes);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), schema::kFailed);
  EXPECT_EQ(fresh.documents(), 0u);

  // The real budgets keep a summary far below 4 MiB, so the guard is shown
  // with a smaller limit: a reply exactly at the limit passes, one byte
  // less fails.
  const std::string full = *analyzer.reply(3, schema::StopReason::ByteLimit);
  EXPECT_EQ(full, R"({"requested":3,"sampled":2,"bytes":33554432,"stopReason":"byteLimit",)"
                  R"("depthLimited":false,"fields":[{"path":[{"type":"field","name":"a"}],)"
                  R"("documents":2,"occurrences":2,"types":{"int32":2},"parentObjects":2,)"
                  R"("missing":0,"arrays":null}]})");
  EXPECT_TRUE(analyzer.reply(3, schema::StopReason::ByteLimit, full.size()));
  auto refused = analyzer.reply(3, schema::StopReason::ByteLimit, full.size() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), schema::kTooLarge);
}

// ----------------------------------------------------------- live commands

class SchemaCommand : public test::AdminFixture {
 protected:
  json::object args(const std::string& collection, json::value sample) {
    return json::object{
        {"id", id_}, {"database", database_}, {"collection", collection}, {"sampleSize", sample}};
  }
  Analysis analyze(const std::string& collection, std::uint32_t sample) {
    auto answer = call("analyze_schema", args(collection, sample));
    EXPECT_TRUE(answer.ok) << answer.json;
    if (!answer.ok) return {};
    return read_reply(answer.json);
  }
  void insert_numbered(const std::string& collection, int count) {
    std::vector<driver::Document> docs;
    for (int i = 0; i < count; ++i)
      docs.push_back(doc_json("{\"_id\": " + std::to_string(i) + ", \"n\": {\"v\": [" +
                              std::to_string(i) + ", \"s\"]}}"));
    insert(collection, docs);
  }
};

TEST_F(SchemaCommand, SamplesUpToTheRequestedSizeWithTheFindAsSent) {
  insert_numbered("ten", 10);
  recorder_->taken();
  auto exact = analyze("ten", 10);
  EXPECT_EQ(exact.reply.at("requested"), 10);
  EXPECT_EQ(exact.reply.at("sampled"), 10);
  EXPECT_EQ(exact.reply.at("stopReason"), "sampleLimit");
  EXPECT_EQ(exact.order, (std::vector<std::string>{"_id", "n", "n/v", "n/v/[]"}));
  EXPECT_EQ(exact.types("n/v/[]"), R"({"int32":10,"string":10})");
  EXPECT_GT(exact.reply.at("bytes").as_int64(), 10 * 30);
  auto sent = recorder_->taken();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(),
            "{ \"find\" : \"ten\", \"filter\" : {  }, \"limit\" : { \"$numberLong\" : \"10\" }, "
            "\"batchSize\" : { \"$numberInt\" : \"25\" }, \"maxTimeMS\" : { \"$numberInt\" : "
            "\"5000\" } }");

  auto fewer = analyze("ten", 11);
  EXPECT_EQ(fewer.reply.at("requested"), 11);
  EXPECT_EQ(fewer.reply.at("sampled"), 10);
  EXPECT_EQ(fewer.reply.at("stopReason"), "exhausted");

  // Five thousand is allowed; the sample ends with the collection.
  EXPECT_EQ(analyze("ten", 5000).reply.at("stopReason"), "exhausted");
  EXPECT_EQ(analyze("ten", 1).reply.at("sampled"), 1);

  auto missing = call("analyze_schema", args("missing", 7));
  ASSERT_TRUE(missing.ok) << missing.json;
  EXPECT_EQ(missing.json, R"({"requested":7,"sampled":0,"bytes":0,"stopReason":"exhausted",)"
                          R"("depthLimited":false,"fields":[]})");
}

TEST_F(SchemaCommand, RefusesBadArgumentsBeforeAnyServerWork) {
  struct Case {
    json::object args;
    std::string text;
  };
  auto with = [&](const char* key, json::value value) {
    auto a = args("ten", 10);
    a[key] = std::move(value);
    return a;
  };
  const Case cases[] = {
      {with("sampleSize", 0), schema::kSampleSize},
      {with("sampleSize", 5001), schema::kSampleSize},
      {[&] {
         auto a = with("sampleSize", 0);
         a["database"] = "bad name";
         return a;
       }(),
       "invalid MongoDB database name"},
      {with("collection", "a$b"), "invalid MongoDB collection name"},
      {with("sampleSize", -1),
       "invalid args `sampleSize` for command `analyze_schema`: invalid value: integer `-1`, "
       "expected u32"},
      {with("sampleSize", 2.5),
       "invalid args `sampleSize` for command `analyze_schema`: invalid type: floating point "
       "`2.5`, expected u32"},
      {with("sampleSize", 4294967296ull),
       "invalid args `sampleSize` for command `analyze_schema`: invalid value: integer "
       "`4294967296`, expected u32"},
      {with("id", "not-a-connection"), lifecycle::kNotConnected},
  };
  recorder_->taken();
  for (const auto& c : cases) EXPECT_EQ(error_of(call("analyze_schema", c.args)), c.text);
  EXPECT_TRUE(recorder_->taken().empty());
}

TEST_F(SchemaCommand, StopsBeforeTheDocumentThatPassesThirtyTwoMebibytes) {
  // Eight documents of 3.9 MiB fit in 32 MiB; the ninth does not and is
  // never read.
  std::vector<driver::Document> docs;
  const std::string pad(4'090'000, 'x');
  for (int i = 0; i < 9; ++i) {
    driver::Document doc;
    BSON_APPEND_INT32(doc.mut(), "_id", i);
    BSON_APPEND_UTF8(doc.mut(), "p", pad.c_str());
    docs.push_back(std::move(doc));
  }
  // The proxy answers the find as the test server does, all nine in the
  // first batch. The test server reads these 36 MB in a second or two on a
  // quiet machine, but past the find's 5-second server limit on a busy one,
  // and says so (the refusal with code 50 is a case of its own): how fast
  // the server reads is not what this case is about.
  driver::Document reply;
  {
    bson_t cursor;
    bson_t batch;
    BSON_APPEND_DOCUMENT_BEGIN(reply.mut(), "cursor", &cursor);
    BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
    for (std::uint32_t i = 0; i < docs.size(); ++i) {
      char digits[16];
      const char* key = nullptr;
      const auto length = bson_uint32_to_string(i, &key, digits, sizeof digits);
      bson_append_document(&batch, key, static_cast<int>(length), &docs[i].get());
    }
    bson_append_array_end(&cursor, &batch);
    BSON_APPEND_INT64(&cursor, "id", 0);
    BSON_APPEND_UTF8(&cursor, "ns", (database_ + ".large").c_str());
    bson_append_document_end(reply.mut(), &cursor);
    BSON_APPEND_DOUBLE(reply.mut(), "ok", 1.0);
  }
  proxy_->answer_command("find", reply);
  recorder_->taken();
  const bridge::Answer answer = call("analyze_schema", args("large", 20));
  ASSERT_TRUE(answer.ok) << answer.json;
  const Analysis analysis = read_reply(answer.json);
  EXPECT_EQ(analysis.reply.at("stopReason"), "byteLimit");
  EXPECT_EQ(analysis.reply.at("sampled"), 8);
  EXPECT_EQ(analysis.reply.at("bytes"), 8 * docs[0].get().len);
  // One find, nothing more asked of the server.
  EXPECT_EQ(proxy_->answered(), std::vector<std::string>{"find"});
  const auto sent = recorder_->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent.front().starts_with("{ \"find\" : \"large\"")) << sent.front();
}

TEST_F(SchemaCommand, ServerRefusalsBecomeTheirTexts) {
  // Forty documents: a sample of thirty needs a getMore after the first batch.
  insert_numbered("forty", 40);
  struct Case {
    const char* command;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"find", 13, schema::kPermission},
      {"find", 50, schema::kTimedOut},
      {"find", 2, "Could not analyze the schema: refused (code 2)."},
      {"getMore", 13, schema::kPermission},
      {"getMore", 50, schema::kTimedOut},
      {"getMore", 8000, "Could not analyze the schema: refused (code 8000)."},
  };
  for (const auto& c : cases) {
    proxy_->clear_answers();
    proxy_->answer_command(c.command, "{\"ok\": 0.0, \"errmsg\": \"refused\", \"code\": " +
                                          std::to_string(c.code) + "}");
    // A getMore refusal is not hidden behind the documents already analysed.
    EXPECT_EQ(error_of(call("analyze_schema", args("forty", 30))), c.text)
        << c.command << " " << c.code;
  }
}

TEST_F(SchemaCommand, AnAbandonedAnalysisSendsNoFurtherGetMore) {
  insert_numbered("hundred", 100);
  // The direct client's popped clients go back on a driver thread.
  const driver::LiveObjects none;
  ASSERT_TRUE(test::eventually([&] { return driver::live_objects() == none; }));
  proxy_->stall_command("getMore");
  recorder_->taken();
  auto answer =
      test::run_task(schema::analyze(state_.registry, id_, database_, "hundred", 100, 3s));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), schema::kTimedOut);
  // The limit ran out while the job waited for its second batch.
  ASSERT_TRUE(proxy_->wait_for_held(1, 0ms));
  // The held getMore reaches the server now; its batch ends the job at the
  // next document, which closes its cursor instead of asking for more.
  proxy_->release();
  ASSERT_TRUE(test::eventually([&] { return driver::live_objects() == none; }))
      << driver::live_objects().cursors << " " << driver::live_objects().pooled_clients;
  std::vector<std::string> names;
  for (const auto& command : recorder_->taken())
    names.push_back(command.substr(3, command.find('"', 3) - 3));
  EXPECT_EQ(names, (std::vector<std::string>{"find", "getMore", "killCursors"}));
}

}  // namespace
}  // namespace velnor
