// Transfer requests, their preparation and the transfer job registry (with a
// worker of the test's own where the registry alone is under test).
#include "db/transfers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>
#include <future>
#include <thread>

#include "runtime.hpp"
#include "test_support.hpp"
#include "transfer_fixture.hpp"

namespace velnor {
namespace {

namespace json = boost::json;
using transfer_format::Format;
using transfers::Direction;
using transfers::TransferRequest;

// A fixed, well-formed id for tests that call the reader or the preparation directly. The same
// UUID in braces and capitals is one of the accepted cases of the preparation.
constexpr const char* kJob = "0f8e3b4c-2a6d-4e1f-9b7a-5c3d2e1f0a9b";

// A request the reader accepts as it stands, so a test that changes one thing can blame the
// outcome on that change. The two optional keys, aggregation and legacyUuidRepresentation, are
// left out.
json::object base_request() {
  return json::object{{"jobId", kJob},
                      {"id", "c1"},
                      {"database", "db"},
                      {"collection", "c"},
                      {"direction", "export"},
                      {"format", "json"},
                      {"path", "/tmp/x.json"},
                      {"typedCsv", false},
                      {"columns", json::array{}},
                      {"filter", "{}"},
                      {"sort", "{}"},
                      {"projection", "{}"}};
}

TEST(TransferRequestRead, RefusesWhatIsNotInTheTable) {
  struct Case {
    const char* name;
    std::function<void(json::object&)> change;
    // A fragment to look for in the error and not the whole text, so a row need not repeat the
    // list of accepted words or the position that may surround it.
    const char* error;  // empty: accepted
  };
  // Null is not treated alike everywhere: a null aggregation counts as absent and is accepted,
  // while a null representation is refused although leaving the key out is fine.
  const Case cases[] = {
      {"complete", [](json::object&) {}, ""},
      {"unknown key", [](json::object& r) { r["bogus"] = 1; }, "unknown field `bogus`"},
      {"unknown key in aggregation",
       [](json::object& r) {
         // The pipeline is valid here, so the extra key is the sole reason to refuse. It shows
         // that the nested object is held to its own list of keys as well.
         r["aggregation"] = json::object{{"pipeline", "[]"}, {"extra", 1}};
       },
       "unknown field `extra`, expected `pipeline` or `through`"},
      {"null representation", [](json::object& r) { r["legacyUuidRepresentation"] = nullptr; },
       "invalid type: null"},
      {"unknown representation", [](json::object& r) { r["legacyUuidRepresentation"] = "go"; },
       "unknown variant `go`, expected one of `csharp`, `java`, `python`"},
      {"negative through",
       [](json::object& r) {
         // Signed on purpose: the count has to be refused while reading, before it could be turned
         // into a huge unsigned number.
         r["aggregation"] = json::object{{"pipeline", "[]"}, {"through", -1}};
       },
       "invalid type: integer `-1`"},
      {"missing path", [](json::object& r) { r.erase("path"); }, "missing field `path`"},
      {"typedCsv as text", [](json::object& r) { r["typedCsv"] = "yes"; }, "invalid type"},
      {"unknown format", [](json::object& r) { r["format"] = "xml"; }, "unknown variant `xml`"},
      {"null aggregation", [](json::object& r) { r["aggregation"] = nullptr; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because the change edits it in place and erased or replaced keys
    // would otherwise carry over.
    json::object r = base_request();
    c.change(r);
    auto read = transfers::read_request(r);
    if (*c.error == '\0') {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

TEST(TransferRequestRead, RepresentationDefaultsToCsharpAndReadsItsWords) {
  // One request is changed step by step, so the later checks also carry the earlier changes.
  json::object r = base_request();
  auto absent = transfers::read_request(r);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->legacy_uuid, import_constructors::LegacyRepresentation::CSharp);
  r["legacyUuidRepresentation"] = "python";
  EXPECT_EQ(transfers::read_request(r)->legacy_uuid,
            import_constructors::LegacyRepresentation::Python);
  // An object with the word as its key and null as its value is read like the plain word.
  r["legacyUuidRepresentation"] = json::object{{"java", nullptr}};
  EXPECT_EQ(transfers::read_request(r)->legacy_uuid,
            import_constructors::LegacyRepresentation::Java);
  // Reading takes a through of 2 although the pipeline has no stages. Whether the stage exists is
  // decided later, by prepare.
  r["aggregation"] = json::object{{"pipeline", "[]"}, {"through", 2}};
  EXPECT_EQ(transfers::read_request(r)->aggregation->through, 2u);
}

// ---- preparation on a temporary tree ----

class TransferPrepare : public ::testing::Test {
 protected:
  // Lays out one example of each kind of path the cases need: a folder, a regular file, a link to
  // that file and a link to nothing. GoogleTest makes a new fixture for every test, so each one
  // starts from this tree.
  void SetUp() override {
    const auto& root = dir_.path();
    std::filesystem::create_directory(root / "sub");
    test::write_bytes(root / "input.json", "[]");
    std::filesystem::create_symlink(root / "input.json", root / "link.json");
    // The target is never created, and create_symlink does not need it to exist. An import through
    // this link finds no file, while an export to it is refused because the name is taken.
    std::filesystem::create_symlink(root / "missing.json", root / "dangling.json");
  }

  // Fills the struct directly, without read_request, so the preparation is tested alone. The
  // fields not set here, such as the columns and the aggregation, keep their defaults.
  TransferRequest request(Direction direction, Format format, std::string path) const {
    TransferRequest r;
    r.job_id = kJob;
    r.id = "c1";
    r.database = "db";
    r.collection = "c";
    r.direction = direction;
    r.format = format;
    r.path = std::move(path);
    r.filter = r.sort = r.projection = "{}";
    return r;
  }
  // The join is purely textual, so forms like "sub/.." and "sub/" reach prepare as written and are
  // not resolved beforehand.
  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }

  test::TempDir dir_;
};

TEST_F(TransferPrepare, ChecksInTheirOrder) {
  const auto canonical_dir = std::filesystem::canonical(dir_.path()).string();
  // A 4,096-byte absolute path passes the length check; one byte more is
  // refused as not absolute.
  std::string long_path = "/" + std::string(4095, 'a');
  std::string longer_path = "/" + std::string(4096, 'a');
  struct Case {
    const char* name;
    std::function<void(TransferRequest&)> change;
    std::string error;  // empty: prepared
  };
  // Rows that break several things at once fix the order of the checks, because just the first
  // error is reported. Rows that break one thing fix the texts.
  const Case cases[] = {
      {"all wrong but the job id",
       [](TransferRequest& r) {
         // The id, the database, the path and the filter are all invalid here. The answer names
         // the id, so it has to be checked before the other three.
         r.job_id = "not-a-uuid";
         r.database = "";
         r.path = "relative";
         r.filter = "{";
       },
       "Invalid transfer job ID."},
      {"braced upper-case job id",
       [](TransferRequest& r) { r.job_id = "{0F8E3B4C-2A6D-4E1F-9B7A-5C3D2E1F0A9B}"; }, ""},
      {"bad database", [](TransferRequest& r) { r.database = "a b"; },
       "invalid MongoDB database name"},
      {"import into Admin",
       [&](TransferRequest& r) {
         // Internal databases are recognised whatever the case of their letters: "Admin" here and
         // "LOCAL" in the next row. The input file exists, so the path cannot be the reason for
         // the refusal.
         r.direction = Direction::Import;
         r.database = "Admin";
         r.path = at("input.json");
       },
       "Documents cannot be imported into internal namespaces."},
      {"import into LOCAL",
       [&](TransferRequest& r) {
         r.direction = Direction::Import;
         r.database = "LOCAL";
         r.path = at("input.json");
       },
       "Documents cannot be imported into internal namespaces."},
      {"import into system.views",
       [&](TransferRequest& r) {
         r.direction = Direction::Import;
         r.collection = "system.views";
         r.path = at("input.json");
       },
       "Documents cannot be imported into internal namespaces."},
      {"import into systemviews",
       [&](TransferRequest& r) {
         // The dot belongs to the reserved prefix: "system.views" is refused, but a name that
         // merely starts with the same letters is an ordinary collection.
         r.direction = Direction::Import;
         r.collection = "systemviews";
         r.path = at("input.json");
       },
       ""},
      {"export from local",
       [&](TransferRequest& r) {
         // The ban on internal namespaces concerns writing into them; exporting from one is
         // allowed.
         r.database = "local";
         r.path = at("out");
       },
       ""},
      {"import of xlsx",
       [&](TransferRequest& r) {
         r.direction = Direction::Import;
         r.format = Format::Xlsx;
         r.path = at("input.json");
       },
       "Excel import is not supported. Choose JSON or CSV."},
      {"aggregation import in xlsx",
       [&](TransferRequest& r) {
         // Both the format and the aggregation are wrong for an import. The aggregation is
         // reported, so that check comes before the one for Excel.
         r.direction = Direction::Import;
         r.format = Format::Xlsx;
         r.aggregation = transfers::AggregationExport{"[]", std::nullopt};
       },
       "Aggregation is only supported for exports."},
      {"through past the stages",
       [&](TransferRequest& r) {
         // The pipeline has one stage and the request wants the result through stage 2, so the
         // stage it names is not there.
         r.aggregation = transfers::AggregationExport{"[{$match: {}}]", 2};
       },
       "preview stage no longer exists"},
      {"csv without columns", [&](TransferRequest& r) { r.format = Format::Csv; },
       std::string(transfer_format::kInvalidColumns)},
      {"xlsx export without columns", [&](TransferRequest& r) { r.format = Format::Xlsx; },
       std::string(transfer_format::kInvalidColumns)},
      // The header line names an import's columns: its request has none.
      {"csv import without columns",
       [&](TransferRequest& r) {
         r.direction = Direction::Import;
         r.format = Format::Csv;
         r.path = at("input.json");
       },
       ""},
      {"csv import with invalid columns",
       [&](TransferRequest& r) {
         r.direction = Direction::Import;
         r.format = Format::Csv;
         r.columns = {"a", "a"};
         r.path = at("input.json");
       },
       ""},
      {"json lines ignores columns",
       [&](TransferRequest& r) {
         // The repeated column would make a CSV export fail. JSON lines have no columns, so the
         // list is not looked at.
         r.format = Format::JsonLines;
         r.columns = {"a", "a"};
         r.path = at("out");
       },
       ""},
      {"relative path", [](TransferRequest& r) { r.path = "out.json"; },
       "Choose an absolute file path."},
      {"4,097 bytes", [&](TransferRequest& r) { r.path = longer_path; },
       "Choose an absolute file path."},
      // Its name cannot be looked up, which counts as absent.
      {"4,096 bytes", [&](TransferRequest& r) { r.path = long_path; }, ""},
      {"path holding NUL",
       [&](TransferRequest& r) { r.path = at("out") + std::string(1, '\0') + "x"; },
       "Choose an absolute file path."},
      {"import of a folder",
       [&](TransferRequest& r) {
         // The folder exists, so it is refused for its kind. A missing path gets a different
         // sentence in the next row.
         r.direction = Direction::Import;
         r.path = at("sub");
       },
       "Choose a regular input file."},
      {"import of a missing file",
       [&](TransferRequest& r) {
         r.direction = Direction::Import;
         r.path = at("none.json");
       },
       "The input file cannot be found or accessed."},
      {"import through a dangling link",
       [&](TransferRequest& r) {
         r.direction = Direction::Import;
         r.path = at("dangling.json");
       },
       "The input file cannot be found or accessed."},
      {"export to the root", [](TransferRequest& r) { r.path = "/"; },
       "Choose an output file beneath an existing directory."},
      {"export under a missing folder", [&](TransferRequest& r) { r.path = at("nope/out.json"); },
       "Choose an output file beneath an existing directory."},
      {"export to x/..", [&](TransferRequest& r) { r.path = at("sub/.."); },
       "Choose an output file name."},
      {"export over a file", [&](TransferRequest& r) { r.path = at("input.json"); },
       "The output already exists. Choose a new file name."},
      {"export over a dangling link", [&](TransferRequest& r) { r.path = at("dangling.json"); },
       "The output already exists. Choose a new file name."},
      {"export over a folder", [&](TransferRequest& r) { r.path = at("sub/"); },
       "The output already exists. Choose a new file name."},
      {"import with a bad filter",
       [&](TransferRequest& r) {
         // The filter is parsed for imports too, so a broken one is refused even though the
         // direction is not an export.
         r.direction = Direction::Import;
         r.path = at("input.json");
         r.filter = "{a: ";
       },
       "invalid MongoDB query filter"},
      {"bad sort",
       [&](TransferRequest& r) {
         r.path = at("out");
         r.sort = "{a: 2}";
       },
       "sort directions must be 1 or -1"},
      {"bad projection",
       [&](TransferRequest& r) {
         r.path = at("out");
         r.projection = "{a: 'x'}";
       },
       "invalid query option value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a valid export to a name that does not exist yet. Several rows succeed
    // on the same name, which works only because prepare leaves no output file behind: "out" is
    // accepted twice, and a leftover would turn the second into "already exists".
    TransferRequest r = request(Direction::Export, Format::Json, at("out.json"));
    c.change(r);
    auto prepared = transfers::prepare(r);
    if (c.error.empty()) {
      EXPECT_TRUE(prepared) << prepared.error();
    } else {
      // Ends the whole test if a bad request is accepted, since there is then no error to compare.
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), c.error);
    }
  }
  (void)canonical_dir;
}

TEST_F(TransferPrepare, CanonicalPaths) {
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from its resolved form and not from dir_.
  const auto canonical_dir = std::filesystem::canonical(dir_.path()).string();
  // For an import the whole path is resolved, the last name included: link.json comes out as
  // input.json.
  auto linked = transfers::prepare(request(Direction::Import, Format::Json, at("link.json")));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->path, canonical_dir + "/input.json");
  // The parent is resolved; the name is kept as written.
  auto out =
      transfers::prepare(request(Direction::Export, Format::Json, at("sub/../sub/./o.json")));
  ASSERT_TRUE(out) << out.error();
  // The parent "sub/../sub/." shrinks to "sub", and o.json is appended to it. The file itself
  // cannot be resolved because it does not exist yet.
  EXPECT_EQ(out->path, canonical_dir + "/sub/o.json");
  auto sorted = request(Direction::Export, Format::Json, at("o.json"));
  sorted.sort = "{a: -1}";
  sorted.filter = "{a: {$gt: 1}}";
  auto parsed = transfers::prepare(sorted);
  ASSERT_TRUE(parsed);
  // Shell-style text with unquoted keys has become a real document by now. The comparison is on
  // the driver's rendering, so the spaces in the expected text matter.
  EXPECT_EQ(driver::Document(*parsed->sort.get()).json(), R"({ "a" : -1 })");
  EXPECT_EQ(driver::Document(*parsed->filter.get()).json(), R"({ "a" : { "$gt" : 1 } })");
}

// ---- the registry, with a worker of the test's own ----

class TransferRegistry : public test::TransferFixture {
 protected:
  // A worker that reports one document and then waits for `release_` (or
  // its stop), checking its context meanwhile.
  void hold_workers() {
    jobs_->set_worker([this](transfers::Context& context, const lifecycle::Client&,
                             const transfers::Prepared&) -> Status {
      // Reported before running_ is raised, so a test that has waited for the count knows that a
      // document is already on record. That is where the "1 documents confirmed" in the messages
      // comes from.
      context.confirmed(1);
      ++running_;
      while (!release_.load()) {
        // A cancel reaches the worker through this check: it returns a failed status, which is
        // passed on as the result and ends the loop without release_.
        if (auto ok = context.check(); !ok) return ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return {};
    });
  }
  // Waits until that many workers have been entered since the test began. running_ is never
  // lowered, so it does not tell how many are running now.
  void wait_running(int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running_.load() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // An ASSERT inside a helper returns from the helper alone; the calling test goes on with the
    // failure recorded.
    ASSERT_GE(running_.load(), count);
  }
  // The workers use release_ and running_ through this fixture, so they must have ended before it
  // is destroyed. Releasing comes first, as otherwise each wait below could last its full 30
  // seconds.
  void TearDown() override {
    release_ = true;
    if (jobs_) {
      // In the test with the damaged registry the status is an error, and there is nothing to wait
      // for.
      if (auto all = jobs_->status())
        for (const auto& s : *all) jobs_->wait_finished(s.job_id, std::chrono::seconds(30));
    }
    test::TransferFixture::TearDown();
  }
  json::object export_to(const std::string& name) { return request("export", "json", file(name)); }

  // Written by the test and read by the worker threads, and the other way round for running_,
  // hence atomic.
  std::atomic<bool> release_{false};
  std::atomic<int> running_{0};
};

TEST_F(TransferRegistry, AtMostEightActive) {
  hold_workers();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto r = export_to("f" + std::to_string(i));
    auto answer = start(r);
    ASSERT_TRUE(answer.ok) << answer.json;
    auto first = json::parse(answer.json).as_object();
    // The answer is the state at registration. It says "starting" with 0 documents even though the
    // worker confirms one as soon as it runs.
    EXPECT_EQ(first.at("status"), "starting");
    EXPECT_EQ(first.at("message"), "Preparing document transfer\u2026");
    EXPECT_EQ(first.at("documents"), 0);
    ids.emplace_back(r.at("jobId").as_string());
  }
  // With all eight inside the worker, the ninth meets a registry full of running jobs, and the job
  // cancelled below has its one document confirmed.
  wait_running(8);
  auto ninth = start(export_to("f8"));
  EXPECT_EQ(error_of(ninth), "Wait for a document transfer to finish before starting another.");
  // The refused start gave its claim back: the same file can be claimed.
  EXPECT_EQ(claims_->job_ids().size(), 8u);
  // Cancelling only asks the job to stop. The worker sees it at its next check, so the final state
  // has to be waited for.
  EXPECT_TRUE(call("cancel_document_transfer", {{"jobId", ids[0]}}).ok);
  auto cancelled = finished(ids[0]);
  EXPECT_EQ(cancelled.at("status"), "cancelled");
  EXPECT_EQ(cancelled.at("message"),
            "Transfer cancelled. 1 documents confirmed. No output file was published.");
  // The cancelled job freed a place, and the name refused a moment ago is accepted, so the refusal
  // left no claim on the file.
  EXPECT_TRUE(start(export_to("f8")).ok);
}

TEST_F(TransferRegistry, EightRunningJobsHoldNoThreadOfTheBlockingPool) {
  hold_workers();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(start(export_to("busy" + std::to_string(i))).ok);
  wait_running(8);
  // Every thread of the blocking pool at once: each job waits until all of
  // them run, which only happens when no worker holds one.
  constexpr int kThreads = 16;
  // Counts the tasks that have arrived. Each task shares ownership of it, so it lives as long as
  // the last one that uses it.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  std::vector<std::future<bool>> all;
  for (int i = 0; i < kThreads; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    all.push_back(done->get_future());
    boost::asio::post(runtime::blocking_pool(), [arrived, done] {
      ++*arrived;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // The tasks meet here like at a barrier. If the eight exports held pool threads, at most 8
      // of the 16 tasks could run at once: the counter would stay short of 16 and they would give
      // up after 10 seconds with false.
      while (arrived->load() < kThreads && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      done->set_value(arrived->load() == kThreads);
    });
  }
  // Waiting for every future also keeps the tasks from running on into the teardown.
  for (auto& one : all) EXPECT_TRUE(one.get()) << "a running export held a blocking thread";
}

TEST_F(TransferRegistry, IdsAndForget) {
  hold_workers();
  auto r = export_to("a");
  ASSERT_TRUE(start(r).ok);
  const std::string job(r.at("jobId").as_string());
  wait_running(1);
  // An active id is refused by the claims before the registry is asked.
  auto again = export_to("b");
  // The file differs from the first job's, so the id is the sole clash.
  again["jobId"] = job;
  EXPECT_EQ(error_of(start(again)), "This background job ID is already running.");
  // Forget keeps an active job; forget of an unknown id is no error.
  EXPECT_TRUE(call("forget_document_transfer", {{"jobId", job}}).ok);
  // The call succeeded, yet the job is still listed: forgetting an active job is accepted and does
  // nothing.
  EXPECT_FALSE(listed(job).empty());
  // An unknown id is treated differently by the two commands: forget answers null, cancel answers
  // with an error.
  EXPECT_EQ(call("forget_document_transfer", {{"jobId", ids::new_uuid_v4()}}).json, "null");
  EXPECT_EQ(error_of(call("cancel_document_transfer", {{"jobId", ids::new_uuid_v4()}})),
            "Document transfer not found.");
  release_ = true;
  auto done = finished(job);
  EXPECT_EQ(done.at("status"), "completed");
  EXPECT_EQ(done.at("message"), "Exported 1 documents.");
  // Cancel of a finished job changes nothing.
  EXPECT_EQ(call("cancel_document_transfer", {{"jobId", job}}).json, "null");
  EXPECT_EQ(listed(job), done);
  // The claim ended with the job, but the finished record still occupies the id. That is a second
  // check with its own sentence, and it stays until the record is forgotten.
  EXPECT_EQ(error_of(start(again)), "This transfer ID has already been used.");
  EXPECT_TRUE(call("forget_document_transfer", {{"jobId", job}}).ok);
  EXPECT_TRUE(listed(job).empty());
  // Once the record is gone the id is free again. release_ is still true, so this job ends by
  // itself.
  EXPECT_TRUE(start(again).ok);
}

TEST_F(TransferRegistry, TrimsFinishedJobsAndKeepsActiveOnes) {
  hold_workers();
  std::vector<std::string> active;
  for (int i = 0; i < 2; ++i) {
    auto r = export_to("active" + std::to_string(i));
    ASSERT_TRUE(start(r).ok);
    active.emplace_back(r.at("jobId").as_string());
  }
  // Makes sure both jobs are inside the holding worker before the next statement replaces it with
  // one that ends at once.
  wait_running(2);
  // Finished jobs: workers that end at once.
  jobs_->set_worker([](transfers::Context&, const lifecycle::Client&,
                       const transfers::Prepared&) -> Status { return {}; });
  std::vector<std::string> done;
  for (int i = 0; i < 21; ++i) {
    auto r = export_to("done" + std::to_string(i));
    // Each job is finished before the next one starts, so the order of the ids in done is also the
    // order of finishing, and done[0] is the earliest.
    auto status = transfer(r);
    ASSERT_EQ(status.at("status"), "completed");
    done.emplace_back(r.at("jobId").as_string());
  }
  // The 21st start found 20 finished and removed the earliest.
  auto all = jobs_->status();
  ASSERT_TRUE(all);
  std::size_t finished_count = 0, active_count = 0;
  // The condition picks which of the two counters is raised.
  for (const auto& s : *all) (job_model::is_active(s.status) ? active_count : finished_count)++;
  // Trimming happens at a start and not at a finish: the 21st start cut 20 finished jobs to 19,
  // and its own end brought them back to 20.
  EXPECT_EQ(finished_count, 20u);
  EXPECT_EQ(active_count, 2u);
  EXPECT_TRUE(listed(done[0]).empty());
  EXPECT_FALSE(listed(done[1]).empty());
  // With 20 finished and 2 active the next start leaves 19 finished, 3 active.
  hold_workers();
  // Runs under the holding worker again, so it stays active and does not add to the finished ones.
  // Its start drops done[1], by now the earliest.
  ASSERT_TRUE(start(export_to("third")).ok);
  all = jobs_->status();
  finished_count = active_count = 0;
  for (const auto& s : *all) (job_model::is_active(s.status) ? active_count : finished_count)++;
  EXPECT_EQ(finished_count, 19u);
  EXPECT_EQ(active_count, 3u);
  EXPECT_TRUE(listed(done[1]).empty());
  // These two are older than all the finished jobs, so age alone does not get a job removed.
  for (const auto& id : active) EXPECT_FALSE(listed(id).empty());
}

TEST_F(TransferRegistry, CancelledBeforeTheFirstCheckNeverRuns) {
  hold_workers();
  std::promise<void> open_gate;
  // A shared_future can be copied into the hook, which a plain future cannot.
  auto gate = open_gate.get_future().share();
  // Holds the job after it is registered and before its worker is entered, so the cancel below is
  // certain to come first.
  jobs_->set_worker_gate([gate] { gate.wait(); });
  auto r = export_to("gated");
  const std::string job(r.at("jobId").as_string());
  ASSERT_TRUE(start(r).ok);
  EXPECT_TRUE(call("cancel_document_transfer", {{"jobId", job}}).ok);
  // The cancel is recorded but the job has not looked at it yet, so the status does not change
  // while the gate is shut.
  EXPECT_EQ(listed(job).at("status"), "starting");
  open_gate.set_value();
  auto s = finished(job);
  EXPECT_EQ(s.at("status"), "cancelled");
  EXPECT_EQ(s.at("documents"), 0);
  EXPECT_EQ(s.at("message"),
            "Transfer cancelled. 0 documents confirmed. No output file was published.");
  // The worker would have confirmed one document and raised this counter at once. Both are 0, so
  // it was never entered.
  EXPECT_EQ(running_.load(), 0);
}

TEST_F(TransferRegistry, ElapsedSecondsGrowThenFreeze) {
  // The registry's clock is the test's: it moves only when the test moves it.
  auto millis = std::make_shared<std::atomic<std::int64_t>>(5'000);
  jobs_->set_clock(
      [millis] { return job_model::Clock::time_point(std::chrono::milliseconds(millis->load())); });
  hold_workers();
  auto r = export_to("slow");
  const std::string job(r.at("jobId").as_string());
  ASSERT_TRUE(start(r).ok);
  wait_running(1);
  // The clock goes from 5,000 to 5,900 ms, so 0.9 s have passed and the whole seconds are 0.
  millis->fetch_add(900);
  const auto elapsed = [&] { return listed(job).at("elapsedSeconds").to_number<std::uint64_t>(); };
  EXPECT_EQ(elapsed(), 0u);  // whole seconds, truncated
  // Now at 8,100 ms, which is 3,100 ms after the start and gives 3.
  millis->fetch_add(2'200);
  EXPECT_EQ(elapsed(), 3u);
  release_ = true;
  const auto frozen = finished(job).at("elapsedSeconds").to_number<std::uint64_t>();
  EXPECT_EQ(frozen, 3u);
  // Measured against the running clock this would give 63. The value has to stay at 3, because the
  // end time was fixed when the job finished.
  millis->fetch_add(60'000);
  EXPECT_EQ(elapsed(), frozen);
}

TEST_F(TransferRegistry, DamagedRegistryRefusesAndReleasesTheClaim) {
  hold_workers();
  // The exception is thrown while the registry's lock is held, which marks the registry as damaged
  // for good.
  jobs_->set_lock_hook([] { throw std::runtime_error("fault under the lock"); });
  EXPECT_EQ(error_of(start(export_to("x"))), "Document transfers are unavailable.");
  // With the hook gone, the errors that follow come from the lasting damage and not from a second
  // exception.
  jobs_->set_lock_hook({});
  EXPECT_TRUE(claims_->job_ids().empty());
  EXPECT_EQ(error_of(call("document_transfer_status", {})), "Document transfers are unavailable.");
  // No job has this id, yet the answer is not "Document transfer not found.": the damage is
  // reported before anything is looked up.
  EXPECT_EQ(error_of(call("cancel_document_transfer", {{"jobId", kJob}})),
            "Document transfers are unavailable.");
  EXPECT_EQ(error_of(call("forget_document_transfer", {{"jobId", kJob}})),
            "Document transfers are unavailable.");
}

// A worker that throws what is no std::exception still ends its job, failed
// with the job's own sentence, and gives its claim back: nothing waits on it.
TEST_F(TransferRegistry, AWorkerThatThrowsAnythingEndsFailedAndFreesItsClaim) {
  jobs_->set_worker([](transfers::Context& context, const lifecycle::Client&,
                       const transfers::Prepared&) -> Status {
    // Confirmed before the throw, so the count must survive into the final message and the
    // documents field.
    context.confirmed(3);
    throw 42;
  });
  // An import is prepared only if its input exists as a regular file. The content does not matter,
  // as this worker reads nothing.
  test::write_bytes(file("in.json"), "[]");
  struct Case {
    json::object request;
    const char* message;
  };
  // The beginning of the sentence is common; its end depends on the direction. An export has
  // published nothing, while the inserts of an import remain in the collection.
  const Case cases[] = {
      {export_to("out.json"),
       "The document transfer stopped unexpectedly. 3 documents confirmed. No output file was "
       "published."},
      {request("import", "json", file("in.json")),
       "The document transfer stopped unexpectedly. 3 documents confirmed. Earlier inserts "
       "remain; inspect the destination before retrying."},
  };
  for (const auto& c : cases) {
    auto s = transfer(c.request);
    EXPECT_EQ(s.at("status"), "failed");
    EXPECT_EQ(s.at("message"), c.message);
    EXPECT_EQ(s.at("documents"), 3);
    // Checked right after the end is visible, so the claim has to be given back by then and not
    // some time later.
    EXPECT_TRUE(claims_->job_ids().empty());
  }
}

TEST_F(TransferRegistry, MalformedRequestsFailBeforeTheCommand) {
  auto r = export_to("m");
  r["aggregation"] = json::object{{"pipeline", "[]"}, {"through", -3}};
  const auto text = error_of(start(r));
  // rfind with position 0 matches at the very beginning only, so this tests the prefix. The
  // reader's own text follows it and is covered by the request tests above.
  EXPECT_EQ(text.rfind("invalid args `request` for command `start_document_transfer`: ", 0), 0u)
      << text;
  EXPECT_TRUE(claims_->job_ids().empty());
  // The request failed before it became a job, so neither a claim nor a list entry exists.
  EXPECT_EQ(call("document_transfer_status", {}).json, "[]");
}

TEST_F(TransferRegistry, RefusalsOfStartPassUnchanged) {
  // Not connected: the job client's text.
  auto other = request("export", "json", file("n"));
  other["id"] = "no-such-connection";
  // The connection is looked up for the start itself, and the text of that lookup is passed on
  // without a prefix, unlike the error of a malformed request.
  EXPECT_EQ(error_of(start(other)), "Connect both connections before copying.");
  // Preparation's text, with nothing registered.
  auto relative = request("export", "json", "out.json");
  EXPECT_EQ(error_of(start(relative)), "Choose an absolute file path.");
  // Neither refused start may leave a job in the list or a claim behind.
  EXPECT_EQ(call("document_transfer_status", {}).json, "[]");
  EXPECT_TRUE(claims_->job_ids().empty());
}

}  // namespace
}  // namespace velnor
