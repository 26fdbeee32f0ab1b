// Export jobs against the test server, through the dispatcher: the files
// read back byte for byte, the commands the driver sent, Stop and the
// other ways an export ends without publishing anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "transfer_fixture.hpp"

namespace velnor {
namespace {

namespace json = boost::json;

// Runs whole export jobs and compares three things: the published file, the status the page would
// see, and the commands that reached the server. Each test fills a collection and builds a
// request, then either waits for the result with transfer, or starts the job and steps in while
// the proxy holds a command. For the second kind the order matters: set the stall, start the job,
// wait until the command is held, then cancel, reconnect or create a file. Tests of exports that
// fail or are stopped also look at the output folder, where the job must leave nothing of its own.
driver::Document doc(const char* relaxed) {
  auto parsed = driver::Document::from_json(relaxed);
  EXPECT_TRUE(parsed) << relaxed;
  // After a failed parse the caller still gets an empty document, so the test reports the bad text
  // and goes on.
  return parsed ? *parsed : driver::Document();
}

class TransferExport : public test::TransferFixture {
 protected:
  // The a values cover the CSV quoting cases: plain text, a comma and a double quote. n equals
  // _id, so a filter on n picks known documents.
  void insert_three() {
    insert("items", {doc(R"({"_id": 1, "a": "plain", "n": 1})"),
                     doc(R"({"_id": 2, "a": "with, comma", "n": 2})"),
                     doc(R"({"_id": 3, "a": "q\"uote", "n": 3})")});
  }
  // Exports read 100 documents per batch. With 250, find brings 100 and two getMore commands bring
  // 100 and 50, so a stalled getMore stops a job after exactly 100.
  void insert_many(int count) {
    std::vector<driver::Document> docs;
    for (int i = 0; i < count; ++i) {
      driver::Document d;
      BSON_APPEND_INT32(d.mut(), "_id", i);
      BSON_APPEND_UTF8(d.mut(), "s", "some text to make the document a little larger");
      docs.push_back(std::move(d));
    }
    insert("items", docs);
  }
  // Keeps the commands whose text begins with the given name. The name is the first key of a
  // command, so one that only mentions the word further in is not counted.
  std::vector<std::string> commands_named(const std::string& name) {
    std::vector<std::string> out;
    for (auto& c : recorder_->taken())
      if (c.find("\"" + name + "\"") != std::string::npos && c.rfind("{ \"" + name, 0) == 0)
        out.push_back(c);
    return out;
  }
};

// Canonical Extended JSON without spaces: the stored 1 is written as {"$numberInt":"1"}, and
// fields keep their stored order.
constexpr const char* kD1 = R"({"_id":{"$numberInt":"1"},"a":"plain","n":{"$numberInt":"1"}})";
constexpr const char* kD2 =
    R"({"_id":{"$numberInt":"2"},"a":"with, comma","n":{"$numberInt":"2"}})";
constexpr const char* kD3 = R"({"_id":{"$numberInt":"3"},"a":"q\"uote","n":{"$numberInt":"3"}})";

TEST_F(TransferExport, FindAndPipelineInEveryFormat) {
  insert_three();
  struct Case {
    const char* format;
    bool typed;
    bool pipeline;
    std::string expected;  // empty: a workbook
  };
  const std::string d3 = kD3, d2 = kD2, d1 = kD1;
  // The find cases keep n >= 2 in descending order, giving documents 3 and 2; the pipeline cases
  // keep n <= 2 ascending, giving 1 and 2. In typed CSV each cell is first the value's JSON text
  // and is then quoted for CSV: 3 becomes {"$numberInt":"3"}, and its inner quotes are doubled.
  const Case cases[] = {
      {"json", false, false, "[\n" + d3 + ",\n" + d2 + "\n]\n"},
      {"jsonLines", false, false, d3 + "\n" + d2 + "\n"},
      {"csv", false, false, "_id,a\n3,\"q\"\"uote\"\n2,\"with, comma\"\n"},
      {"csv", true, false,
       "_id,a\n\"{\"\"$numberInt\"\":\"\"3\"\"}\",\"\"\"q\\\"\"uote\"\"\"\n"
       "\"{\"\"$numberInt\"\":\"\"2\"\"}\",\"\"\"with, comma\"\"\"\n"},
      {"xlsx", false, false, ""},
      {"json", false, true, "[\n" + d1 + ",\n" + d2 + "\n]\n"},
      {"jsonLines", false, true, d1 + "\n" + d2 + "\n"},
      {"csv", false, true, "_id,a\n1,plain\n2,\"with, comma\"\n"},
      {"xlsx", false, true, ""},
  };
  // Numbers the output files so that no case meets a file an earlier one published, which would
  // make its export fail.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.pipeline ? " pipeline" : " find"));
    // The typed path keeps its "./" in the status; the file lands beside it.
    const std::string name = "out" + std::to_string(n++);
    const std::string typed_path = files_.path().string() + "/./" + name;
    // The columns shape the CSV only; the JSON results expected above still carry n.
    json::object changes{{"columns", json::array{"_id", "a"}}, {"typedCsv", c.typed}};
    if (c.pipeline) {
      changes["aggregation"] =
          json::object{{"pipeline", "[{$match: {n: {$lte: 2}}}, {$sort: {n: 1}}]"}};
    } else {
      changes["filter"] = "{n: {$gte: 2}}";
      changes["sort"] = "{n: -1}";
    }
    (void)recorder_->taken();
    // The commands discarded just above belong to the inserts and earlier cases, so exactly one
    // query is left to count below.
    auto r = request("export", c.format, typed_path, "items", changes);
    auto s = transfer(r);
    EXPECT_EQ(s.at("status"), "completed") << s.at("message");
    EXPECT_EQ(s.at("message"), "Exported 2 documents.");
    EXPECT_EQ(s.at("documents"), 2);
    EXPECT_EQ(s.at("path").as_string(), typed_path);
    EXPECT_EQ(s.at("targetChanged"), false);
    const auto bytes = test::read_bytes(file(name));
    if (c.expected.empty()) {
      // A workbook is a ZIP archive, so its opening signature is checked instead of bytes.
      EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    } else {
      EXPECT_EQ(bytes, c.expected);
    }
    struct stat info {};
    ASSERT_EQ(::stat(file(name).c_str(), &info), 0);
    // The mask drops the file type bits; what remains allows reading and writing by the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    if (c.pipeline) {
      auto sent = commands_named("aggregate");
      ASSERT_EQ(sent.size(), 1u);
      // An aggregation carries its batch size inside "cursor" and a limit of 30000 ms, while a
      // find has batchSize at the top level and no time limit.
      EXPECT_NE(sent[0].find(R"("cursor" : { "batchSize" : { "$numberInt" : "100" } })"),
                std::string::npos)
          << sent[0];
      EXPECT_NE(sent[0].find(R"("maxTimeMS" : { "$numberInt" : "30000" })"), std::string::npos)
          << sent[0];
    } else {
      auto sent = commands_named("find");
      ASSERT_EQ(sent.size(), 1u);
      // The request sorts by n alone. The export appends _id as the last key, so documents with
      // equal n still come in a fixed order.
      EXPECT_NE(
          sent[0].find(
              R"("sort" : { "n" : { "$numberInt" : "-1" }, "_id" : { "$numberInt" : "1" } })"),
          std::string::npos)
          << sent[0];
      EXPECT_NE(sent[0].find(R"("batchSize" : { "$numberInt" : "100" })"), std::string::npos);
      EXPECT_EQ(sent[0].find("maxTimeMS"), std::string::npos);
    }
  }
  // Nothing but the published files: every temporary is gone.
  for (const auto& entry : entries()) EXPECT_EQ(entry.rfind(".tmp", 0), std::string::npos);
}

TEST_F(TransferExport, SortWithItsOwnIdIsKept) {
  insert_three();
  // This sort already names _id, so none is appended and its descending order stands. The
  // projection only excludes a, so _id stays in the output.
  auto r = request("export", "jsonLines", file("o"), "items",
                   {{"sort", "{_id: -1, n: 1}"}, {"projection", "{a: 0}"}});
  EXPECT_EQ(transfer(r).at("status"), "completed");
  auto sent = commands_named("find");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(
      sent[0].find(R"("sort" : { "_id" : { "$numberInt" : "-1" }, "n" : { "$numberInt" : "1" } })"),
      std::string::npos)
      << sent[0];
  EXPECT_EQ(test::read_bytes(file("o")), R"({"_id":{"$numberInt":"3"},"n":{"$numberInt":"3"}})"
                                         "\n"
                                         R"({"_id":{"$numberInt":"2"},"n":{"$numberInt":"2"}})"
                                         "\n"
                                         R"({"_id":{"$numberInt":"1"},"n":{"$numberInt":"1"}})"
                                         "\n");
}

TEST_F(TransferExport, EmptyResultsPublishTheFrame) {
  // Without documents only the frame is left: brackets around an empty line for JSON, nothing at
  // all for JSON Lines, and the header row for CSV.
  const std::pair<const char*, std::string> cases[] = {
      {"json", std::string("[\n\n]\n")}, {"jsonLines", ""}, {"csv", "a\n"}};
  for (const auto& [format, expected] : cases) {
    auto r = request("export", format, file(format), "nothing", {{"columns", json::array{"a"}}});
    auto s = transfer(r);
    EXPECT_EQ(s.at("message"), "Exported 0 documents.");
    EXPECT_EQ(test::read_bytes(file(format)), expected);
  }
}

// Every type the test server stores, exported as JSON Lines and by
// mongoexport in canonical mode: equal as Extended JSON values.
TEST_F(TransferExport, JsonLinesMatchMongoexport) {
  auto tool = test::database_tool("mongoexport");
  VELNOR_NEEDS(tool.has_value(), "needs mongoexport (scripts/setup.sh builds it)");
  // Several values sit at edges where a lossy conversion would show. The long 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, "negzero" must keep its sign, and "old" lies one
  // millisecond before the start of year 1.
  const char* docs[] = {
      R"({"_id": {"$numberInt": "1"}, "double": {"$numberDouble": "1.5"},
          "negzero": {"$numberDouble": "-0.0"}, "big": {"$numberDouble": "1e300"},
          "string": "text \u00e9\u4e2d\ud83d\ude00 \"q\" \\ \n\t", "doc": {"x": {"y": [1, 2]}},
          "array": [1, "two", {"three": 3}], "bin": {"$binary": {"base64": "AAEC/w==", "subType": "00"}},
          "uuid": {"$binary": {"base64": "c8edabc3f7384ca3b68dd1ce0a0ed7a6", "subType": "04"}},
          "oid": {"$oid": "5f1b2c3d4e5f607182930a4b"}, "t": true, "f": false,
          "date": {"$date": {"$numberLong": "1577836800123"}},
          "old": {"$date": {"$numberLong": "-62135596800001"}},
          "null": null, "re": {"$regularExpression": {"pattern": "^a.*b$", "options": "im"}},
          "int": {"$numberInt": "-7"}, "long": {"$numberLong": "9007199254740993"},
          "ts": {"$timestamp": {"t": 1700000000, "i": 5}}})",
      R"({"_id": {"$oid": "5f1b2c3d4e5f607182930a4c"}, "nested": [{"a": [null]}], "empty": {}, "emptyArray": []})",
      R"({"_id": "text id", "ctrl": "\u0001\u001f"})",
  };
  std::vector<driver::Document> inserted;
  for (const char* d : docs) {
    auto parsed = driver::Document::from_json(d);
    ASSERT_TRUE(parsed) << parsed.error() << d;
    inserted.push_back(*parsed);
  }
  insert("items", inserted);
  auto s = transfer(request("export", "jsonLines", file("ours.jsonl")));
  ASSERT_EQ(s.at("status"), "completed") << s.at("message");
  // Lines are paired by position further down, so the tool is told to sort by _id.
  auto theirs =
      test::run_program({*tool, "--uri=" + server_uri_, "--db=" + database_, "--collection=items",
                         "--jsonFormat=canonical", "--quiet", "--sort={\"_id\":1}"});
  ASSERT_TRUE(theirs);
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  };
  auto ours = lines(test::read_bytes(file("ours.jsonl")));
  auto their_lines = lines(*theirs);
  // Both counts are settled first, because the loop indexes the two lists together.
  ASSERT_EQ(ours.size(), their_lines.size());
  ASSERT_EQ(ours.size(), 3u);
  for (std::size_t i = 0; i < ours.size(); ++i) {
    // Both lines are parsed back before comparing, so spacing and number formatting do not matter,
    // while field order, types and values still do.
    auto a = driver::Document::from_json(ours[i]);
    auto b = driver::Document::from_json(their_lines[i]);
    ASSERT_TRUE(a && b) << ours[i] << "\n" << their_lines[i];
    EXPECT_TRUE(bson_equal(&a->get(), &b->get())) << ours[i] << "\n" << their_lines[i];
  }
}

TEST_F(TransferExport, StopWhileHeldPublishesNothing) {
  insert_many(250);
  // Set before the start, or the first getMore could pass before the stall is in place.
  proxy_->stall_command("getMore");
  auto r = request("export", "json", file("held.json"));
  const std::string job(r.at("jobId").as_string());
  ASSERT_TRUE(start(r).ok);
  ASSERT_TRUE(proxy_->wait_for_held(1));
  EXPECT_EQ(listed(job).at("status"), "running");
  // The 100 documents are the first batch, which came with the reply to find; the held getMore has
  // added nothing yet.
  EXPECT_EQ(listed(job).at("documents"), 100);
  // The getMore is never released here, so the job has to end while its read is still waiting.
  ASSERT_TRUE(call("cancel_document_transfer", {{"jobId", job}}).ok);
  auto s = finished(job);
  EXPECT_EQ(s.at("status"), "cancelled");
  EXPECT_EQ(s.at("message"),
            "Transfer cancelled. 100 documents confirmed. No output file was published.");
  EXPECT_TRUE(entries().empty());
}

TEST_F(TransferExport, FileCreatedMeanwhileStaysUntouched) {
  insert_many(250);
  proxy_->stall_command("getMore");
  auto r = request("export", "jsonLines", file("taken.jsonl"));
  const std::string job(r.at("jobId").as_string());
  ASSERT_TRUE(start(r).ok);
  ASSERT_TRUE(proxy_->wait_for_held(1));
  // The name was free when the job started, so the collision can only be met when the finished
  // file is published.
  test::write_bytes(file("taken.jsonl"), "mine");
  proxy_->release();
  auto s = finished(job);
  EXPECT_EQ(s.at("status"), "failed");
  // All 250 documents were read and counted before publishing failed, and the count is reported
  // although no output appeared.
  EXPECT_EQ(s.at("message"),
            "Could not publish the output file; it may already exist. 250 documents confirmed. "
            "No output file was published.");
  EXPECT_EQ(test::read_bytes(file("taken.jsonl")), "mine");
  // The single entry also shows that the temporary file is gone.
  EXPECT_EQ(entries(), std::vector<std::string>{"taken.jsonl"});
}

TEST_F(TransferExport, ReconnectEndsTheExport) {
  insert_many(250);
  proxy_->stall_command("getMore");
  auto r = request("export", "json", file("moved.json"));
  const std::string job(r.at("jobId").as_string());
  ASSERT_TRUE(start(r).ok);
  ASSERT_TRUE(proxy_->wait_for_held(1));
  // Connects the same id again while the job waits, so once the proxy lets go, the export finds
  // its connection replaced.
  auto reconnected = test::run_task(state_.registry->connect(id_));
  ASSERT_TRUE(reconnected) << reconnected.error();
  proxy_->release();
  auto s = finished(job);
  EXPECT_EQ(s.at("status"), "failed");
  // Only the opening sentence is compared; what follows it is left open.
  EXPECT_EQ(
      std::string(s.at("message").as_string()).rfind("The connection changed or disconnected. ", 0),
      0u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(TransferExport, StalledStepsTimeOut) {
  insert_many(250);
  transfers::Limits limits;
  // Long enough for the steps that are not held: after the first case cuts
  // the connections, opening the second case's query signs in again, which
  // takes most of a second under the thread sanitizer.
  limits.export_step = std::chrono::seconds(3);
  jobs_->set_limits(limits);
  // Holding find stalls the opening of the query, and holding getMore stalls a later read, so each
  // step's timeout shows its own message.
  const std::pair<const char*, const char*> cases[] = {
      {"find", "Opening the export query timed out."},
      {"getMore", "Reading the export query timed out."}};
  for (const auto& [command, text] : cases) {
    SCOPED_TRACE(command);
    proxy_->stall_command(command);
    auto s = transfer(request("export", "json", file(command)));
    EXPECT_EQ(s.at("status"), "failed");
    // The added space means the whole sentence has to match and more text has to follow it.
    EXPECT_EQ(std::string(s.at("message").as_string()).rfind(std::string(text) + " ", 0), 0u)
        << s.at("message");
    // Clears this case's stall before the next one sets its own.
    proxy_->cut();
    proxy_->release();
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(TransferExport, NonUtf8ServerStringFailsItsDocument) {
  const std::string ns = database_ + ".items";
  // Replaces the server's reply to find with a hand-built one: a single document whose s holds the
  // bytes FF FE, which are not UTF-8.
  proxy_->rewrite_replies({"find"}, [ns](const driver::Document&) {
    driver::Document out;
    // Each child document is written in place inside its parent, so they are closed innermost
    // first: d, then batch, then cursor. A parent takes further fields only after its child is
    // closed.
    bson_t cursor, batch, d;
    BSON_APPEND_DOCUMENT_BEGIN(out.mut(), "cursor", &cursor);
    BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
    BSON_APPEND_DOCUMENT_BEGIN(&batch, "0", &d);
    BSON_APPEND_INT32(&d, "_id", 1);
    // The lengths are passed explicitly: one byte of key and two bytes of value.
    bson_append_utf8(&d, "s", 1, "\xff\xfe", 2);
    bson_append_document_end(&batch, &d);
    bson_append_array_end(&cursor, &batch);
    // A cursor id of 0 tells the driver that the result is complete, so no getMore follows.
    BSON_APPEND_INT64(&cursor, "id", 0);
    BSON_APPEND_UTF8(&cursor, "ns", ns.c_str());
    bson_append_document_end(out.mut(), &cursor);
    BSON_APPEND_DOUBLE(out.mut(), "ok", 1.0);
    return out;
  });
  auto s = transfer(request("export", "jsonLines", file("bad")));
  // The count stays at 0 because the document that fails to decode is not confirmed.
  EXPECT_EQ(s.at("message"),
            "Could not decode an exported BSON document. 0 documents confirmed. No output file "
            "was published.");
  EXPECT_TRUE(entries().empty());
}

TEST_F(TransferExport, ImportStartedWhenTheExportReadsFinishedIsNotRefused) {
  insert_many(150);
  test::write_bytes(file("in.json"), "[]");
  auto r = request("export", "json", file("first.json"));
  const std::string job(r.at("jobId").as_string());
  ASSERT_TRUE(start(r).ok);
  // Polls without a pause so that the import starts as soon as the status leaves "starting" and
  // "running". By the time an export reads as finished, it must no longer stand in the way of
  // another transfer.
  for (;;) {
    auto s = listed(job);
    const std::string word(s.at("status").as_string());
    if (word != "starting" && word != "running") break;
  }
  // Only the acceptance of the start is checked; how the import of the empty array ends does not
  // matter here.
  auto import = start(request("import", "json", file("in.json")));
  EXPECT_TRUE(import.ok) << import.json;
}

}  // namespace
}  // namespace velnor
