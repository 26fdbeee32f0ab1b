// Import jobs against the test server, through the dispatcher: each format,
// batches as the driver sends them, write errors and their reports, time
// limits, Stop, and round trips with our exports and mongoexport's files.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "db/extended_json.hpp"
#include "transfer_fixture.hpp"

namespace velnor {
namespace {

namespace json = boost::json;

class TransferImport : public test::TransferFixture {
 protected:
  // The collection's documents in _id order, as compact canonical JSON.
  std::vector<std::string> stored(const std::string& collection) {
    auto popped = direct_->pop();
    EXPECT_TRUE(popped);
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database_.c_str(), collection.c_str());
    bson_t filter = BSON_INITIALIZER, opts = BSON_INITIALIZER, sort;
    BSON_APPEND_DOCUMENT_BEGIN(&opts, "sort", &sort);
    BSON_APPEND_INT32(&sort, "_id", 1);
    bson_append_document_end(&opts, &sort);
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, &opts, nullptr);
    std::vector<std::string> out;
    const bson_t* d = nullptr;
    while (mongoc_cursor_next(cursor, &d)) out.push_back(extended_json::document_text(*d));
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
    bson_destroy(&opts);
    return out;
  }
  std::size_t inserts() {
    std::size_t n = 0;
    for (const auto& c : recorder_->taken()) n += c.rfind("{ \"insert\"", 0) == 0 ? 1 : 0;
    return n;
  }
  static std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "{\"_id\": " + std::to_string(i) + ", \"v\": \"x\"}\n";
    return out;
  }
  json::object import_of(const std::string& name, const std::string& format,
                         const std::string& collection = "target", bool typed = false) {
    // As the transfer dialog sends it: an import's columns come from the
    // file's header line, its request carries none.
    return request("import", format, file(name), collection,
                   {{"typedCsv", typed}, {"columns", json::array{}}});
  }
};

TEST_F(TransferImport, EachFormat) {
  struct Case {
    const char* format;
    bool typed;
    std::string bytes;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"json",
       false,
       "[{\"_id\": 1, \"a\": ObjectId(\"5f1b2c3d4e5f607182930a4b\")}, {\"_id\": 2}]",
       {R"({"_id":{"$numberInt":"1"},"a":{"$oid":"5f1b2c3d4e5f607182930a4b"}})",
        R"({"_id":{"$numberInt":"2"}})"}},
      {"jsonLines",
       false,
       "{\"_id\": 1, \"n\": {\"$numberLong\": \"7\"}}\n{\"_id\": 2}\n",
       {R"({"_id":{"$numberInt":"1"},"n":{"$numberLong":"7"}})", R"({"_id":{"$numberInt":"2"}})"}},
      {"csv", false, "_id,n\na,1\nb,2\n", {R"({"_id":"a","n":"1"})", R"({"_id":"b","n":"2"})"}},
      {"csv",
       true,
       "_id,n,e\n1,\"{\"\"$numberLong\"\":\"\"5\"\"}\",\n2,true,\n",
       {R"({"_id":{"$numberInt":"1"},"n":{"$numberLong":"5"}})",
        R"({"_id":{"$numberInt":"2"},"n":true})"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.typed ? " typed" : ""));
    const std::string name = "in" + std::to_string(n);
    const std::string collection = "target" + std::to_string(n++);
    test::write_bytes(file(name), c.bytes);
    auto s = transfer(import_of(name, c.format, collection, c.typed));
    EXPECT_EQ(s.at("status"), "completed") << s.at("message");
    EXPECT_EQ(s.at("message"), "Imported 2 documents.");
    EXPECT_EQ(s.at("targetChanged"), true);
    EXPECT_EQ(stored(collection), c.expected);
  }
}

TEST_F(TransferImport, MissingIdsAreAppendedLast) {
  test::write_bytes(file("in"), "a,b\n1,2\n");
  ASSERT_EQ(transfer(import_of("in", "csv")).at("status"), "completed");
  auto docs = stored("target");
  ASSERT_EQ(docs.size(), 1u);
  // The server stores _id first; what the import sent had it last.
  EXPECT_EQ(docs[0].rfind(R"({"_id":{"$oid":")", 0), 0u) << docs[0];
  EXPECT_NE(docs[0].find(R"("a":"1","b":"2"})"), std::string::npos) << docs[0];
}

TEST_F(TransferImport, EmptyInputsSendNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"json", "[]"}, {"jsonLines", ""}, {"csv", "a,b\n"}};
  (void)recorder_->taken();
  for (const auto& [format, bytes] : cases) {
    test::write_bytes(file(format), bytes);
    auto s = transfer(import_of(format, format));
    EXPECT_EQ(s.at("message"), "Imported 0 documents.");
    EXPECT_EQ(s.at("targetChanged"), false);
  }
  EXPECT_EQ(inserts(), 0u);
}

TEST_F(TransferImport, BatchesBy200OrFourMebibytes) {
  const std::pair<int, std::size_t> counts[] = {{200, 1}, {201, 2}};
  for (const auto& [count, expected] : counts) {
    test::write_bytes(file("n"), lines(0, count));
    (void)recorder_->taken();
    const std::string collection = "batch" + std::to_string(count);
    auto s = transfer(import_of("n", "jsonLines", collection));
    EXPECT_EQ(s.at("documents"), count);
    EXPECT_EQ(inserts(), expected) << count;
  }
  // Documents of 100,000 bytes: the 42nd brings the sum to 4 MiB and is
  // the last of the first batch.
  std::string big;
  for (int i = 0; i < 45; ++i)
    big += "{\"_id\": " + std::to_string(i) + ", \"p\": \"" + std::string(100000, 'p') + "\"}\n";
  test::write_bytes(file("big"), big);
  (void)recorder_->taken();
  auto s = transfer(import_of("big", "jsonLines", "big"));
  EXPECT_EQ(s.at("documents"), 45);
  auto sent = recorder_->taken();
  std::vector<std::size_t> sizes;
  for (const auto& c : sent) {
    if (c.rfind("{ \"insert\"", 0) != 0) continue;
    std::size_t docs = 0;
    for (std::size_t at = c.find("\"p\" :"); at != std::string::npos;
         at = c.find("\"p\" :", at + 1))
      ++docs;
    sizes.push_back(docs);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{42, 3}));
}

TEST_F(TransferImport, DuplicateIdStopsTheSecondBatch) {
  // Record 238 (the 38th of the second batch) repeats record 1's _id.
  std::string text = lines(0, 237) + "{\"_id\": 0}\n" + lines(1000, 1162);
  test::write_bytes(file("dup"), text);
  auto s = transfer(import_of("dup", "jsonLines"));
  EXPECT_EQ(s.at("status"), "failed");
  EXPECT_EQ(s.at("documents"), 237);
  EXPECT_EQ(s.at("message"),
            "A duplicate _id or unique indexed value stopped the import. Stopped in the batch "
            "ending at record 400. 237 documents confirmed. Earlier inserts remain; inspect the "
            "destination before retrying.");
  // FerretDB goes on past the failing document of an ordered insert, so the
  // collection holds more than the 237 the server's reply confirms.
  EXPECT_GE(stored("target").size(), 237u);
}

// FerretDB has no collection validators: the server's refusal (code 121) is
// a fixture reply of MongoDB's shape, answered by the proxy.
TEST_F(TransferImport, ValidationRefusalThroughAFixtureReply) {
  proxy_->answer_command(
      "insert",
      R"({"n": 3, "writeErrors": [{"index": 3, "code": 121, "errmsg": "Document failed validation"}], "ok": 1.0})");
  test::write_bytes(file("v"), lines(0, 10));
  auto s = transfer(import_of("v", "jsonLines"));
  EXPECT_EQ(s.at("status"), "failed");
  EXPECT_EQ(s.at("message"),
            "Collection validation rejected a document. Stopped in the batch ending at record 10. "
            "3 documents confirmed. Earlier inserts remain; inspect the destination before "
            "retrying.");
  proxy_->answer_command(
      "insert",
      R"({"n": 0, "writeErrors": [{"index": 0, "code": 2, "errmsg": "bad"}], "ok": 1.0})");
  EXPECT_EQ(std::string(transfer(import_of("v", "jsonLines")).at("message").as_string())
                .rfind("MongoDB rejected a document in the import batch. Stopped in the batch "
                       "ending at record 10. 0 documents",
                       0),
            0u);
  proxy_->answer_command(
      "insert",
      R"({"n": 10, "writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"}, "ok": 1.0})");
  EXPECT_EQ(std::string(transfer(import_of("v", "jsonLines")).at("message").as_string())
                .rfind("The batch ending at record 10 could not be confirmed; some or all of it "
                       "may have been inserted. 0 documents",
                       0),
            0u);
}

TEST_F(TransferImport, StalledBatchTimesOut) {
  transfers::Limits limits;
  limits.insert = std::chrono::milliseconds(700);
  jobs_->set_limits(limits);
  proxy_->stall_command("insert");
  test::write_bytes(file("s"), lines(0, 250));
  auto s = transfer(import_of("s", "jsonLines"));
  EXPECT_EQ(s.at("status"), "failed");
  EXPECT_EQ(s.at("message"),
            "The batch ending at record 200 timed out; some or all of it may have been inserted. "
            "0 documents confirmed. Earlier inserts remain; inspect the destination before "
            "retrying.");
}

TEST_F(TransferImport, RecordErrorsNameTheirRecord) {
  const std::pair<std::string, std::string> cases[] = {
      {"[{}, {}, 3]", "Record 3: Each JSON record must be a document object."},
      {"[{}, {\"n\": 99999999999999999999}]",
       "Record 2: An integer exceeds BSON Long; use Extended JSON Decimal128."},
  };
  (void)recorder_->taken();
  for (const auto& [bytes, text] : cases) {
    test::write_bytes(file("bad"), bytes);
    auto s = transfer(import_of("bad", "json"));
    EXPECT_EQ(s.at("status"), "failed");
    EXPECT_EQ(std::string(s.at("message").as_string()),
              text +
                  " 0 documents confirmed. Earlier inserts remain; inspect the "
                  "destination before retrying.");
    EXPECT_EQ(s.at("targetChanged"), false);
  }
  // Nothing of the unsent batch reached the server.
  EXPECT_EQ(inserts(), 0u);
  EXPECT_TRUE(stored("target").empty());
}

TEST_F(TransferImport, StopDuringAnInsertConfirmsItThenCancels) {
  // 1,000 records: the first batch's reply is held; the stop comes while
  // it is in flight. Then only 150 records: the held insert is the last.
  const std::pair<int, int> cases[] = {{1000, 200}, {150, 150}};
  for (const auto& [count, confirmed] : cases) {
    SCOPED_TRACE(count);
    const std::string collection = "stop" + std::to_string(count);
    test::write_bytes(file(collection), lines(0, count));
    proxy_->hold_reply("insert");
    (void)recorder_->taken();
    auto r = import_of(collection, "jsonLines", collection);
    const std::string job(r.at("jobId").as_string());
    ASSERT_TRUE(start(r).ok);
    ASSERT_TRUE(proxy_->wait_for_held_replies(1));
    ASSERT_TRUE(call("cancel_document_transfer", {{"jobId", job}}).ok);
    proxy_->release();
    auto s = finished(job);
    EXPECT_EQ(s.at("status"), "cancelled");
    EXPECT_EQ(std::string(s.at("message").as_string()),
              "Transfer cancelled. " + std::to_string(confirmed) +
                  " documents confirmed. Earlier inserts remain; inspect the "
                  "destination before retrying.");
    EXPECT_EQ(stored(collection).size(), static_cast<std::size_t>(confirmed));
    EXPECT_EQ(inserts(), 1u);
  }
}

TEST_F(TransferImport, StopWhileReadingSendsNothing) {
  // 150 records, then a long run of white space: the stop arrives while
  // the reader is in it, with the batch being filled.
  std::string text = lines(0, 150) + std::string(256u << 20, ' ') + "{}\n";
  test::write_bytes(file("long"), text);
  text.clear();
  text.shrink_to_fit();
  (void)recorder_->taken();
  auto r = import_of("long", "jsonLines");
  const std::string job(r.at("jobId").as_string());
  ASSERT_TRUE(start(r).ok);
  while (listed(job).at("status") == "starting") std::this_thread::yield();
  ASSERT_TRUE(call("cancel_document_transfer", {{"jobId", job}}).ok);
  auto s = finished(job);
  EXPECT_EQ(s.at("status"), "cancelled");
  EXPECT_EQ(s.at("message"),
            "Transfer cancelled. 0 documents confirmed. Earlier inserts remain; inspect the "
            "destination before retrying.");
  EXPECT_EQ(inserts(), 0u);
  EXPECT_TRUE(stored("target").empty());
}

// Every type the test server stores, exported by our jobs and by
// mongoexport (canonical and relaxed), imports back equal.
TEST_F(TransferImport, RoundTrips) {
  const char* docs[] = {
      R"({"_id": {"$numberInt": "1"}, "double": {"$numberDouble": "1.5"},
          "negzero": {"$numberDouble": "-0.0"}, "big": {"$numberDouble": "1e300"},
          "string": "text \u00e9\u4e2d\ud83d\ude00 \"q\" \\ \n\t", "doc": {"x": {"y": [1, 2]}},
          "array": [1, "two", {"three": 3}],
          "bin": {"$binary": {"base64": "AAEC/w==", "subType": "00"}},
          "uuid": {"$binary": {"base64": "c8edabc3f7384ca3b68dd1ce0a0ed7a6", "subType": "04"}},
          "oid": {"$oid": "5f1b2c3d4e5f607182930a4b"}, "t": true, "f": false,
          "date": {"$date": {"$numberLong": "1577836800123"}},
          "null": null, "re": {"$regularExpression": {"pattern": "^a.*b$", "options": "im"}},
          "int": {"$numberInt": "-7"}, "long": {"$numberLong": "9007199254740993"},
          "ts": {"$timestamp": {"t": 1700000000, "i": 5}}})",
      R"({"_id": {"$oid": "5f1b2c3d4e5f607182930a4c"}, "nested": [{"a": [null]}], "empty": {}})",
      R"({"_id": "text id", "ctrl": "\u0001\u001f"})",
  };
  std::vector<driver::Document> inserted;
  for (const char* d : docs) inserted.push_back(*driver::Document::from_json(d));
  insert("source", inserted);
  const auto original = stored("source");
  ASSERT_EQ(original.size(), 3u);
  json::array all_columns{"_id", "double", "negzero", "big", "string", "doc",   "array",
                          "bin", "uuid",   "oid",     "t",   "f",      "date",  "null",
                          "re",  "int",    "long",    "ts",  "nested", "empty", "ctrl"};
  int n = 0;
  for (const char* format : {"json", "jsonLines", "csv"}) {
    SCOPED_TRACE(format);
    const std::string name = "ours" + std::to_string(n);
    const std::string collection = "back" + std::to_string(n++);
    auto out = transfer(request("export", format, file(name), "source",
                                {{"columns", all_columns}, {"typedCsv", true}}));
    ASSERT_EQ(out.at("status"), "completed") << out.at("message");
    auto in = transfer(import_of(name, format, collection, true));
    ASSERT_EQ(in.at("status"), "completed") << in.at("message");
    EXPECT_EQ(stored(collection), original);
  }
  auto tool = test::database_tool("mongoexport");
  VELNOR_NEEDS(tool.has_value(), "needs mongoexport (scripts/setup.sh builds it)");
  for (const char* mode : {"canonical", "relaxed"}) {
    SCOPED_TRACE(mode);
    const std::string name = std::string("theirs-") + mode;
    ASSERT_TRUE(test::run_program({*tool, "--uri=" + server_uri_, "--db=" + database_,
                                   "--collection=source", std::string("--jsonFormat=") + mode,
                                   "--quiet", "--out=" + file(name)}));
    const std::string collection = std::string("from-") + mode;
    auto in = transfer(import_of(name, "jsonLines", collection));
    ASSERT_EQ(in.at("status"), "completed") << in.at("message");
    EXPECT_EQ(stored(collection), original);
  }
}

}  // namespace
}  // namespace velnor
