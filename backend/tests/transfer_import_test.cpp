// Import jobs against the test server, through the dispatcher: each format,
// batches as the driver sends them, write errors and their reports, time
// limits, Stop, and round trips with our exports and mongoexport's files.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "db/extended_json.hpp"
#include "db/native.hpp"
#include "server_refusals.hpp"
#include "test_paths.hpp"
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
  // The program's sentence, then the server's code and words.
  const std::string message(s.at("message").as_string());
  EXPECT_TRUE(
      message.starts_with("A duplicate _id or unique indexed value stopped the import (code "
                          "11000 DuplicateKey): "))
      << message;
  // FerretDB's write error carries its code without a name; the outcome
  // names it as every other answer does.
  const auto& outcome = s.at("outcome").as_object();
  EXPECT_EQ(outcome.at("code"), 11000) << outcome;
  EXPECT_EQ(outcome.at("codeName"), "DuplicateKey") << outcome;
  EXPECT_NE(message.find("E11000"), std::string::npos) << message;
  EXPECT_TRUE(
      message.ends_with(". Stopped in the batch ending at record 400. 237 documents "
                        "confirmed. Earlier inserts remain; inspect the destination before "
                        "retrying."))
      << message;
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
            "Collection validation rejected a document (code 121 DocumentValidationFailure): "
            "Document failed validation. "
            "Stopped in the batch ending at record 10. 3 documents confirmed. Earlier inserts "
            "remain; inspect the destination before "
            "retrying.");
  proxy_->answer_command(
      "insert",
      R"({"n": 0, "writeErrors": [{"index": 0, "code": 2, "codeName": "BadValue", "errmsg": "invalid key: \"a.b\""}], "ok": 1.0})");
  EXPECT_EQ(
      std::string(transfer(import_of("v", "jsonLines")).at("message").as_string())
          .rfind("MongoDB rejected a document in the import batch (code 2 BadValue): "
                 "invalid key: \"a.b\". Stopped in the batch ending at record 10. 0 documents",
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

// A batch nothing of which ran: a document the driver will not encode (an
// empty key) is refused before sending and named by its record; a server
// refusal whose code proves nothing ran (FerretDB never answers 13, 59 or
// 238 to an insert: the proxy answers in MongoDB's shape) is told in the
// server's words. Neither says that the batch may have been inserted.
TEST_F(TransferImport, BatchesNothingOfWhichRanSaySo) {
  test::write_bytes(file("empty-key"), lines(0, 2) + R"({"_id": 2, "x": {"": "b"}})" + "\n");
  (void)recorder_->taken();
  auto s = transfer(import_of("empty-key", "jsonLines", "refused"));
  EXPECT_EQ(s.at("status"), "failed");
  EXPECT_EQ(s.at("message"),
            "Record 3 was refused before sending: invalid document for insert: empty key. Nothing "
            "of that batch was sent. 0 documents confirmed. Earlier inserts remain; inspect the "
            "destination before retrying.");
  EXPECT_EQ(inserts(), 0u);
  EXPECT_TRUE(stored("refused").empty());

  test::write_bytes(file("three"), lines(0, 3));
  for (const auto& refusal : test::kNothingRanRefusals) {
    const auto& [code, name] = refusal;
    proxy_->answer_command("insert", test::refusal_reply(refusal, "refused by the server"));
    s = transfer(import_of("three", "jsonLines", "refused"));
    EXPECT_EQ(s.at("status"), "failed");
    EXPECT_EQ(std::string(s.at("message").as_string()),
              "MongoDB rejected the batch ending at record 3 (code " + std::to_string(code) + " " +
                  name +
                  "): refused by the server. Nothing of that batch was "
                  "inserted. 0 documents confirmed. Earlier inserts remain; "
                  "inspect the destination before retrying.");
  }
  proxy_->clear_answers();
  EXPECT_TRUE(stored("refused").empty());

  // A code a server may give at one document, after it inserted others,
  // proves nothing of a batch: here the server inserted all of it, and its
  // answer is replaced by such a refusal of the whole command.
  for (const auto& refusal : test::kDocumentRefusals) {
    const std::string reply = test::refusal_reply(refusal, "refused by the server");
    proxy_->rewrite_replies({"insert"}, [reply](const driver::Document&) {
      return *driver::Document::from_json(reply);
    });
    const std::string collection = "inserted-" + std::to_string(refusal.code);
    s = transfer(import_of("three", "jsonLines", collection));
    EXPECT_EQ(s.at("status"), "failed");
    EXPECT_EQ(std::string(s.at("message").as_string()),
              "The batch ending at record 3 could not be confirmed; some or all of it may have "
              "been inserted. 0 documents confirmed. Earlier inserts remain; inspect the "
              "destination before retrying.")
        << refusal.name;
    EXPECT_EQ(stored(collection).size(), 3u) << refusal.name;
  }
  proxy_->clear_rewrites();

  // The connection cut while the server's reply is on its way back: the
  // batch was inserted, and the import cannot know it.
  (void)recorder_->taken();
  proxy_->hold_reply("insert");
  auto r = import_of("three", "jsonLines", "cut");
  const std::string job(r.at("jobId").as_string());
  ASSERT_TRUE(start(r).ok);
  ASSERT_TRUE(proxy_->wait_for_held_replies(1));
  proxy_->cut();
  proxy_->release();
  s = finished(job);
  EXPECT_EQ(s.at("status"), "failed");
  EXPECT_EQ(std::string(s.at("message").as_string()),
            "The batch ending at record 3 could not be confirmed; some or all of it may have been "
            "inserted. 0 documents confirmed. Earlier inserts remain; inspect the destination "
            "before retrying.");
  EXPECT_EQ(inserts(), 1u);
  EXPECT_EQ(stored("cut").size(), 3u);
}

// JavaScript code is stored with its length, so a NUL inside it is part of
// the value: the whole code goes out, with and without a scope. FerretDB
// stores no JavaScript code, so the insert as the driver sent it is read and
// the proxy answers it.
TEST_F(TransferImport, CodeWithANulCharacterIsSentWhole) {
  test::write_bytes(file("nul-code"),
                    R"({"_id": 1, "c": {"$code": "a\u0000b"}})"
                    "\n"
                    R"({"_id": 2, "c": {"$code": "x\u0000y", "$scope": {"n": 1}}})"
                    "\n");
  proxy_->answer_command("insert", R"({"n": 2, "ok": 1.0})");
  (void)recorder_->taken();
  auto s = transfer(import_of("nul-code", "jsonLines", "code"));
  ASSERT_EQ(s.at("status"), "completed") << s.at("message");
  proxy_->clear_answers();
  std::string sent;
  for (const auto& command : recorder_->taken())
    if (command.rfind("{ \"insert\"", 0) == 0) sent += command;
  EXPECT_NE(sent.find(R"("c" : { "$code" : "a\u0000b" })"), std::string::npos) << sent;
  EXPECT_NE(
      sent.find(R"("c" : { "$code" : "x\u0000y", "$scope" : { "n" : { "$numberInt" : "1" } } })"),
      std::string::npos)
      << sent;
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

// A record as the file holds it: {"_id": n, "v": <text>}.
std::string record(int n, std::string_view value) {
  return "{\"_id\": " + std::to_string(n) + ", \"v\": " + std::string(value) + "}";
}

// The document {_id: n, v: <value>} with the value given in canonical
// Extended JSON, built by libbson's own reader (a separate implementation).
native::Document expected_document(int n, std::string_view canonical) {
  const std::string text = "{\"_id\": {\"$numberInt\": \"" + std::to_string(n) +
                           "\"}, \"v\": " + std::string(canonical) + "}";
  bson_error_t error;
  bson_t* built = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     static_cast<ssize_t>(text.size()), &error);
  EXPECT_NE(built, nullptr) << text << ": " << error.message;
  native::Document out(built != nullptr ? built : bson_new());
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every form of every type that the import reads, canonical and relaxed and
// the older forms Extended JSON v2 keeps, stored exactly: the value the file
// gives, and nothing else.
TEST_F(TransferImport, ExtendedJsonFormsStoreTheirExactValues) {
  struct Case {
    const char* written;    // the value as the file writes it
    const char* canonical;  // what must be stored, in canonical form
  };
  // Types the test server stores: read back by the Node.js driver and
  // compared byte for byte.
  const Case stored_cases[] = {
      {R"({"$oid": "5F1B2C3D4E5F607182930A4B"})", R"({"$oid": "5f1b2c3d4e5f607182930a4b"})"},
      {R"("text \u00e9 \ud83d\ude00 \"q\"")", "\"text \xc3\xa9 \xf0\x9f\x98\x80 \\\"q\\\"\""},
      {R"({"$numberInt": "-7"})", R"({"$numberInt": "-7"})"},
      {"2147483647", R"({"$numberInt": "2147483647"})"},
      {R"({"$numberInt": "-2147483648"})", R"({"$numberInt": "-2147483648"})"},
      {R"({"$numberLong": "9223372036854775807"})", R"({"$numberLong": "9223372036854775807"})"},
      {R"({"$numberLong": "-9223372036854775808"})", R"({"$numberLong": "-9223372036854775808"})"},
      {"3000000000", R"({"$numberLong": "3000000000"})"},
      {R"({"$numberDouble": "1.5"})", R"({"$numberDouble": "1.5"})"},
      {"-0.25e2", R"({"$numberDouble": "-25.0"})"},
      {R"({"$numberDouble": "1.7976931348623157E+308"})",
       R"({"$numberDouble": "1.7976931348623157E+308"})"},
      {"5e-324", R"({"$numberDouble": "5e-324"})"},
      {R"({"$binary": {"base64": "AAEC/w==", "subType": "00"}})",
       R"({"$binary": {"base64": "AAEC/w==", "subType": "00"}})"},
      {R"({"$binary": {"subType": "80", "base64": ""}})",
       R"({"$binary": {"base64": "", "subType": "80"}})"},
      {R"({"$binary": "AAEC", "$type": "5"})",
       R"({"$binary": {"base64": "AAEC", "subType": "05"}})"},
      {R"({"$uuid": "c8edabc3-f738-4CA3-b68d-d1ce0a0ed7a6"})",
       R"({"$binary": {"base64": "yO2rw/c4TKO2jdHOCg7Xpg==", "subType": "04"}})"},
      {R"({"$timestamp": {"t": 1700000000, "i": 5}})",
       R"({"$timestamp": {"t": 1700000000, "i": 5}})"},
      {R"({"$timestamp": {"i": 4294967295, "t": 0}})",
       R"({"$timestamp": {"t": 0, "i": 4294967295}})"},
      {R"({"$regularExpression": {"pattern": "^a.*\\d$", "options": "mi"}})",
       R"({"$regularExpression": {"pattern": "^a.*\\d$", "options": "im"}})"},
      {R"({"$regex": "b", "$options": "s"})",
       R"({"$regularExpression": {"pattern": "b", "options": "s"}})"},
      {R"({"$date": {"$numberLong": "-1"}})", R"({"$date": {"$numberLong": "-1"}})"},
      {R"({"$date": {"$numberLong": "253402300800000"}})",
       R"({"$date": {"$numberLong": "253402300800000"}})"},
      {R"({"$date": "2024-02-29T12:00:00.5+02:00"})",
       R"({"$date": {"$numberLong": "1709200800500"}})"},
      {R"({"$date": "1970-01-01T00:00:00Z"})", R"({"$date": {"$numberLong": "0"}})"},
      {"null", "null"},
      {"true", "true"},
      {R"([1, {"$numberLong": "2"}, {"x": {"$oid": "5f1b2c3d4e5f607182930a4b"}}])",
       R"([{"$numberInt": "1"}, {"$numberLong": "2"}, {"x": {"$oid": "5f1b2c3d4e5f607182930a4b"}}])"},
  };
  std::string text;
  int n = 0;
  for (const auto& c : stored_cases) text += record(++n, c.written) + "\n";
  test::write_bytes(file("forms"), text);
  auto s = transfer(import_of("forms", "jsonLines", "forms"));
  ASSERT_EQ(s.at("status"), "completed") << s.at("message");
  const auto read = test::run_program(
      {"node", std::string(VELNOR_SOURCE_DIR) + "/backend/tests/tools/raw_documents.mjs",
       server_uri_, database_, "forms"});
  ASSERT_TRUE(read.has_value()) << "the Node.js driver could not read the collection";
  std::istringstream lines(*read);
  std::string line;
  n = 0;
  for (const auto& c : stored_cases) {
    SCOPED_TRACE(c.written);
    ++n;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, hex(expected_document(n, c.canonical).bytes()));
  }
  EXPECT_FALSE(std::getline(lines, line));

  // What the test server refuses to store (FerretDB has no Decimal128,
  // MinKey, MaxKey, JavaScript code, symbols, DBPointers, undefined and no
  // non-finite doubles, no arrays in arrays and no field names starting
  // with "$" as a DBRef has them, and it stores -0.0 as 0.0): the insert as the driver sent it is
  // compared, and the proxy answers it with a fixture reply of MongoDB's shape.
  const Case sent_cases[] = {
      {R"({"$numberDecimal": "1.23"})", R"({"$numberDecimal": "1.23"})"},
      {R"({"$numberDecimal": "-1.5E-6143"})", R"({"$numberDecimal": "-1.5E-6143"})"},
      {R"({"$numberDecimal": "Infinity"})", R"({"$numberDecimal": "Infinity"})"},
      {R"({"$numberDouble": "Infinity"})", R"({"$numberDouble": "Infinity"})"},
      {R"({"$numberDouble": "-Infinity"})", R"({"$numberDouble": "-Infinity"})"},
      {R"({"$numberDouble": "NaN"})", R"({"$numberDouble": "NaN"})"},
      {R"({"$numberDouble": "-0.0"})", R"({"$numberDouble": "-0.0"})"},
      {"-0.0", R"({"$numberDouble": "-0.0"})"},
      {R"({"$minKey": 1})", R"({"$minKey": 1})"},
      {R"({"$maxKey": 1})", R"({"$maxKey": 1})"},
      {R"({"$code": "function () {}"})", R"({"$code": "function () {}"})"},
      {R"({"$scope": {"a": 1}, "$code": "a"})",
       R"({"$code": "a", "$scope": {"a": {"$numberInt": "1"}}})"},
      {R"({"$symbol": "s"})", R"({"$symbol": "s"})"},
      {R"({"$dbPointer": {"$ref": "c", "$id": {"$oid": "5f1b2c3d4e5f607182930a4b"}}})",
       R"({"$dbPointer": {"$ref": "c", "$id": {"$oid": "5f1b2c3d4e5f607182930a4b"}}})"},
      {R"({"$undefined": true})", R"({"$undefined": true})"},
      {R"({"$ref": "c", "$id": {"$numberInt": "1"}})",
       R"({"$ref": "c", "$id": {"$numberInt": "1"}})"},
      {R"([[], [{"$numberLong": "2"}]])", R"([[], [{"$numberLong": "2"}]])"},
  };
  text.clear();
  n = 0;
  for (const auto& c : sent_cases) text += record(++n, c.written) + "\n";
  test::write_bytes(file("unstored"), text);
  proxy_->answer_command("insert", R"({"n": 17, "ok": 1.0})");
  (void)recorder_->taken();
  s = transfer(import_of("unstored", "jsonLines", "unstored"));
  ASSERT_EQ(s.at("status"), "completed") << s.at("message");
  proxy_->clear_answers();
  std::string sent;
  for (const auto& command : recorder_->taken())
    if (command.rfind("{ \"insert\"", 0) == 0) sent += command;
  n = 0;
  for (const auto& c : sent_cases) {
    SCOPED_TRACE(c.written);
    char* json =
        bson_as_canonical_extended_json(expected_document(++n, c.canonical).get(), nullptr);
    EXPECT_NE(sent.find(json), std::string::npos) << sent;
    bson_free(json);
  }
}

// Each malformed wrapper and value text stops the import at its record with
// the reader's sentence; nothing of the batch reaches the server.
TEST_F(TransferImport, MalformedExtendedJsonIsRefusedAtItsRecord) {
  const char* cases[] = {
      // Decimal128 texts the value model refuses, and a number for the text.
      R"({"$numberDecimal": "1.23abc"})",
      R"({"$numberDecimal": "1e"})",
      R"({"$numberDecimal": "E02"})",
      R"({"$numberDecimal": "."})",
      R"({"$numberDecimal": "-"})",
      R"({"$numberDecimal": "Infinit"})",
      R"({"$numberDecimal": ""})",
      R"({"$numberDecimal": "1234567890123456789012345678901234567"})",
      R"({"$numberDecimal": 1.5})",
      // ObjectIds.
      R"({"$oid": "5f1b2c3d4e5f607182930a4"})",
      R"({"$oid": "5f1b2c3d4e5f607182930a4g"})",
      R"({"$oid": " 5f1b2c3d4e5f607182930a4b"})",
      R"({"$oid": 1})",
      R"({"$oid": "5f1b2c3d4e5f607182930a4b", "x": 1})",
      // 32- and 64-bit integers.
      R"({"$numberInt": "2147483648"})",
      R"({"$numberInt": "1.0"})",
      R"({"$numberInt": ""})",
      R"({"$numberInt": 5})",
      R"({"$numberLong": "9223372036854775808"})",
      R"({"$numberLong": "-9223372036854775809"})",
      R"({"$numberLong": "1e3"})",
      R"({"$numberLong": 7})",
      // Doubles.
      R"({"$numberDouble": "1.0E+"})",
      R"({"$numberDouble": "abc"})",
      R"({"$numberDouble": "inf"})",
      R"({"$numberDouble": "0x10"})",
      R"({"$numberDouble": "1e400"})",
      R"({"$numberDouble": 1.5})",
      "1e400",
      // Binary and UUID.
      R"({"$binary": {"base64": "AAECAw", "subType": "00"}})",
      R"({"$binary": {"base64": "AAEC", "subType": "100"}})",
      R"({"$binary": {"base64": "AAEC", "subType": "zz"}})",
      R"({"$binary": {"base64": "AAEC"}})",
      R"({"$binary": {"base64": "AAEC", "subType": "00", "x": 1}})",
      R"({"$binary": {"base64": "AAEC", "subType": 0}})",
      R"({"$binary": "AAEC"})",
      R"({"$binary": {"base64": "AAEC", "subType": "00"}, "$type": "00"})",
      R"({"$uuid": "c8edabc3f7384ca3b68dd1ce0a0ed7a6"})",
      R"({"$uuid": "c8edabc3-f738-4ca3-b68d-d1ce0a0ed7a"})",
      // Dates: a bare number is not a form of Extended JSON v2.
      R"({"$date": 42})",
      R"({"$date": {"$numberLong": "x"}})",
      R"({"$date": "2024-02-30T00:00:00Z"})",
      R"({"$date": "2024-01-01"})",
      R"({"$date": {"$numberLong": "1"}, "x": 1})",
      R"({"$date": {"$numberLong": 1}})",
      // Timestamps.
      R"({"$timestamp": {"t": -1, "i": 0}})",
      R"({"$timestamp": {"t": 4294967296, "i": 0}})",
      R"({"$timestamp": {"t": 1}})",
      R"({"$timestamp": {"t": 1.0, "i": 0}})",
      // Regular expressions.
      R"({"$regularExpression": {"pattern": "a"}})",
      R"({"$regularExpression": {"pattern": 1, "options": ""}})",
      R"({"$regularExpression": {"pattern": "a", "options": "", "x": 1}})",
      R"({"$regularExpression": {"pattern": "a\u0000b", "options": ""}})",
      // Keys, code, symbols, pointers, undefined.
      R"({"$minKey": 0})",
      R"({"$minKey": "1"})",
      R"({"$maxKey": 2})",
      R"({"$undefined": false})",
      R"({"$code": 1})",
      R"({"$code": "a", "$scope": 1})",
      R"({"$symbol": 1})",
      R"({"$dbPointer": {"$ref": "c", "$id": "5f1b2c3d4e5f607182930a4b"}})",
      // Two wrappers in one object.
      R"({"$oid": "5f1b2c3d4e5f607182930a4b", "$symbol": "x"})",
  };
  (void)recorder_->taken();
  for (const char* value : cases) {
    SCOPED_TRACE(value);
    test::write_bytes(file("bad"), record(1, "2") + "\n" + record(2, value) + "\n");
    auto s = transfer(import_of("bad", "jsonLines", "refused"));
    EXPECT_EQ(s.at("status"), "failed");
    EXPECT_EQ(std::string(s.at("message").as_string()),
              "Record 2: Invalid MongoDB Extended JSON value. 0 documents confirmed. Earlier "
              "inserts remain; inspect the destination before retrying.");
  }
  EXPECT_EQ(inserts(), 0u);
  EXPECT_TRUE(stored("refused").empty());
}

// Nesting: 128 levels of arrays and objects, the record's own document
// counted, are imported and read back; 129 are refused before anything is
// sent. A document typed for insert keeps the same limit.
TEST_F(TransferImport, NestingOf128LevelsImports) {
  auto nested = [](int levels) {
    std::string text = "{\"_id\": 1, \"a\": ";
    for (int i = 1; i < levels; ++i) text += "{\"a\": ";
    text += "1";
    for (int i = 1; i < levels; ++i) text += "}";
    return text + "}";
  };
  test::write_bytes(file("deep128"), nested(128));
  auto s = transfer(import_of("deep128", "jsonLines", "deep"));
  ASSERT_EQ(s.at("status"), "completed") << s.at("message");
  // The stored document reads back through the value model, as the query
  // grid reads it.
  const auto docs = stored("deep");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(std::count(docs[0].begin(), docs[0].end(), '{'), 128 + 2);
  auto found = call("query_documents", {{"id", id_},
                                        {"database", database_},
                                        {"collection", "deep"},
                                        {"filter", "{}"},
                                        {"limit", 1}});
  ASSERT_TRUE(found.ok) << found.json;
  std::size_t objects = 0;
  for (auto at = found.json.find(R"("type":"object")"); at != std::string::npos;
       at = found.json.find(R"("type":"object")", at + 1)) {
    ++objects;
  }
  EXPECT_EQ(objects, 128u) << found.json.substr(0, 300);

  (void)recorder_->taken();
  test::write_bytes(file("deep129"), nested(129));
  s = transfer(import_of("deep129", "jsonLines", "deeper"));
  EXPECT_EQ(std::string(s.at("message").as_string()),
            "Record 1: Invalid JSON or duplicate object keys. 0 documents confirmed. Earlier "
            "inserts remain; inspect the destination before retrying.");
  EXPECT_EQ(inserts(), 0u);

  // The same text typed for insert: 128 levels are stored and read back as
  // the import stored them; 129 are refused before anything is sent.
  (void)recorder_->taken();
  auto answer = call(
      "insert_document",
      {{"id", id_}, {"database", database_}, {"collection", "typed"}, {"source", nested(128)}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"status":"applied","insertedId":{"type":"int32","value":1}})");
  EXPECT_EQ(stored("typed"), docs);
  EXPECT_EQ(inserts(), 1u);
  answer = call(
      "insert_document",
      {{"id", id_}, {"database", database_}, {"collection", "typed"}, {"source", nested(129)}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"status":"not_sent","message":"invalid BSON document edit"})");
  EXPECT_EQ(inserts(), 0u);
  EXPECT_EQ(stored("typed").size(), 1u);
}

}  // namespace
}  // namespace velnor
