// Crash-report folder, session file and the diagnostic commands, on real
// files in a temporary folder.
#include "diagnostics.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <sstream>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "platform/app_handle.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<fs::path> with_extension(const fs::path& directory, const std::string& extension) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().extension() == extension) out.push_back(entry.path());
  // Directory iteration has no set order; the pruning test needs sorted names so that front() is
  // the lowest one left.
  std::sort(out.begin(), out.end());
  return out;
}

// Records what commands ask the desktop to open; no file manager runs here.
class RecordingApp : public platform::AppHandle {
 public:
  Status open_uri(const std::string& uri) override {
    // The URI is recorded before the failure is chosen, so a refused open still adds to the list.
    opened.push_back(uri);
    if (fail_open) return fail("no handler");
    return {};
  }
  std::optional<fs::path> data_directory() const override { return std::nullopt; }
  void push(std::uint64_t, std::string) override {}
  std::vector<std::string> opened;
  bool fail_open = false;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own folder. Within
// one test the same app_ serves each call, and its list of opened URIs grows across them.
class DiagnosticsTest : public ::testing::Test {
 protected:
  fs::path crash_dir() const { return dir_.path() / "crash-reports"; }
  std::shared_ptr<Diagnostics> install() {
    auto installed = diagnostics::install(dir_.path(), "web 1.0", false);
    // ASSERT cannot be used in a function that returns a value, so a failed install yields null
    // and the calling tests assert on the pointer.
    EXPECT_TRUE(installed.ok()) << (installed.ok() ? "" : installed.error());
    return installed.ok() ? *installed : nullptr;
  }
  // Runs one command through a real dispatcher and turns its callback into a return value. The
  // dispatcher is local, so the wait for the answer has to finish before it goes out of scope.
  bridge::Answer call(ManagedState& state, const std::string& command, const std::string& args) {
    bridge::Dispatcher dispatcher(&state, &app_, bridge::all_bodies());
    // Delivery runs the function at once on whichever thread hands it over, because no event loop
    // runs in these tests.
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    // The callback shares ownership of the promise, so the promise lives as long as the callback
    // does, even if the wait ends first.
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, json::parse(args).as_object(),
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
  test::TempDir dir_;
  RecordingApp app_;
};

TEST_F(DiagnosticsTest, LeftOverSessionBecomesAReportUnlessALiveRunHoldsIt) {
  fs::create_directories(crash_dir());
  const fs::path orphan = crash_dir() / "1000-00000000-0000-4000-8000-000000000001.session";
  const fs::path held = crash_dir() / "1001-00000000-0000-4000-8000-000000000002.session";
  write_file(orphan, "orphan");
  write_file(held, "held");
  // A lock on its own open file stands for a running copy.
  int fd = ::open(held.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so another open of the same file conflicts
  // with it even within one process. The lock must be taken before install looks at the folder.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto diagnostics = install();
  ASSERT_TRUE(diagnostics);
  ::close(fd);
  fs::path report = orphan;
  report.replace_extension(".json");
  EXPECT_FALSE(fs::exists(orphan));
  // The text "orphan" is not JSON and still arrives unchanged, so the left-over file becomes a
  // report under a new extension without being parsed or rewritten.
  EXPECT_EQ(read_file(report), "orphan");
  EXPECT_EQ(read_file(held), "held");
  auto sessions = with_extension(crash_dir(), ".session");
  // One is the held file and the other belongs to the run just installed.
  EXPECT_EQ(sessions.size(), 2u);
  const std::string own = read_file(diagnostics->session_path());
  // A session file is already a complete report from the start, with a kind that fits a run that
  // never closed properly. That is why a left-over one can serve as a report as it stands.
  auto value = json::parse(own).as_object();
  EXPECT_EQ(value.at("kind"), "unclean-exit-or-forced-termination");
  EXPECT_EQ(value.at("webview_version"), "web 1.0");
  EXPECT_EQ(value.at("version"), VELNOR_VERSION);
  EXPECT_TRUE(value.at("locations").as_array().empty());
  EXPECT_NE(own.back(), '\n');
}

TEST_F(DiagnosticsTest, PruningKeepsTheTwentyNewestReports) {
  auto diagnostics = install();
  ASSERT_TRUE(diagnostics);
  // The files are written after install and named 1010-x to 1033-x. All the numbers have four
  // digits, so sorting as text matches sorting by number.
  for (int i = 0; i < 24; ++i)
    write_file(crash_dir() / ("10" + std::to_string(10 + i) + "-x.json"), "{}");
  // This makes 25 reports, and writing it triggers the pruning that removes five.
  ASSERT_TRUE(diagnostics->report("frontend-error", {}, std::nullopt).ok());
  auto reports = with_extension(crash_dir(), ".json");
  ASSERT_EQ(reports.size(), 20u);
  // The five whose names sort first went: 1010 … 1014.
  EXPECT_EQ(reports.front().filename(), "1015-x.json");
}

TEST_F(DiagnosticsTest, LastActionFromTheCommandReachesSessionAndLaterReports) {
  ManagedState state;
  state.diagnostics = install();
  ASSERT_TRUE(state.diagnostics);
  auto answer =
      call(state, "record_diagnostic", R"({"event":"documents","locations":["assets/x.js:1:2"]})");
  EXPECT_EQ(answer.json, "null");
  // The session file is read while the run is still going, so the action must be on disk as soon
  // as the command has answered.
  auto session = json::parse(read_file(state.diagnostics->session_path())).as_object();
  EXPECT_EQ(session.at("last_action"), "documents");
  EXPECT_TRUE(with_extension(crash_dir(), ".json").empty()) << "a last action writes no report";

  answer = call(state, "record_diagnostic",
                R"({"event":"frontend-error","errorType":"TypeError",)"
                R"("locations":["assets/index-a1.js:10:5","https://h/assets/x.js:1:1"]})");
  EXPECT_EQ(answer.json, "null");
  answer = call(state, "record_diagnostic",
                R"({"event":"unhandled-rejection","errorType":null,"locations":[]})");
  EXPECT_EQ(answer.json, "null");
  auto reports = with_extension(crash_dir(), ".json");
  ASSERT_EQ(reports.size(), 2u);
  // The sorted file names need not tell which report was written first, so the reports are looked
  // up by kind.
  std::map<std::string, json::object> by_kind;
  for (const auto& path : reports) {
    auto report = json::parse(read_file(path)).as_object();
    by_kind[std::string(report.at("kind").as_string())] = report;
  }
  const auto& error = by_kind.at("frontend-error");
  // This action came from the earlier command, not from the one that wrote the report.
  EXPECT_EQ(error.at("last_action"), "documents");
  EXPECT_EQ(error.at("error_type"), "TypeError");
  // Two locations were sent; the one with a scheme and host was dropped and the bare asset path
  // kept.
  EXPECT_EQ(error.at("locations"), json::parse(R"(["assets/index-a1.js:10:5"])"));
  EXPECT_TRUE(by_kind.at("unhandled-rejection").at("error_type").is_null());
}

TEST_F(DiagnosticsTest, UnknownEventOrErrorClassIsRefusedByTheBridge) {
  ManagedState state;
  state.diagnostics = install();
  ASSERT_TRUE(state.diagnostics);
  // The first input has an unknown event, the second a known event with an unknown error class.
  // Neither may leave a report behind.
  for (std::string args : {R"({"event":"crash","locations":[]})",
                           R"({"event":"frontend-error","locations":[],"errorType":"Oops"})"}) {
    SCOPED_TRACE(args);
    auto answer = call(state, "record_diagnostic", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("unknown variant"), std::string::npos) << answer.json;
  }
  EXPECT_TRUE(with_extension(crash_dir(), ".json").empty());
}

TEST_F(DiagnosticsTest, CrashReportsFolderOpensThroughTheOpener) {
  ManagedState state;
  state.diagnostics = install();
  ASSERT_TRUE(state.diagnostics);
  EXPECT_EQ(call(state, "open_crash_reports", "{}").json, "null");
  ASSERT_EQ(app_.opened.size(), 1u);
  EXPECT_EQ(app_.opened.front(), "file://" + crash_dir().string());
  // With the opener failing, the answer is a JSON string holding a fixed message, and the opener's
  // own "no handler" text does not appear in it.
  app_.fail_open = true;
  EXPECT_EQ(call(state, "open_crash_reports", "{}").json,
            "\"Could not open crash reports folder\"");
}

TEST(SafeLocationsTest, OnlyBareScriptLocationsOfTheFirstTwentyPass) {
  struct Case {
    std::string location;
    bool kept;
  };
  // A location passes only as a bare assets/ path to a .js file with line and column. A host, a
  // space, another extension or a trailing query drops it. The longest accepted length is 160
  // bytes: 7 for "assets/", 146 letters and 7 for ".js:1:2".
  const std::vector<Case> cases = {
      {"assets/index-Ab_9.js:12:34", true},
      {"https://velnor.localhost/assets/index.js:1:2", false},
      {"assets/index.css:1:2", false},
      {"assets/in dex.js:1:2", false},
      {"assets/" + std::string(147, 'a') + ".js:1:2", false},  // 161 bytes
      {"assets/" + std::string(146, 'a') + ".js:1:2", true},   // 160 bytes
      {"assets/x.js:1:2?q", false},
  };
  // These checks refer to the cases by position, so a row inserted above them shifts the indexes.
  ASSERT_EQ(cases[4].location.size(), 161u);
  ASSERT_EQ(cases[5].location.size(), 160u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto kept = diagnostics::safe_locations({c.location});
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u);
  }
  // Only the first twenty count, even when earlier ones were dropped.
  std::vector<std::string> many(20, "assets/in dex.js:1:2");
  // This location is valid but comes 21st. If filtering ran before the limit, it would be kept and
  // the result would hold one entry.
  many.push_back("assets/late.js:1:2");
  EXPECT_TRUE(diagnostics::safe_locations(many).empty());
}

}  // namespace
}  // namespace velnor
