// MongoDB Shell runs end to end: the start checks and the run registry, the
// child process under its limits (stand-in shells written here for what the
// real shell cannot be made to do: overflow exactly, never exit, print before
// reading), and the real pinned mongosh against the test server, a server
// with SCRAM users and one started with a replica-set name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cctype>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "await_support.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "connections_support.hpp"
#include "db/connections.hpp"
#include "db/lifecycle.hpp"
#include "db/shell.hpp"
#include "ferretdb_server.hpp"
#include "ids.hpp"
#include "platform/child_process.hpp"
#include "spellings_support.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kStopped =
    "Shell process stopped. Commands already sent to MongoDB may still have taken effect.";
constexpr const char* kLimit =
    "Shell stopped: five-minute limit reached or connection changed. Commands already sent may "
    "have taken effect.";
constexpr const char* kTooMuch =
    "Shell output exceeded 1 MiB; execution stopped. Returned documents are captured in "
    "exact-type Extended JSON, which is larger than mongosh's text. Narrow the script output, for "
    "example with a projection or limit.";

std::string mongosh() {
  return std::string(VELNOR_SOURCE_DIR) + "/scripts/tools/node_modules/.bin/mongosh";
}
// An older shell the Settings accept, pinned beside the current one.
std::string older_mongosh() {
  return std::string(VELNOR_SOURCE_DIR) +
         "/scripts/tools/node_modules/mongosh-1.10.6/bin/mongosh.js";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// `uri` with the shell's waits for the server as long as a run may last.
// For a connection string whose hosts are all on the loopback, as every
// string here is, the shell sets a server selection limit of 2 seconds of its
// own; on a busy machine the server's first answer can take longer than that
// to be read, and the shell then says it could not connect. A string that
// names its limits keeps them, so the shell waits for the server within the
// run's own limit instead.
std::string waiting_for_the_server(std::string uri) {
  const auto ms = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(shell::Limits{}.run_time).count());
  uri += uri.find('?') == std::string::npos ? "?" : "&";
  return uri + "serverSelectionTimeoutMS=" + ms + "&connectTimeoutMS=" + ms;
}

bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

class ShellRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    VELNOR_NEEDS(uri, "VELNOR_TEST_MONGODB_URI is not set");
    VELNOR_NEEDS(has_session_bus(), "needs a D-Bus session with a secret store");
    server_uri_ = *uri;
    lifecycle_ = ConnectionLifecycle::from_directory(dir_.path());
    jobs_ = std::make_shared<ShellJobs>();
  }
  void TearDown() override {
    if (!lifecycle_) return;
    for (const auto& id : saved_) {
      (void)test::run(lifecycle_->disconnect(id));
      (void)test::run(lifecycle_->remove(id));
    }
  }

  std::string save(const std::string& uri, bool connect = true, bool protect = false) {
    auto info = connections::validate_connection_uri(uri);
    EXPECT_TRUE(info) << uri;
    auto saved = test::run(
        lifecycle_->insert_protected_with_color({"shell", uri}, *info, std::nullopt, protect));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error());
    const std::string id = saved ? saved->id : std::string();
    saved_.push_back(id);
    if (connect) {
      auto connected = test::run(lifecycle_->connect(id));
      EXPECT_TRUE(connected) << connected.error();
    }
    return id;
  }

  ShellRequest request(const std::string& id, const std::string& script,
                       const std::string& executable,
                       std::optional<std::string> member = std::nullopt) {
    return ShellRequest{ids::new_uuid_v4(), id,     "shell_test",
                        std::move(member),  script, executable};
  }

  // The final status of a run that was accepted. A run ends by itself
  // within its own limits (resolving, the run, the wait for the exit),
  // however slowly a busy machine runs the shell: that is what is waited for.
  ShellStatus finish(const std::string& request_id) {
    const shell::Limits limits;
    const auto deadline =
        std::chrono::steady_clock::now() + limits.resolve + limits.run_time + limits.exit_wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = jobs_->status(request_id);
      EXPECT_TRUE(status) << status.error();
      if (!status) return {};
      if (status->status != "running") return *status;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "run did not end within its own limits";
    std::abort();
  }
  ShellStatus run_to_end(const ShellRequest& req) {
    auto first = jobs_->start(lifecycle_, req);
    EXPECT_TRUE(first) << first.error();
    if (!first) return {};
    EXPECT_EQ(first->to_json(), "{\"requestId\":\"" + req.request_id +
                                    "\",\"status\":\"running\",\"output\":\"\",\"message\":"
                                    "\"Running mongosh\u2026\",\"exitCode\":null}");
    return finish(req.request_id);
  }

  // A stand-in shell: it first records its home, arguments and environment
  // in `record_`, then runs `body`.
  std::string stub(const std::string& body) {
    const fs::path path = dir_.path() / ("stub-" + std::to_string(++stubs_) + ".sh");
    std::ofstream out(path);
    out << "#!/bin/bash\n"
        << "rec=" << record_.path().string() << "\n"
        << "printf '%s' \"$HOME\" > \"$rec/home\"\n"
        << "printf '%s\\n' \"$@\" > \"$rec/argv\"\n"
        << "env > \"$rec/env\"\n"
        << "stat -L -c '%a' \"$HOME\" \"$6\" \"$HOME/.mongodb/mongosh/config\" > \"$rec/modes\"\n"
        << "cp \"$6\" \"$rec/bootstrap\"\n"
        << "cp \"$HOME/.mongodb/mongosh/config\" \"$rec/config\"\n"
        << "(cd \"$HOME\" && find . -type f) > \"$rec/files\"\n"
        << body << "\n";
    out.close();
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  fs::path recorded(const std::string& name) const { return record_.path() / name; }
  // Calls a command through the command bridge, as the page does.
  std::function<bridge::Answer(const std::string&, const json::object&)> bridge_calls() {
    auto state = std::make_shared<ManagedState>();
    state->registry = lifecycle_;
    state->shell_jobs = jobs_;
    auto dispatcher =
        std::make_shared<bridge::Dispatcher>(state.get(), nullptr, bridge::all_bodies());
    dispatcher->set_delivery([](std::function<void()> fn) { fn(); });
    return [state, dispatcher](const std::string& command, const json::object& args) {
      auto answer = std::make_shared<std::promise<bridge::Answer>>();
      auto future = answer->get_future();
      dispatcher->dispatch(command, args, [answer](bridge::Answer a) { answer->set_value(a); });
      if (future.wait_for(60s) != std::future_status::ready) std::abort();
      return future.get();
    };
  }
  // The stand-in's home is gone once the run ended, whatever the way out.
  void expect_home_removed() {
    const std::string home = read_file(recorded("home"));
    ASSERT_FALSE(home.empty());
    EXPECT_TRUE(fs::path(home).filename().string().starts_with("velnor-shell-home-")) << home;
    EXPECT_FALSE(fs::exists(home)) << home;
  }

  test::TempDir dir_;
  test::TempDir record_;
  int stubs_ = 0;
  std::string server_uri_;
  std::shared_ptr<ConnectionLifecycle> lifecycle_;
  std::shared_ptr<ShellJobs> jobs_;
  std::vector<std::string> saved_;
};

TEST_F(ShellRunTest, StartChecksInOrder) {
  const std::string kLongTabId =
      "The shell run names a tab id longer than 64 bytes, which no tab has. Run the script from "
      "its shell tab.";
  const std::string id = "not-even-saved";
  const std::string uuid = ids::new_uuid_v4();
  std::string upper = uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string plain = uuid;
  std::erase(plain, '-');
  struct Row {
    std::string request_id;
    std::string database;
    std::string script;
    std::string executable;
    std::string expected;  // empty: accepted
    std::optional<std::string> tab_id = std::nullopt;
  } rows[] = {
      {"not-a-uuid", "db", "print(1)", "mongosh", "Enter a script of at most 1 MiB."},
      {uuid + "0", "db", "print(1)", "mongosh", "Enter a script of at most 1 MiB."},
      {uuid, "db", std::string(1'048'577, 'x'), "mongosh", "Enter a script of at most 1 MiB."},
      {uuid, "db", " \n\r\n\t \u3000", "mongosh", "Enter a script of at most 1 MiB."},
      {uuid, "db", std::string("print(1)\0", 9), "mongosh", "Enter a script of at most 1 MiB."},
      {uuid, "bad.db", "print(1)", "mongosh", "invalid MongoDB database name"},
      {uuid, "db", "print(1)", "", "Set the mongosh executable in Settings."},
      {uuid, "db", "print(1)", std::string(4097, 'x'), "Set the mongosh executable in Settings."},
      {uuid, "db", "print(1)", std::string("mon\0gosh", 8),
       "Set the mongosh executable in Settings."},
      // Accepted; each fails later, as the connection is not there.
      {uuid, "db", std::string(1'048'576, 'x'), "mongosh", ""},
      {upper, "db", "print(1)", std::string(4096, 'x'), ""},
      {"{" + uuid + "}", "db", "print(1)", " ", ""},
      {"urn:uuid:" + uuid, "db", "print(1)", "mongosh", ""},
      {"URN:UUID:" + upper, "db", "print(1)", "mongosh", ""},
      {plain, "db", "print(1)", "mongosh", ""},
      // A tab id is a UUID the page draws; what a stored workspace kept may
      // be longer, up to the limit, never a MiB echoed in every status.
      {uuid, "db", "print(1)", "mongosh", "", std::string(64, 't')},
      {uuid, "db", "print(1)", "mongosh", kLongTabId, std::string(65, 't')},
      {uuid, "db", "print(1)", "mongosh", kLongTabId, std::string(1'048'576, 't')},
  };
  for (const auto& row : rows) {
    ShellRequest req{row.request_id, id,        row.database, std::nullopt, row.script,
                     row.executable, row.tab_id};
    auto started = jobs_->start(lifecycle_, req);
    if (row.expected.empty()) {
      ASSERT_TRUE(started) << row.request_id << ": " << started.error();
      EXPECT_EQ(started->tab_id, row.tab_id);
      auto status = finish(row.request_id);
      EXPECT_EQ(status.status, "error");
      EXPECT_EQ(status.message, "Connect before starting database tools.");
    } else {
      ASSERT_FALSE(started) << row.request_id;
      EXPECT_EQ(started.error(), row.expected) << row.request_id;
    }
  }
}

TEST_F(ShellRunTest, RegistryOneRunCancelledIdsAndStatusById) {
  const std::string id = save(server_uri_);
  // A cancel may come before its start.
  const std::string early = ids::new_uuid_v4();
  EXPECT_TRUE(jobs_->cancel(early));
  auto refused = jobs_->start(lifecycle_, {early, id, "db", {}, "print(1)", "mongosh"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Shell run was cancelled before starting.");
  // 63 further cancels keep it; the 64th drops it.
  for (int i = 0; i < 63; ++i) EXPECT_TRUE(jobs_->cancel("other-" + std::to_string(i)));
  EXPECT_FALSE(jobs_->start(lifecycle_, {early, id, "db", {}, "print(1)", "mongosh"}));
  EXPECT_TRUE(jobs_->cancel("other-63"));

  // One run at a time; the next start replaces a finished run.
  auto first = request(id, "print(1)", stub("cat > /dev/null; sleep 30"));
  first.request_id = early;
  ASSERT_TRUE(jobs_->start(lifecycle_, first));
  auto second = request(id, "print(2)", stub("cat > /dev/null"));
  auto busy = jobs_->start(lifecycle_, second);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Stop the active shell run first.");
  auto other = jobs_->status(second.request_id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Shell run is no longer available.");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(recorded("env")); }));
  EXPECT_TRUE(jobs_->cancel(early));
  auto cancelled = finish(early);
  EXPECT_EQ(cancelled.to_json(), "{\"requestId\":\"" + early +
                                     "\",\"status\":\"cancelled\",\"output\":\"\",\"message\":\"" +
                                     kStopped + "\",\"exitCode\":null,\"processStarted\":true}");
  expect_home_removed();
  auto done = run_to_end(second);
  EXPECT_EQ(done.status, "finished");
  EXPECT_FALSE(jobs_->status(early));
}

TEST_F(ShellRunTest, TheCurrentRunIsFoundWithoutItsIdAndARunThatThrowsEnds) {
  const std::string id = save(server_uri_);
  auto none = jobs_->current();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A page that lost the run's id (a reload) finds it, and stops it.
  auto req = request(id, "print(1)", stub("cat > /dev/null; sleep 30"));
  ASSERT_TRUE(jobs_->start(lifecycle_, req));
  auto found = jobs_->current();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status.request_id, req.request_id);
  EXPECT_EQ((*found)->status.status, "running");
  // With where it works, for the page to show it on the tab it belongs to.
  EXPECT_EQ((*found)->to_json(),
            "{\"requestId\":\"" + req.request_id +
                "\",\"status\":\"running\",\"output\":\"\",\"message\":"
                "\"Running mongosh\u2026\",\"exitCode\":null,\"connectionId\":\"" +
                id + "\",\"database\":\"" + req.database +
                "\",\"member\":null,\"script\":\"print(1)\"}");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(recorded("env")); }));
  EXPECT_TRUE(jobs_->cancel((*found)->status.request_id));
  EXPECT_EQ(finish(req.request_id).message, kStopped);
  auto ended = jobs_->current();
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->status.status, "cancelled");
  EXPECT_EQ((*ended)->connection_id, id);
  expect_home_removed();

  // Not derived from std::exception.
  jobs_->set_limits({.fault = [] { throw 7; }});
  auto thrown = run_to_end(request(id, "print(1)", stub("cat > /dev/null")));
  EXPECT_EQ(thrown.status, "error");
  EXPECT_EQ(thrown.message,
            "The shell run stopped unexpectedly. Commands already sent to MongoDB may still have "
            "taken effect.");
  // It no longer blocks the next run.
  jobs_->set_limits({});
  EXPECT_EQ(run_to_end(request(id, "print(1)", stub("cat > /dev/null"))).status, "finished");
}

TEST_F(ShellRunTest, InvocationEnvironmentAndPrivateFiles) {
  const std::string id = save(server_uri_);
  auto req = request(id, "print('hi')", stub("cat > \"$rec/stdin\"; echo out; echo err >&2"));
  auto status = run_to_end(req);
  EXPECT_EQ(status.to_json(), "{\"requestId\":\"" + req.request_id +
                                  "\",\"status\":\"finished\",\"output\":\"out\\nerr\\n\","
                                  "\"message\":\"Shell finished. Review output for command "
                                  "results or errors.\",\"exitCode\":0,\"processStarted\":true}");
  const std::string home = read_file(recorded("home"));
  const std::string argv = read_file(recorded("argv"));
  // The bootstrap, which holds the connection string, is a memory file the
  // shell inherits: the home holds the shell's configuration only.
  EXPECT_EQ(argv, "--nodb\n--quiet\n--norc\n--shell\n--file\n/dev/fd/9\n");
  EXPECT_EQ(read_file(recorded("files")), "./.mongodb/mongosh/config\n");
  EXPECT_EQ(read_file(recorded("modes")), "700\n600\n600\n");
  // The script is in the bootstrap, read whole; the shell's input is empty.
  EXPECT_EQ(read_file(recorded("stdin")), "");
  EXPECT_EQ(read_file(recorded("config")),
            R"({"enableTelemetry":false,"disableLogging":true,"updateURL":"",)"
            R"("snippetIndexSourceURLs":"","snippetAutoload":false})");
  const std::string env = read_file(recorded("env"));
  for (const std::string& line :
       std::vector<std::string>{"NO_COLOR=1", "MONGOSH_DISABLE_TELEMETRY=1", "HOME=" + home,
                                "USERPROFILE=" + home, "XDG_CONFIG_HOME=" + home}) {
    EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // The connection string is in the bootstrap only, never in the arguments,
  // the environment or a file.
  const std::string bootstrap = read_file(recorded("bootstrap"));
  EXPECT_TRUE(bootstrap.starts_with("try { globalThis.db = connect(\"" + server_uri_ +
                                    "\").getSiblingDB(\"shell_test\");"));
  EXPECT_NE(bootstrap.find(".start(globalThis, { \"source\": \"print('hi')\", \"mark\": \""),
            std::string::npos);
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    // The test environment's own variable names the test server.
    if (line.starts_with("VELNOR_TEST_MONGODB_URI=")) continue;
    EXPECT_EQ(line.find(server_uri_), std::string::npos) << line;
  }
  expect_home_removed();
}

// A program that ends stops the shell it started: the run says it was
// stopped, as a stop asked for says it, and keeps what the shell had said,
// not that mongosh failed.
TEST_F(ShellRunTest, AShellTheProgramStopsIsRecordedAsStopped) {
  const std::string id = save(server_uri_);
  auto req = request(id, "print(1)",
                     stub("echo said before; touch \"$rec/said\"; cat > /dev/null; sleep 30"));
  ASSERT_TRUE(jobs_->start(lifecycle_, req));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(recorded("said")); }));
  platform::children::stop_all();
  const auto status = finish(req.request_id);
  EXPECT_EQ(status.status, "cancelled");
  EXPECT_EQ(status.message,
            "Shell process stopped. Commands already sent to MongoDB may still have taken "
            "effect.");
  EXPECT_EQ(status.output, "said before\n");
  expect_home_removed();
}

// Only a run whose shell process started may have sent commands: the page
// marks what it loaded on that word alone. A run refused before its process
// never says so; one that started says so while it runs, and whatever way
// it ends.
TEST_F(ShellRunTest, ARunSaysWhetherItsProcessStarted) {
  const std::string id = save(server_uri_);
  const std::string protected_id = save(server_uri_, true, true);
  const std::string missing = (dir_.path() / "no-such-shell").string();
  jobs_->set_limits({.run_time = 1500ms, .tick = 250ms, .exit_wait = 500ms, .fault = nullptr});
  struct Row {
    const char* name;
    std::string connection;
    std::string body;  // empty: the missing executable
    std::optional<std::string> member;
    bool cancel_at_once;
    std::string status;
    bool started;
  } rows[] = {
      {"finished", id, "cat > /dev/null; echo out", {}, false, "finished", true},
      {"non-zero exit", id, "cat > /dev/null; exit 3", {}, false, "error", true},
      {"time limit", id, "cat > /dev/null; sleep 30", {}, false, "error", true},
      {"write protection", protected_id, "cat > /dev/null", {}, false, "error", false},
      {"missing executable", id, "", {}, false, "error", false},
      {"member not advertised", id, "cat > /dev/null", "127.0.0.1:1", false, "error", false},
      {"cancelled before starting", id, "cat > /dev/null", {}, true, "error", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto req = request(row.connection, "print(1)", row.body.empty() ? missing : stub(row.body),
                       row.member);
    // The run is held as it begins until the stop is asked, so that the
    // stop surely comes before the process: on a loaded machine the run
    // could otherwise start its shell first.
    std::promise<void> stop_asked;
    std::shared_future<void> asked = stop_asked.get_future().share();
    jobs_->set_limits(
        {.run_time = 1500ms,
         .tick = 250ms,
         .exit_wait = 500ms,
         .fault = row.cancel_at_once ? std::function<void()>([asked] { asked.wait(); }) : nullptr});
    auto first = jobs_->start(lifecycle_, req);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->process_started);
    if (row.cancel_at_once) {
      EXPECT_TRUE(jobs_->cancel(req.request_id));
      stop_asked.set_value();
    }
    const auto status = finish(req.request_id);
    EXPECT_EQ(status.status, row.status) << status.message;
    EXPECT_EQ(status.process_started, row.started);
    EXPECT_EQ(status.to_json().find("\"processStarted\":true") != std::string::npos, row.started);
    expect_home_removed();
  }

  // Running, and stopped by the user.
  auto req = request(id, "print(1)", stub("cat > /dev/null; touch \"$rec/said\"; sleep 30"));
  ASSERT_TRUE(jobs_->start(lifecycle_, req));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(recorded("said")); }));
  auto running = jobs_->status(req.request_id);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, "running");
  EXPECT_TRUE(running->process_started);
  EXPECT_TRUE(jobs_->cancel(req.request_id));
  const auto stopped = finish(req.request_id);
  EXPECT_EQ(stopped.status, "cancelled");
  EXPECT_TRUE(stopped.process_started);
  expect_home_removed();
}

TEST_F(ShellRunTest, OutputLimitsExitCodesAndStops) {
  const std::string id = save(server_uri_);
  const std::string mib = "head -c 1048576 /dev/zero | tr '\\0' a";
  const std::string mib_plus = "head -c 1048577 /dev/zero | tr '\\0' a";
  struct Row {
    std::string body;
    std::string status;
    std::string message;
    std::size_t output_size;
    std::optional<int> exit_code;
  } rows[] = {
      {"cat > /dev/null; " + mib, "finished",
       "Shell finished. Review output for command results or errors.", 1'048'576, 0},
      {"cat > /dev/null; " + mib + " >&2", "finished",
       "Shell finished. Review output for command results or errors.", 1'048'576, 0},
      {"cat > /dev/null; " + mib_plus, "error", kTooMuch, 0, std::nullopt},
      {"cat > /dev/null; " + mib_plus + " >&2", "error", kTooMuch, 0, std::nullopt},
      {"cat > /dev/null; echo out; exit 3", "error",
       "mongosh exited with an error. Review the output.", 4, 3},
      {"cat > /dev/null; kill -9 $$", "error", "mongosh exited with an error. Review the output.",
       0, std::nullopt},
      // Prints half a MiB before it reads its input: a 1 MiB script, in the
      // bootstrap, leaves nothing to block on.
      {"head -c 524288 /dev/zero | tr '\\0' b; cat > \"$rec/stdin\"", "finished",
       "Shell finished. Review output for command results or errors.", 524'288, 0},
      {"cat > /dev/null; sleep 30", "error", kLimit, 0, std::nullopt},
      {"cat > /dev/null; exec >&- 2>&-; sleep 30", "error",
       "Shell did not exit after completing output.", 0, std::nullopt},
  };
  jobs_->set_limits({.run_time = 1500ms, .tick = 250ms, .exit_wait = 500ms, .fault = nullptr});
  for (const auto& row : rows) {
    const std::string script = row.body.find("524288") != std::string::npos
                                   ? std::string(1'048'575, 'x')
                                   : std::string("print(1)");
    auto status = run_to_end(request(id, script, stub(row.body)));
    EXPECT_EQ(status.status, row.status) << row.body;
    EXPECT_EQ(status.message, row.message) << row.body;
    EXPECT_EQ(status.output.size(), row.output_size) << row.body;
    EXPECT_EQ(status.exit_code, row.exit_code) << row.body;
    EXPECT_TRUE(status.segments.empty());
    // The script reaches the shell whole, in its bootstrap.
    EXPECT_NE(read_file(recorded("bootstrap")).find("\"" + script + "\""), std::string::npos);
    expect_home_removed();
  }
  EXPECT_EQ(fs::file_size(recorded("stdin")), 0u);

  auto missing = run_to_end(request(id, "print(1)", (dir_.path() / "no-such-shell").string()));
  EXPECT_EQ(missing.message,
            "Could not start mongosh. Install MongoDB Shell and check its executable path in "
            "Settings.");
}

TEST_F(ShellRunTest, DisconnectStopsTheRunAndCancelWhilePreparingNeverStartsIt) {
  const std::string id = save(server_uri_);
  auto req = request(id, "print(1)", stub("cat > /dev/null; sleep 30"));
  ASSERT_TRUE(jobs_->start(lifecycle_, req));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(recorded("env")); }));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::run(lifecycle_->disconnect(id)));
  auto status = finish(req.request_id);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(status.status, "error");
  EXPECT_EQ(status.message, kLimit);
  // One tick, a kill and the poll of this test; far below the five minutes.
  EXPECT_LT(took, 3s);
  expect_home_removed();

  ASSERT_TRUE(test::run(lifecycle_->connect(id)));
  fs::remove(recorded("env"));
  auto early = request(id, "print(1)", stub("cat > /dev/null"));
  ASSERT_TRUE(jobs_->start(lifecycle_, early));
  EXPECT_TRUE(jobs_->cancel(early.request_id));
  auto never = finish(early.request_id);
  EXPECT_EQ(never.message, "Shell run cancelled or connection changed before starting.");
  EXPECT_FALSE(fs::exists(recorded("env")));

  // A member the standalone server does not advertise.
  auto gone = run_to_end(request(id, "print(1)", stub("cat > /dev/null"), "127.0.0.1:1"));
  EXPECT_EQ(
      gone.message,
      "Selected member is no longer advertised by this replica set. Refresh the member list.");
  EXPECT_FALSE(fs::exists(recorded("env")));
}

TEST_F(ShellRunTest, RealShellFramesCursorsSingleDocumentsAndText) {
  VELNOR_NEEDS(fs::exists(mongosh()), "mongosh is not installed (scripts/setup.sh)");
  const std::string id = save(waiting_for_the_server(server_uri_));
  const std::string collection = "c" + ids::new_uuid_v4().substr(0, 8);
  auto seeded = run_to_end(request(id,
                                   "db." + collection +
                                       ".insertMany(Array.from({length: 30}, (_, i) => ({i, l: "
                                       "NumberLong('5'), d: new Date(0)})))",
                                   mongosh()));
  ASSERT_EQ(seeded.status, "finished") << seeded.output;

  auto cursor = run_to_end(request(id, "db." + collection + ".find().sort({i: 1})", mongosh()));
  ASSERT_EQ(cursor.status, "finished") << cursor.output;
  ASSERT_EQ(cursor.exit_code, 0);
  std::vector<const shell::Segment*> documents;
  for (const auto& segment : cursor.segments) {
    if (segment.documents) documents.push_back(&segment);
  }
  ASSERT_EQ(documents.size(), 1u) << cursor.output;
  EXPECT_FALSE(documents[0]->single);
  EXPECT_TRUE(documents[0]->more);
  ASSERT_EQ(documents[0]->values.size(), 20u);
  const std::string first = bson_value::to_json(documents[0]->values[0]);
  EXPECT_NE(first.find(R"({"name":"l","value":{"type":"long","value":"5"}})"), std::string::npos)
      << first;
  EXPECT_NE(cursor.output.find("\"l\": 5,"), std::string::npos);

  auto one =
      run_to_end(request(id, "db." + collection + ".findOne({i: 3}, {_id: 0, i: 1})", mongosh()));
  ASSERT_EQ(one.status, "finished") << one.output;
  // The document, then the line feed the shell ends its value with: no prompts.
  ASSERT_EQ(one.segments.size(), 2u) << one.output;
  EXPECT_TRUE(one.segments[0].documents);
  EXPECT_TRUE(one.segments[0].single);
  EXPECT_EQ(one.output, "{\n  \"i\": 3\n}\n\n");

  // What the script printed, line for line: no prompts, and no empty line for
  // the statements whose value is undefined.
  auto text = run_to_end(request(id, "print('plain ' + 'text')\nprint('second line')", mongosh()));
  ASSERT_EQ(text.status, "finished") << text.output;
  EXPECT_TRUE(text.segments.empty());
  EXPECT_EQ(text.output, "plain text\nsecond line\n");
  EXPECT_EQ(text.to_json().find("segments"), std::string::npos);

  auto failing = run_to_end(request(id, "quit(3)", mongosh()));
  EXPECT_EQ(failing.status, "error");
  EXPECT_EQ(failing.exit_code, 3);

  // A script stops at its first uncaught error: the delete it guarded never
  // runs, and the run ends as an error with the shell's own words.
  const std::string guard = "const n = db." + collection +
                            ".countDocuments({ready: true})\n"
                            "if (n === 0) throw new Error('no ready documents')\n"
                            "db." +
                            collection + ".deleteMany({})\nprint('after')";
  auto guarded = run_to_end(request(id, guard, mongosh()));
  EXPECT_EQ(guarded.status, "error");
  EXPECT_EQ(guarded.exit_code, 1);
  EXPECT_NE(guarded.output.find("no ready documents"), std::string::npos) << guarded.output;
  EXPECT_EQ(guarded.output.find("after"), std::string::npos) << guarded.output;
  auto left = run_to_end(request(id, "print(db." + collection + ".countDocuments({}))", mongosh()));
  EXPECT_EQ(left.output, "30\n");
  // A statement spread over lines is read whole, not taken for an error.
  auto spread = run_to_end(request(id, "function f() {\n  return 2\n}\nprint(f())", mongosh()));
  EXPECT_EQ(spread.status, "finished") << spread.output;
  EXPECT_TRUE(spread.output.ends_with("\n2\n")) << spread.output;
}

// A script runs as the shell it drives runs it as a file, its statements
// found by the grammar over the whole text: quit() anywhere ends the run as
// it says, a statement goes on where the next line continues it, declarations
// are made before anything runs, the shell's commands on lines of their own
// still work, and a statement the shell refuses anywhere (a syntax error, a
// top-level await, a command sharing its line) runs nothing and names the
// line where that statement begins. Complete scripts, however they are laid
// out, finish and are never told they did not run. Each row is also run as
// `mongosh --file` of the same text, the reference: what each wrote, what
// each printed and whether each ended in an error agree. The script is one
// text, as the file is: what a later line does with an earlier one's promise,
// a loop's var, what eval declared, a microtask keep the file's meaning. The
// rows that stop at an uncaught error are run with an older shell too, whose
// exit code after one is 0: the run is still told as an error; so are the
// rows whose file the older shell runs as the current one does.
namespace script_runs {

const std::string kFinished = "Shell finished. Review output for command results or errors.";
const std::string kExitError = "mongosh exited with an error. Review the output.";
std::string unfinished(int line) {
  return "The script ends inside an unfinished statement that begins on line " +
         std::to_string(line) +
         "; none of the script ran. Look for a missing closing bracket, parenthesis or "
         "quote.";
}
std::string syntax(int line) {
  return "The script has a syntax error in the statement that begins on line " +
         std::to_string(line) +
         "; none of the script ran. Look there for a misspelt word or a missing or extra "
         "bracket, comma or quote.";
}

struct ScriptCase {
  std::string name;
  std::string script;  // "C" stands for a new collection, "D" for a second database
  std::string message;
  std::optional<int> exit_code;
  std::string printed;  // each piece, cut at "|", in the output, and in the file's
  std::string absent;   // no piece in the output, nor in the file's
  std::string check;    // run after, its output compared
  std::string checked;
  std::string shown = {};  // values the runner shows and a file does not, as printed
  bool commands = false;   // holds the shell's commands, which a file cannot
  bool uncaught = false;   // stops at an uncaught error: run with the older shell too
  bool older = false;      // run with the older shell
  // What the older shell's own file run leaves where it goes on after an error
  // the script did not await (the runner stops there with every shell).
  std::string older_file_checked = {};
  bool older_too = false;  // run with the older shell as well, its file the same
};

std::vector<ScriptCase> script_cases() {
  const std::string finished = kFinished;
  const std::string exit_error = kExitError;
  return {
      {"quit() in a loop",
       "for (let i = 0; i < 5; i++) {\n  db.C.insertOne({ i })\n  if (i === 2) quit()\n}\n"
       "print('after')",
       finished, 0, "", "after", "print(db.C.countDocuments({}))", "3\n"},
      {"quit() in a guard",
       "db.C.insertOne({ a: 1 })\nif (db.C.countDocuments({}) > 0) {\n"
       "  print('already there')\n  quit()\n}\ndb.C.insertOne({ a: 2 })",
       finished, 0, "already there\n", "", "print(db.C.countDocuments({}))", "1\n"},
      {"quit() in a catch",
       "try {\n  db.C.insertOne({ _id: 1 })\n  db.C.insertOne({ _id: 1 })\n} catch (e) {\n"
       "  print('duplicate key')\n  quit()\n}\ndb.C.insertOne({ _id: 2 })",
       finished, 0, "duplicate key\n", "", "print(db.C.countDocuments({}))", "1\n"},
      {"quit(2) in a block",
       "db.C.insertOne({ a: 1 })\n{\n  print('stopping')\n  quit(2)\n}\ndb.C.insertOne({ a: 2 })",
       exit_error, 2, "stopping\n", "", "print(db.C.countDocuments({}))", "1\n"},
      {"a chain over three lines",
       "db.C.insertMany([{ c: 3 }, { c: 1 }, { c: 2 }])\ndb.C.find({}, { _id: 0 })\n"
       "  .sort({ c: 1 })\n  .limit(2)",
       finished, 0, "", "REPL keyword|\"c\": 3", "print(db.C.countDocuments({}))", "3\n",
       "[\n  {\n    \"c\": 1\n  },\n  {\n    \"c\": 2\n  }\n]\n"},
      {"a chain whose forEach deletes",
       "db.C.insertMany([{ g: 1 }, { g: 1 }, { g: 2 }])\ndb.C.find({ g: 1 })\n"
       "  .forEach((d) => db.C.deleteOne({ _id: d._id }))",
       finished, 0, "", "REPL keyword", "print(db.C.countDocuments({}))", "1\n"},
      {"an operator on the next line", "const total = 1\n  + 2\ndb.C.insertOne({ total })",
       finished, 0, "", "", "print(db.C.findOne().total)", "3\n"},
      {"else on its own line",
       "if (db.C.countDocuments({}) > 0) {\n  db.C.insertOne({ branch: 'if' })\n}\nelse {\n"
       "  db.C.insertOne({ branch: 'else' })\n}",
       finished, 0, "", "SyntaxError", "print(db.C.findOne().branch)", "else\n"},
      {"use and show on lines of their own",
       "use D\ndb.C.insertOne({ a: 1 })\nshow collections\nuse shell_test\nprint(db.getName())",
       finished, 0, "switched to db D\n|C\n|switched to db shell_test\nshell_test\n", "",
       "use D\nprint(db.C.countDocuments({}))", "switched to db D\n1\n", "", true},
      {"a syntax error on line 5 of 6",
       "db.C.insertOne({ a: 1 })\ndb.C.insertOne({ a: 2 })\nprint('three')\n"
       "db.C.insertOne({ a: 4 })\ndb.C.insertOne({ a: 5 } })\ndb.C.insertOne({ a: 6 })",
       syntax(5), 1, "", "three", "print(db.C.countDocuments({}))", "0\n"},
      {"a statement over lines with an error",
       "print('one')\nconst doc = {\n  a: 1\n  b: 2\n}\ndb.C.insertOne(doc)", syntax(2), 1, "",
       "one", "print(db.C.countDocuments({}))", "0\n"},
      {"a quote left open where a statement begins", "db.C.insertOne({ a: 1 })\n'a quote\nprint(1)",
       syntax(2), 1, "", "", "print(db.C.countDocuments({}))", "0\n"},
      {"a comment left open after a whole statement", "db.C.insertOne({ a: 1 })\n/* open\n",
       unfinished(2), 1, "", "", "print(db.C.countDocuments({}))", "0\n"},
      {"the last statement unfinished",
       "db.C.insertOne({ a: 1 })\r\ndb.C.insertOne({\r\n  a: 2,\r\n\r\n", unfinished(2), 1, "", "",
       "print(db.C.countDocuments({}))", "0\n"},
      {"one line, a bracket missing", "db.C.insertOne({ a: 99 }", unfinished(1), 1, "", "",
       "print(db.C.countDocuments({}))", "0\n"},
      {"an open template string", "db.C.insertOne({ a: 1 })\nprint(`a\n\nb", unfinished(2), 1, "",
       "", "print(db.C.countDocuments({}))", "0\n"},
      {"a statement over lines",
       "db.C.insertOne({\n  a: 1,\n  b: [2,\n 3]\n})\nprint(\n  'done'\n)", finished, 0, "done\n",
       "", "print(db.C.countDocuments({}))", "1\n"},
      {"ends in a comment", "db.C.insertOne({ a: 1 })\n/* done\n   here */\n// end", finished, 0,
       "", "", "print(db.C.countDocuments({}))", "1\n"},
      {"ends in blank lines and a command", "db.C.insertOne({ a: 1 })\n\nuse shell_test\n\n\n",
       finished, 0, "", "", "print(db.C.countDocuments({}))", "1\n", "", true},
      {"a function called before its declaration",
       "print(add({ a: 1 }).acknowledged)\nfunction add(doc) {\n  return db.C.insertOne(doc)\n}",
       finished, 0, "true\n", "", "print(db.C.countDocuments({}))", "1\n", "[Function: add]\n"},
      {"a function declared over lines, then called",
       "function add(doc) {\n  return db.C.insertOne(doc)\n}\nadd({ a: 1 });add({ a: 2 })",
       finished, 0, "", "", "print(db.C.countDocuments({}))", "2\n"},
      // What the shell refuses, statement by statement: nothing runs, and the
      // line named is where the refused statement begins.
      {"a bare await between two inserts",
       "db.C.insertOne({ c: \"p1\" })\nawait Promise.reject(new Error(\"boom\"))\n"
       "db.C.insertOne({ c: \"p2\" })",
       syntax(2), 1,
       "SyntaxError: 'await' is only allowed within async functions and at the top levels of "
       "modules. (2:0)",
       "", "print(db.C.countDocuments({}))", "0\n"},
      {"const r = await after an insert",
       "db.C.insertOne({ a: 1 })\nconst r = await db.C.findOne()\nprint(r)", syntax(2), 1,
       "SyntaxError: 'await' is only allowed within async functions and at the top levels of "
       "modules. (2:10)",
       "", "print(db.C.countDocuments({}))", "0\n"},
      {"an await inside a statement over lines",
       "db.C.insertOne({ a: 1 })\nconst r = {\n  n: await db.C.countDocuments({})\n}\nprint(r)",
       syntax(2), 1,
       "SyntaxError: 'await' is only allowed within async functions and at the top levels of "
       "modules. (3:5)",
       "", "print(db.C.countDocuments({}))", "0\n"},
      {"for await after an insert",
       "db.C.insertOne({ a: 1 })\nfor await (const d of db.C.find()) {\n  print(d.a)\n}", syntax(2),
       1, "SyntaxError: Unexpected token, expected \"(\" (2:4)", "",
       "print(db.C.countDocuments({}))", "0\n"},
      {"a using declaration", "db.C.insertOne({ a: 1 })\nusing x = null\nprint(1)", syntax(2), 1,
       "", "", "print(db.C.countDocuments({}))", "0\n"},
      {"a labelled loop the shell refuses",
       "db.C.insertOne({ a: 1 })\nouter: for (const d of db.C.find()) {\n  print(d.a)\n  continue "
       "outer\n}",
       syntax(2), 1,
       "SyntaxError: Illegal continue statement: 'outer' does not denote an iteration statement",
       "", "print(db.C.countDocuments({}))", "0\n"},
      {"use and a statement on one line",
       "db.C.insertOne({ a: 1 })\nuse D; print(\"same line\", db.getName())", syntax(2), 1, "", "",
       "print(db.C.countDocuments({}))", "0\n"},
      // Declared before anything runs, as a file declares them.
      {"a var read above its declaration",
       "print(\"later=\" + later, \"l=\" + l)\nvar later = 5\nlet l = 6\ndb.C.insertOne({ later, l "
       "})",
       finished, 0, "later=undefined l=undefined\n", "",
       "print(db.C.findOne().later + db.C.findOne().l)", "11\n"},
      {"a function declared twice",
       "function f() { return \"first\" }\nprint(\"f=\" + f())\nfunction f() { return \"second\" "
       "}\ndb.C.insertOne({ f: f() })",
       finished, 0, "f=second\n", "first", "print(db.C.findOne().f)", "second\n"},
      // The script is one text, as a file is: what a later line does to a
      // promise left rejected, a loop's var, what eval declared, a microtask
      // and a promise's value keep the file's meaning.
      {"a handler on the next line",
       "const p = Promise.reject(new Error(\"x\"))\np.catch(() => print(\"handled\"))\n"
       "db.C.insertOne({ c: \"after\" })",
       finished, 0, "handled\n", "Uncaught Error", "print(db.C.countDocuments({}))", "1\n", "",
       false, false, false, "", true},
      {"Promise.allSettled on the next line",
       "const ps = [Promise.reject(new Error(\"a\")), Promise.resolve(1)]\n"
       "Promise.allSettled(ps).then((r) => print(r.map((x) => x.status).join()))\n"
       "db.C.insertOne({ c: \"after\" })",
       finished, 0, "rejected,fulfilled\n", "Uncaught Error", "print(db.C.countDocuments({}))",
       "1\n", "", false, false, false, "", true},
      {".then(ok, fail) on the next line",
       "const q = Promise.reject(new Error(\"b\"))\n"
       "q.then(() => print(\"ok\"), (e) => print(\"fail\", e.message))\n"
       "db.C.insertOne({ c: \"after\" })",
       finished, 0, "fail b\n", "Uncaught Error", "print(db.C.countDocuments({}))", "1\n", "",
       false, false, false, "", true},
      {"an async function's promise caught on the next line",
       "async function af() { throw new Error(\"c\") }\nconst ap = af()\n"
       "ap.catch((e) => print(\"caught\", e.message))\ndb.C.insertOne({ c: \"after\" })",
       finished, 0, "caught c\n", "Uncaught Error", "print(db.C.countDocuments({}))", "1\n", "",
       false, false, false, "", true},
      {"handlers attached through a loop and a helper",
       "const many = [Promise.reject(new Error(\"d\")), Promise.reject(new Error(\"e\"))]\n"
       "for (const m of many) m.catch((e) => print(\"loop\", e.message))\n"
       "const h = (p) => p.catch((e) => print(\"helper\", e.message))\n"
       "const hp = Promise.reject(new Error(\"f\"))\nh(hp)\ndb.C.insertOne({ c: \"after\" })",
       finished, 0, "loop d\n|loop e\n|helper f\n", "Uncaught Error",
       "print(db.C.countDocuments({}))", "1\n", "", false, false, false, "", true},
      {"var in the heads of for, for-in, for-of and a labelled for, used after",
       "for (var i = 0; i < 3; i++) {}\nfor (var k in { a: 1, b: 2 }) {}\nfor (var v of [7, 8]) "
       "{}\n"
       "outer: for (var j = 0; j < 2; j++) { continue outer }\ndb.C.insertOne({ i, k, v, j })",
       finished, 0, "", "", "print(JSON.stringify(db.C.findOne({}, { _id: 0 })))",
       "{\"i\":3,\"k\":\"b\",\"v\":8,\"j\":2}\n", "", false, false, false, "", true},
      {"eval declaring a var and a function, used on the next line",
       "eval(\"var ev = 5\")\neval(\"function ef() { return 6 }\")\n"
       "db.C.insertOne({ ev, f: ef() })",
       finished, 0, "", "ReferenceError", "print(db.C.findOne().ev + db.C.findOne().f)", "11\n", "",
       false, false, false, "", true},
      {"a microtask queued before the next statement",
       "let flag = \"sync\"\nPromise.resolve().then(() => { flag = \"async\" })\n"
       "db.C.insertOne({ flag })",
       finished, 0, "", "", "print(db.C.findOne().flag)", "sync\n", "Promise { <pending> }\n",
       false, false, false, "", true},
      {"a promise-valued statement beside a pending timer",
       "setTimeout(() => db.C.insertOne({ t: 1 }), 300)\n"
       "new Promise((r) => setTimeout(r, 1000))\nprint(\"end\")",
       finished, 0, "end\n", "", "print(db.C.countDocuments({}))", "0\n", "Promise { <pending> }\n",
       false, false, false, "", true},
      // The script's own process handlers hear what they hear in the file
      // (the current shell's: the older one's file runs in its interactive
      // loop, which refuses or passes over them).
      {"the script's own unhandledRejection handler",
       "process.on(\"unhandledRejection\", (e) => print(\"handler\", e.message))\n"
       "const pr = Promise.reject(new Error(\"held\"))\ndb.C.insertOne({ c: \"after\" })",
       finished, 0, "handler held\n", "Uncaught Error", "print(db.C.countDocuments({}))", "1\n"},
      {"the script's own uncaughtException handler",
       "process.on(\"uncaughtException\", (e) => print(\"handler\", e.message))\n"
       "setTimeout(() => { throw new Error(\"tm\") }, 0)\nsleep(200)\n"
       "db.C.insertOne({ c: \"after\" })",
       finished, 0, "handler tm\n", "Uncaught Error|cannot be used",
       "print(db.C.countDocuments({}))", "1\n"},
      // Stopped at an uncaught error: what came before it was written.
      {"a thrown error",
       "db.C.insertOne({ a: 1 })\nthrow new Error(\"stop here\")\ndb.C.insertOne({ a: 2 })",
       exit_error, 1, "Error: stop here", "", "print(db.C.countDocuments({}))", "1\n", "", false,
       true},
      {"a duplicate key",
       "db.C.insertOne({ _id: 1 })\ndb.C.insertOne({ _id: 1 })\nprint(\"after\")\ndb.C.insertOne({ "
       "_id: 2 })",
       exit_error, 1, "duplicate key", "after", "print(db.C.countDocuments({}))", "1\n", "", false,
       true},
      // An error the script does not await stops it as well, after the
      // statement that left it: the next is never run.
      {"a rejected promise held in a const",
       "db.C.insertOne({ c: \"cp1\" })\nconst pr = Promise.reject(new Error(\"held\"))\n"
       "db.C.insertOne({ c: \"cp2\" })",
       exit_error, 1, "Error: held", "", "print(db.C.countDocuments({}))", "1\n", "", false, true,
       false, "2\n"},
      {"an async function's throw not awaited",
       "async function f() { throw new Error(\"af\") }\ndb.C.insertOne({ c: 1 })\nconst v = f()\n"
       "db.C.insertOne({ c: 2 })",
       exit_error, 1, "Error: af", "", "print(db.C.countDocuments({}))", "1\n", "", false, true,
       false, "2\n"},
      {"void Promise.reject",
       "db.C.insertOne({ c: 1 })\nvoid Promise.reject(new Error(\"vd\"))\ndb.C.insertOne({ c: 2 })",
       exit_error, 1, "Error: vd", "", "print(db.C.countDocuments({}))", "1\n", "", false, true,
       false, "2\n"},
      {"a rejected promise and an insert on one line",
       "db.C.insertOne({ c: 1 })\nPromise.reject(new Error(\"ol\")); db.C.insertOne({ c: 2 })\n"
       "db.C.insertOne({ c: 3 })",
       exit_error, 1, "Error: ol", "", "print(db.C.countDocuments({}))", "1\n", "", false, true,
       false, "3\n"},
      {"a timer's throw before the next insert",
       "db.C.insertOne({ c: 1 })\nsetTimeout(() => { throw new Error(\"tm\") }, 0)\nsleep(200)\n"
       "db.C.insertOne({ c: 2 })",
       exit_error, 1, "Error: tm", "", "print(db.C.countDocuments({}))", "1\n", "", false, true,
       false, "2\n"},
      {"a rejected promise left by the last statement",
       "db.C.insertOne({ c: 1 })\nPromise.reject(new Error(\"last\"))", exit_error, 1,
       "Error: last", "", "print(db.C.countDocuments({}))", "1\n", "", false, true},
  };
}

// The rows that stop at an uncaught error, and those whose file the older
// shell runs as the current one does, with the older shell.
std::vector<ScriptCase> older_shell_cases() {
  std::vector<ScriptCase> cases;
  for (ScriptCase row : script_cases()) {
    if (!row.uncaught && !row.older_too) continue;
    row.older = true;
    cases.push_back(std::move(row));
  }
  return cases;
}

// A row is named by its name, in test listings and failures.
void PrintTo(const ScriptCase& row, std::ostream* out) { *out << row.name; }

}  // namespace script_runs

class ShellScriptRunTest : public ShellRunTest,
                           public ::testing::WithParamInterface<script_runs::ScriptCase> {};

// The same text as a script file, run by `mongosh <uri> --file`: its
// standard output and error together, and its exit code.
struct FileRun {
  std::string output;
  int code = -1;
};
FileRun run_as_file(const std::string& shell, const std::string& uri, const std::string& script,
                    const fs::path& folder) {
  const fs::path file = folder / ("script-" + ids::new_uuid_v4() + ".js");
  std::ofstream(file, std::ios::binary) << script;
  std::string command = "env NO_COLOR=1 MONGOSH_DISABLE_TELEMETRY=1";
  for (const std::string& word : {shell, uri, std::string("--quiet"), std::string("--norc"),
                                  std::string("--file"), file.string()}) {
    command += " '";
    for (const char c : word) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  command += " 2>&1 </dev/null";
  FileRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
    run.output.append(chunk, n);
  const int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_P(ShellScriptRunTest, RealShellRunsTheScriptAsTheProgramItIs) {
  using namespace script_runs;
  const ScriptCase& c = GetParam();
  const std::string shell = c.older ? older_mongosh() : mongosh();
  VELNOR_NEEDS(fs::exists(shell), "mongosh is not installed (scripts/setup.sh)");
  const std::string id = save(waiting_for_the_server(server_uri_));
  SCOPED_TRACE(c.name);
  const auto named = [](std::string text, const std::string& collection) {
    const std::string database = "shell_test_" + collection;
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"db.C.", "db." + collection + "."},
          {"use D", "use " + database},
          {"db D", "db " + database},
          {"C\n", collection + "\n"}}) {
      for (std::size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  const auto pieces = [](const std::string& text) {
    std::vector<std::string> cut;
    std::istringstream in(text);
    for (std::string piece; std::getline(in, piece, '|');) cut.push_back(piece);
    return cut;
  };
  const std::string collection = "w" + ids::new_uuid_v4().substr(0, 8);
  const auto status = run_to_end(request(id, named(c.script, collection), shell));
  EXPECT_EQ(status.message, c.message) << status.output;
  EXPECT_EQ(status.status, c.message == kFinished ? "finished" : "error") << status.output;
  // The older shell's exit code after an uncaught error is 0: the message
  // is told from what the runner saw.
  if (!c.older) {
    EXPECT_EQ(status.exit_code, c.exit_code) << status.output;
  }
  for (const auto& [text, wanted] :
       {std::pair{c.printed + "|" + c.shown, true}, std::pair{c.absent, false}}) {
    for (const std::string& piece : pieces(text)) {
      if (piece.empty()) continue;
      EXPECT_EQ(status.output.find(named(piece, collection)) != std::string::npos, wanted)
          << piece << " in " << status.output;
    }
  }
  // An uncaught error is told as such, without the carriage return the
  // shell's writer puts before an error's name.
  if (c.uncaught) {
    EXPECT_NE(status.output.find("Uncaught "), std::string::npos) << status.output;
    EXPECT_EQ(status.output.find('\r'), std::string::npos) << status.output;
  }
  // No prompts, continuation ones included, and no mark left over.
  for (const std::string prompt : {"> ", "... "}) {
    EXPECT_FALSE(status.output.starts_with(prompt)) << status.output;
    EXPECT_EQ(status.output.find("\n" + prompt), std::string::npos) << status.output;
  }
  EXPECT_EQ(status.output.find('\x02'), std::string::npos) << status.output;
  const auto checked = run_to_end(request(id, named(c.check, collection), mongosh()));
  EXPECT_EQ(checked.output, named(c.checked, collection));

  // The reference: the same text as a file, on a collection of its own. The
  // shell's commands are the runner's: a file cannot hold them.
  if (c.commands) return;
  const std::string other = "f" + ids::new_uuid_v4().substr(0, 8);
  const FileRun file = run_as_file(shell, waiting_for_the_server(server_uri_ + "shell_test"),
                                   named(c.script, other), dir_.path());
  // Where the older shell's file goes on after an error the script did not
  // await, the runner keeps the current shell's reading and stops.
  const bool file_goes_on = c.older && !c.older_file_checked.empty();
  EXPECT_EQ(file.code != 0, status.status == "error" && !file_goes_on)
      << file.code << ": " << file.output;
  // A file the shell refuses is shown with its lines around the fault: what
  // it printed is compared only where it ran.
  const bool ran = c.message == kFinished || c.message == kExitError;
  for (const auto& [text, wanted] : {std::pair{c.printed, true}, std::pair{c.absent, false}}) {
    for (const std::string& piece : pieces(text)) {
      if (piece.empty() || (!wanted && !ran)) continue;
      EXPECT_EQ(file.output.find(named(piece, other)) != std::string::npos, wanted)
          << piece << " in the file's " << file.output;
    }
  }
  const auto written = run_to_end(request(id, named(c.check, other), mongosh()));
  EXPECT_EQ(written.output, named(file_goes_on ? c.older_file_checked : c.checked, other))
      << "the file's";
}

// Each row a case of its own: every one starts the shell twice, and the rows
// side by side keep the whole table within a case's time on a busy machine.
std::string row_name(const ::testing::TestParamInfo<script_runs::ScriptCase>& info) {
  std::string name;
  for (const char ch : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      name.push_back(ch);
    else if (!name.empty() && name.back() != '_')
      name.push_back('_');
  }
  return name;
}
INSTANTIATE_TEST_SUITE_P(Rows, ShellScriptRunTest, ::testing::ValuesIn(script_runs::script_cases()),
                         row_name);
INSTANTIATE_TEST_SUITE_P(OlderShellRows, ShellScriptRunTest,
                         ::testing::ValuesIn(script_runs::older_shell_cases()), row_name);

// The real shell against a FerretDB of its own with a SCRAM user whose
// password holds an "@" and a ":". Each case runs the shell once or twice:
// on a busy machine one start of the shell takes about a minute.
class SecuredShellRunTest : public ShellRunTest {
 protected:
  void SetUp() override {
    ShellRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VELNOR_NEEDS(fs::exists(mongosh()), "mongosh is not installed (scripts/setup.sh)");
    VELNOR_NEEDS(test::FerretDb::program(), "ferretdb is not installed");
    secured_ = std::make_unique<test::FerretDb>(
        std::vector<std::string>{"--test-enable-new-auth", "--setup-database=admin",
                                 "--setup-username=shelluser", "--setup-password=pa@ss:w0rd"});
    ASSERT_TRUE(secured_->ready());
  }
  // The server's connection string logging in with `credentials`
  // ("user:password@").
  std::string login(const std::string& credentials) const {
    return waiting_for_the_server(secured_->uri(credentials, "?authSource=admin"));
  }
  std::string good_uri() const { return login("shelluser:pa%40ss%3Aw0rd@"); }

  std::unique_ptr<test::FerretDb> secured_;
};

TEST_F(SecuredShellRunTest, RealShellNeverShowsTheSecrets) {
  const std::string good_uri = this->good_uri();
  const std::string id = save(good_uri);
  // Prints the password raw, the whole string, and a document holding both.
  auto status = run_to_end(
      request(id,
              "print(db.getMongo()._uri); print('pa@ss:w0rd'); ({ shelluser: 'pa@ss:w0rd', s: '" +
                  good_uri + "' })",
              mongosh()));
  ASSERT_EQ(status.status, "finished") << status.output;
  const std::string all = status.to_json();
  for (const std::string secret : {"pa@ss:w0rd", "pa%40ss%3Aw0rd", "shelluser"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  EXPECT_NE(status.output.find("[redacted]"), std::string::npos);
  ASSERT_FALSE(status.segments.empty());
  EXPECT_NE(all.find(R"({"name":"[redacted]","value":{"type":"string","value":"[redacted]"}})"),
            std::string::npos)
      << all;

  // The saved string's own spelling, lower-case escapes and all, printed
  // back by the script: db.getMongo()._uri.split("@")[0].
  const std::string lower_uri = login("shelluser:pa%40ss%3aw0rd@");
  auto spelled =
      run_to_end(request(save(lower_uri), "print(db.getMongo()._uri.split('@')[0])", mongosh()));
  ASSERT_EQ(spelled.status, "finished") << spelled.output;
  EXPECT_EQ(spelled.output, "mongodb://[redacted]:[redacted]\n");
}

TEST_F(SecuredShellRunTest, RealShellRefusedLoginIsToldWithoutThePassword) {
  // The saved string holds a wrong password while the live session was made
  // with the right one: the shell's own login fails.
  const std::string good_uri = this->good_uri();
  const std::string wrong_uri = login("shelluser:wrong-pw@");
  lifecycle_->set_connect_function(
      [good_uri](const std::string&) { return lifecycle::connect_client(good_uri); });
  const std::string wrong = save(wrong_uri);
  auto refused = run_to_end(request(wrong, "print(1)", mongosh()));
  EXPECT_EQ(refused.status, "error");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("Could not connect mongosh to the selected target. Check "
                                "authentication, TLS and network settings."),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(refused.output.find("wrong-pw"), std::string::npos);
}

TEST_F(SecuredShellRunTest, RealShellStaysOnLoopback) {
  // Every connection the shell and its children open stays on the loopback.
  VELNOR_NEEDS(test::find_program("strace"), "strace is not installed");
  const std::string id = save(good_uri());
  const fs::path trace = record_.path() / "trace";
  const fs::path traced = dir_.path() / "traced.sh";
  {
    std::ofstream out(traced);
    out << "#!/bin/sh\nexec strace -f -qq -e trace=connect -o " << trace.string() << " "
        << mongosh() << " \"$@\"\n";
  }
  fs::permissions(traced, fs::perms::owner_all);
  auto watched = run_to_end(request(id, "db.runCommand({ping: 1})", traced.string()));
  ASSERT_EQ(watched.status, "finished") << watched.output;
  const std::string calls = read_file(trace);
  ASSERT_NE(calls.find("127.0.0.1"), std::string::npos) << calls;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("AF_INET") == std::string::npos) continue;
    const bool loopback = line.find("inet_addr(\"127.0.0.1\")") != std::string::npos ||
                          line.find("inet_pton(AF_INET6, \"::1\"") != std::string::npos;
    EXPECT_TRUE(loopback) << line;
  }
}

// A password holding a double quote, a backslash, a slash, spaces and a
// letter outside ASCII, for a real SCRAM user: what JSON.stringify, the
// shell's display of an object, printjson and encodeURIComponent of the
// shell's connection string (once and twice) print shows none of it, nor
// the user name, in any spelling.
TEST_F(ShellRunTest, RealShellNeverShowsAPasswordEscapedOrEncoded) {
  VELNOR_NEEDS(fs::exists(mongosh()), "mongosh is not installed (scripts/setup.sh)");
  VELNOR_NEEDS(test::FerretDb::program(), "ferretdb is not installed");
  const std::string password =
      "Qu\"ote\\ sl/ash \xC3\xBC"
      "9";
  test::FerretDb secured({"--test-enable-new-auth", "--setup-database=admin",
                          "--setup-username=walker", "--setup-password=" + password});
  ASSERT_TRUE(secured.ready());
  const std::string id = save(waiting_for_the_server(
      secured.uri("walker:" + shell::encode(password) + "@", "?authSource=admin")));
  const std::string literal = json::serialize(json::string(password));
  auto status = run_to_end(request(id,
                                   "const pw = " + literal +
                                       ";\n"
                                       "print(JSON.stringify({ pw }));\n"
                                       "print('display', { pw });\n"
                                       "printjson({ pw, f() {} });\n"
                                       "printjson({ pw });\n"
                                       "print([JSON.stringify({ pw })]);\n"
                                       "print(encodeURIComponent(db.getMongo()._uri));\n"
                                       "print(encodeURIComponent(encodeURIComponent("
                                       "db.getMongo()._uri)));\n"
                                       "const moved = db.getMongo()._uri.replace('127.0.0.1', "
                                       "'localhost');\n"
                                       "print(encodeURIComponent(moved));\n"
                                       "print(encodeURIComponent(encodeURIComponent(moved)));\n"
                                       "print('connected as', db.runCommand({ connectionStatus: "
                                       "1 }).authInfo.authenticatedUsers.length);\n",
                                   mongosh()));
  ASSERT_EQ(status.status, "finished") << status.output;
  const std::string all = status.to_json();
  // What the output would show of the password if any spelling were missed.
  const std::string json_inner = literal.substr(1, literal.size() - 2);
  std::string shell_inner;
  for (const char c : password) {
    if (c == '\\' || c == '\'') shell_inner += '\\';
    shell_inner += c;
  }
  const std::string spellings[] = {password,
                                   json_inner,
                                   shell_inner,
                                   shell::encode(password),
                                   shell::encode(shell::encode(password)),
                                   shell::encode(shell::encode(shell::encode(password)))};
  for (const auto& spelling : spellings) {
    for (std::size_t at = 0; at + 6 <= spelling.size(); ++at) {
      EXPECT_EQ(status.output.find(spelling.substr(at, 6)), std::string::npos)
          << spelling.substr(at, 6) << " in " << status.output;
    }
  }
  EXPECT_EQ(all.find("walker"), std::string::npos) << all;
  for (const std::string& line : std::vector<std::string>{
           R"({"pw":"[redacted]"})",
           "display { pw: '[redacted]' }",
           "{\n  pw: '[redacted]',\n  f: [Function: f]\n}\n{\n  \"pw\": \"[redacted]\"\n}\n",
           R"([ '{"pw":"[redacted]"}' ])",
           // The shell adds its option to the saved string, which is one
           // mark, encoded once or twice.
           "\n[redacted]%26directConnection%3Dtrue\n",
           "\n[redacted]%2526directConnection%253Dtrue\n",
           // A string the script changed: the user name in its place and the
           // password.
           "\nmongodb%3A%2F%2F[redacted]%3A[redacted]%40localhost%3A",
           "\nmongodb%253A%252F%252F[redacted]%253A[redacted]%2540localhost%253A",
           "connected as 1",
       }) {
    EXPECT_NE(status.output.find(line), std::string::npos) << line << " not in " << status.output;
  }
}

// A password with letters outside ASCII, below U+0100 and above, and an
// emoji, for a real SCRAM user (SCRAM-SHA-1: the SASLprep of SCRAM-SHA-256
// refuses an emoji): what JavaScript's escape() makes of it and of the
// shell's connection string, alone, twice, of JSON and percent-encoded,
// shows none of it, nor the user name.
TEST_F(ShellRunTest, RealShellNeverShowsAPasswordOutsideAsciiAsEscapeWritesIt) {
  VELNOR_NEEDS(fs::exists(mongosh()), "mongosh is not installed (scripts/setup.sh)");
  VELNOR_NEEDS(test::FerretDb::program(), "ferretdb is not installed");
  const std::string password =
      "\xC5\x81\xC3\xB3"
      "d\xC5\xBA Gr\xC3\xBC\xC3\x9F"
      "e \xF0\x9F\x94\x91"
      "9";
  test::FerretDb secured({"--test-enable-new-auth", "--setup-database=admin",
                          "--setup-username=keeper", "--setup-password=k33per-pw"});
  ASSERT_TRUE(secured.ready());
  const std::string literal = json::serialize(json::string(password));
  const std::string keeper =
      save(waiting_for_the_server(secured.uri("keeper:k33per-pw@", "?authSource=admin")));
  auto created =
      run_to_end(request(keeper,
                         "print('created', db.getSiblingDB('admin').runCommand({ "
                         "createUser: 'walker', pwd: " +
                             literal + ", roles: [], mechanisms: ['SCRAM-SHA-1'] }).ok);\n",
                         mongosh()));
  ASSERT_NE(created.output.find("created 1"), std::string::npos) << created.output;

  const std::string id = save(waiting_for_the_server(secured.uri(
      "walker:" + shell::encode(password) + "@", "?authSource=admin&authMechanism=SCRAM-SHA-1")));
  auto status = run_to_end(request(id,
                                   "const pw = " + literal +
                                       ";\n"
                                       "print('escaped', escape(pw));\n"
                                       "print('twice', escape(escape(pw)));\n"
                                       "print('json', escape(JSON.stringify({ pw })));\n"
                                       "print('encoded', encodeURIComponent(escape(pw)));\n"
                                       "print(escape(db.getMongo()._uri));\n"
                                       "print(escape(db.getMongo()._uri.replace('127.0.0.1', "
                                       "'localhost')));\n"
                                       "print('connected as', db.runCommand({ connectionStatus: "
                                       "1 }).authInfo.authenticatedUsers.length);\n",
                                   mongosh()));
  ASSERT_EQ(status.status, "finished") << status.output;
  const std::string escaped = test::js_escape(password);
  for (const std::string& spelling :
       {password, test::json_inner(password), escaped, test::js_escape(escaped),
        shell::encode(escaped), shell::encode(password),
        test::js_escape(shell::encode(password))}) {
    for (std::size_t at = 0; at + 6 <= spelling.size(); ++at) {
      EXPECT_EQ(status.output.find(spelling.substr(at, 6)), std::string::npos)
          << spelling.substr(at, 6) << " in " << status.output;
    }
  }
  EXPECT_EQ(status.to_json().find("walker"), std::string::npos) << status.output;
  for (const std::string& line : std::vector<std::string>{
           "escaped [redacted]\n",
           "twice [redacted]\n",
           "json %7B%22pw%22%3A%22[redacted]%22%7D\n",
           "encoded [redacted]\n",
           // The shell adds its options to the saved string, which is one
           // mark.
           "\n[redacted]%26",
           // A string the script changed: the user name in its place and the
           // password.
           "\nmongodb%3A//[redacted]%3A[redacted]@localhost%3A",
           "connected as 1",
       }) {
    EXPECT_NE(status.output.find(line), std::string::npos) << line << " not in " << status.output;
  }
}

TEST_F(ShellRunTest, ReplicaSetMemberTargets) {
  VELNOR_NEEDS(fs::exists(mongosh()), "mongosh is not installed (scripts/setup.sh)");
  VELNOR_NEEDS(test::FerretDb::program(), "ferretdb is not installed");
  test::FerretDb member({"--repl-set-name=rs0"});
  ASSERT_TRUE(member.ready());
  const std::string id = save(waiting_for_the_server(member.uri()));
  auto targets = test::run(lifecycle_->shell_targets(id));
  ASSERT_TRUE(targets) << targets.error();
  ASSERT_EQ(targets->set_name, "rs0");
  ASSERT_FALSE(targets->members.empty()) << targets->to_json();

  const std::string standalone = save(server_uri_);
  auto none = test::run(lifecycle_->shell_targets(standalone));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->to_json(), R"({"setName":null,"members":[]})");
  const std::string absent = save(server_uri_, false);
  auto unconnected = test::run(lifecycle_->shell_targets(absent));
  ASSERT_FALSE(unconnected);
  EXPECT_EQ(unconnected.error(), "connection is not connected");

  // The bootstrap connects straight to the member.
  const std::string host = targets->members.front().host;
  auto routed = run_to_end(request(id, "print(1)", stub("cat > /dev/null"), host));
  ASSERT_EQ(routed.status, "finished") << routed.message;
  EXPECT_TRUE(read_file(recorded("bootstrap"))
                  .starts_with("try { globalThis.db = connect(\"" +
                               waiting_for_the_server("mongodb://" + host + "/") +
                               "&directConnection=true&readPreference=secondaryPreferred\")"));
  auto real = run_to_end(request(id, "print('set ' + db.hello().setName)", mongosh(), host));
  ASSERT_EQ(real.status, "finished") << real.output;
  EXPECT_NE(real.output.find("set rs0"), std::string::npos) << real.output;

  // Through the command bridge: the member list and a refused request.
  const auto call = bridge_calls();
  auto listed = call("shell_targets", {{"id", id}});
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json, targets->to_json());
  auto extra = call("start_shell", {{"request",
                                     {{"requestId", ids::new_uuid_v4()},
                                      {"id", id},
                                      {"database", "db"},
                                      {"member", nullptr},
                                      {"script", "print(1)"},
                                      {"executable", "mongosh"},
                                      {"shell", "/bin/sh"}}}});
  EXPECT_FALSE(extra.ok);
  EXPECT_EQ(extra.json,
            "\"invalid args `request` for command `start_shell`: unknown field `shell`, expected "
            "one of `requestId`, `id`, `database`, `member`, `script`, `executable`, `tabId`\"");
  auto bad_member = call("start_shell", {{"request",
                                          {{"requestId", ids::new_uuid_v4()},
                                           {"id", id},
                                           {"database", "db"},
                                           {"member", "a b"},
                                           {"script", "print(1)"},
                                           {"executable", "mongosh"}}}});
  ASSERT_TRUE(bad_member.ok) << bad_member.json;
  auto request_id = json::parse(bad_member.json).at("requestId").as_string();
  auto ended = finish(std::string(request_id));
  EXPECT_EQ(
      ended.message,
      "Selected member is no longer advertised by this replica set. Refresh the member list.");
  auto nulled = call("cancel_shell", {{"requestId", "anything"}});
  EXPECT_TRUE(nulled.ok);
  EXPECT_EQ(nulled.json, "null");
}

// A run keeps the tab that started it and its script, running and ended, and
// tells them by its id and without it: a page loaded again shows the run on
// that tab only, under the script that ran. A run no tab named tells none.
TEST_F(ShellRunTest, TheRunKeepsItsTabAndScriptThroughTheBridge) {
  const std::string id = save(server_uri_);
  const auto call = bridge_calls();
  const auto answer = [&](const std::string& command, const json::object& args) {
    auto answered = call(command, args);
    EXPECT_TRUE(answered.ok) << answered.json;
    return json::parse(answered.json);
  };
  const auto text = [](const json::value& status, const char* key) {
    return std::string(status.at(key).as_string());
  };
  const std::string script = "// first line\nprint(\"written \" + 400)";
  struct Row {
    json::value tab;  // the request's "tabId", when sent
    bool sent;
    json::value reported;  // the status's "tabId"; none when null
  } rows[] = {
      {"0f3c2d6e-tab", true, "0f3c2d6e-tab"},
      {nullptr, true, nullptr},
      {nullptr, false, nullptr},
  };
  for (const auto& row : rows) {
    const std::string request_id = ids::new_uuid_v4();
    json::object request{
        {"requestId", request_id}, {"id", id},
        {"database", "db"},        {"member", nullptr},
        {"script", script},        {"executable", stub("cat > /dev/null; sleep 1")}};
    if (row.sent) request["tabId"] = row.tab;
    const auto told = [&](const json::value& status) {
      const auto& object = status.as_object();
      if (row.reported.is_null()) return !object.contains("tabId");
      return object.contains("tabId") && object.at("tabId") == row.reported;
    };
    auto started = answer("start_shell", {{"request", request}});
    EXPECT_TRUE(told(started)) << started;
    auto running = answer("shell_status", {{"requestId", request_id}});
    EXPECT_EQ(text(running, "status"), "running");
    EXPECT_TRUE(told(running)) << running;
    auto current = answer("shell_status", {});
    EXPECT_EQ(text(current, "requestId"), request_id);
    EXPECT_TRUE(told(current)) << current;
    EXPECT_EQ(text(current, "script"), script);
    // Ended, the run still names its tab and its script; its end counts as
    // read once a page read it by its id (as the page following it does).
    const shell::Limits limits;
    ASSERT_TRUE(test::eventually(
        [&] { return text(answer("shell_status", {}), "status") != "running"; },
        std::chrono::duration_cast<std::chrono::milliseconds>(limits.resolve + limits.run_time +
                                                              limits.exit_wait)));
    auto unread = answer("shell_status", {});
    EXPECT_EQ(text(unread, "status"), "finished");
    EXPECT_TRUE(told(unread)) << unread;
    EXPECT_EQ(text(unread, "script"), script);
    EXPECT_EQ(text(unread, "connectionId"), id);
    EXPECT_FALSE(unread.as_object().contains("endRead")) << unread;
    auto ended = answer("shell_status", {{"requestId", request_id}});
    EXPECT_EQ(text(ended, "status"), "finished");
    EXPECT_TRUE(told(ended)) << ended;
    EXPECT_FALSE(ended.as_object().contains("endRead")) << ended;
    auto read = answer("shell_status", {});
    EXPECT_TRUE(told(read)) << read;
    EXPECT_TRUE(read.as_object().contains("endRead") && read.at("endRead").as_bool()) << read;
  }
  // A tab id that is not text makes the request invalid.
  json::object wrong{
      {"requestId", ids::new_uuid_v4()}, {"id", id},  {"database", "db"}, {"script", "print(1)"},
      {"executable", "mongosh"},         {"tabId", 7}};
  EXPECT_FALSE(call("start_shell", {{"request", wrong}}).ok);
}

TEST(ShellHomes, StaleHomesOfThisUserGoUnlessLocked) {
  test::TempDir temp;
  const fs::path stale = temp.path() / "velnor-shell-home-abc123";
  const fs::path held = temp.path() / "velnor-shell-home-held00";
  const fs::path other = temp.path() / "unrelated";
  const fs::path target = temp.path() / "target";
  for (const auto& dir : {stale, held, other, target}) fs::create_directories(dir);
  std::ofstream(stale / "velnor-shell-x.js") << "secret";
  std::ofstream(target / "keep") << "keep";
  fs::create_directory_symlink(target, temp.path() / "velnor-shell-home-link00");
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  shell::remove_stale_homes(temp.path());
  ::close(lock);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(target / "keep"));
  EXPECT_TRUE(fs::is_symlink(temp.path() / "velnor-shell-home-link00"));
}

// The run ends with its last statement, with every shell: a timer the script
// left pending writes nothing after it. (The files differ here: the current
// shell's fails at its close, which the timer's insert finds under way; the
// older one's writes it.)
TEST_F(ShellRunTest, RealShellWritesNothingAfterTheLastStatement) {
  VELNOR_NEEDS(fs::exists(mongosh()), "mongosh is not installed (scripts/setup.sh)");
  const std::string id = save(waiting_for_the_server(server_uri_));
  for (const std::string& shell : {mongosh(), older_mongosh()}) {
    SCOPED_TRACE(shell);
    const std::string collection = "db.w" + ids::new_uuid_v4().substr(0, 8);
    const auto status =
        run_to_end(request(id,
                           collection + ".insertOne({ a: 1 })\nsetTimeout(() => " + collection +
                               ".insertOne({ a: 2 }), 0)\nprint('last')",
                           shell));
    EXPECT_EQ(status.status, "finished") << status.output;
    EXPECT_EQ(status.exit_code, 0) << status.output;
    EXPECT_NE(status.output.find("last\n"), std::string::npos) << status.output;
    const auto written =
        run_to_end(request(id, "print(" + collection + ".countDocuments({}))", mongosh()));
    EXPECT_EQ(written.output, "1\n");
  }
}

// The script keeps what the shell gives a script: a dynamic import resolved
// by Node.js's module loader (in the statement itself, or in a function an
// earlier statement made), the last match's groups for the next statement
// (nothing of the runner's between two statements resets them), code the
// script compiles itself, the interactive shell.
TEST_F(ShellRunTest, RealShellStatementsKeepWhatTheShellsLoopGivesThem) {
  VELNOR_NEEDS(fs::exists(mongosh()), "mongosh is not installed (scripts/setup.sh)");
  const std::string id = save(waiting_for_the_server(server_uri_));
  const std::string script =
      "const seen = []\n"
      "void import('node:path').then((m) => seen.push('import ' + typeof m.join))\n"
      "const later = () => import('node:os')\n"
      "void later().then((m) => seen.push('later ' + typeof m.cpus))\n"
      "void setTimeout(() => seen.push('timer'), 10)\n"
      // Until all three have happened, for half a minute at most: a run that misses one still
      // ends well within the test's wait, and says which.
      "const until = Date.now() + 30000\n"
      "while (seen.length < 3 && Date.now() < until) sleep(10)\n"
      "print(seen.sort().join(', '))\n"
      "var found = /(a)(b)/.exec('ab')\n"
      "print('groups', RegExp.$1 + RegExp.$2)\n"
      "print('interactive', isInteractive())\n"
      "eval('print(\"eval\", 1 + 1)')\n"
      "new Function('print(\"function\", 3)')()\n"
      "print('end')";
  const auto status = run_to_end(request(id, script, mongosh()));
  EXPECT_EQ(status.status, "finished") << status.output;
  EXPECT_EQ(status.exit_code, 0) << status.output;
  for (const char* piece : {"import function, later function, timer\n", "groups ab\n",
                            "interactive true\n", "eval 2\n", "function 3\n", "end\n"}) {
    EXPECT_NE(status.output.find(piece), std::string::npos) << piece << " in " << status.output;
  }
}

}  // namespace
}  // namespace velnor
