// Start-up and exit of the real program in a real (virtual) display: the wait
// for a replaced copy, the wait for an earlier run's web engine, a normal
// close, and a forced termination.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <vector>

#include "test_paths.hpp"
#include "test_support.hpp"
#include "updates.hpp"
#include "x11_window.hpp"

extern char** environ;

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Program {
 public:
  // Starts the program with its own home; `replaces` sets VELNOR_REPLACES_PID
  // (through a shell when it must name the program itself).
  // `output`, when given, receives the program's standard output and error.
  // `extra` adds "NAME=value" entries to its environment; `without` names
  // variables of the test's own that it does not get.
  Program(const fs::path& home, std::optional<std::string> replaces, bool replaces_self = false,
          const std::optional<fs::path>& output = std::nullopt,
          const std::vector<std::string>& extra = {}, bool automation = false,
          const std::vector<std::string>& without = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0 ||
          entry.rfind("VELNOR_REPLACES_PID=", 0) == 0)
        continue;
      if (std::ranges::any_of(
              without, [&](const std::string& name) { return entry.rfind(name + "=", 0) == 0; }))
        continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    if (replaces) env.push_back("VELNOR_REPLACES_PID=" + *replaces);
    // Without the driver's shared-memory counters, whose start-up warning may
    // come at any moment and is no output of a crash.
    env.push_back("MONGOC_DISABLE_SHM=1");
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = VELNOR_BINARY;
    std::vector<std::string> args =
        replaces_self ? std::vector<std::string>{"/bin/sh", "-c",
                                                 "VELNOR_REPLACES_PID=$$ exec \"$0\"", binary}
                      : std::vector<std::string>{binary};
    if (automation) args.push_back("--automation");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
      posix_spawn_file_actions_addopen(&actions, 1, output->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    crash_dir_ = home / "data" / "app.velnor.desktop" / "crash-reports";
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::vector<fs::path> files(const std::string& extension) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(crash_dir_, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().extension() == extension) out.push_back(it->path());
    return out;
  }
  // The crash hook catches `signal_number` (the kernel's mask of caught signals).
  bool catches(int signal_number) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigCgt:", 0) == 0)
        return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
    return false;
  }
  // The set-up step has run once this run's session file exists.
  bool set_up() const { return !files(".session").empty(); }

  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    int status = 0;
    bool done = test::eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return std::nullopt;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void kill_hard() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  fs::path crash_dir_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELNOR_NEEDS(std::getenv("DISPLAY") != nullptr,
                 "needs a display (run in the test environment)");
  }
  test::TempDir home_;
};

pid_t dead_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What a program that did not get as far as expected was doing: each of its
// threads and those of its children, with the kernel's state, the function
// it sleeps in and the system call it is in, and what it printed.
std::string stuck_report(pid_t pid, const fs::path& output = {}) {
  std::ostringstream out;
  std::vector<pid_t> processes{pid};
  for (std::size_t at = 0; at < processes.size(); ++at) {
    const fs::path children = "/proc/" + std::to_string(processes[at]) + "/task/" +
                              std::to_string(processes[at]) + "/children";
    std::istringstream listed(first_line(children));
    for (pid_t child = 0; listed >> child;) processes.push_back(child);
  }
  for (pid_t process : processes) {
    const fs::path base = "/proc/" + std::to_string(process);
    out << "\nprocess " << process << " " << first_line(base / "comm") << ":";
    std::error_code ec;
    for (fs::directory_iterator it(base / "task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string stat = first_line(it->path() / "stat");
      const auto close = stat.rfind(')');
      out << "\n  thread " << it->path().filename().string() << " "
          << first_line(it->path() / "comm") << " state "
          << (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1)
                                                                    : "?")
          << " wchan " << first_line(it->path() / "wchan") << " syscall "
          << first_line(it->path() / "syscall");
    }
  }
  if (!output.empty()) out << "\nits output:\n" << read_text(output);
  return out.str();
}

// Whether `program` has set up and shows its window, within a minute; if not,
// what it was doing.
::testing::AssertionResult opened(const Program& program, const fs::path& output = {}) {
  if (test::eventually([&] { return program.set_up() && test::window_shown(program.pid()); }, 60s))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no window" << stuck_report(program.pid(), output);
}

// The display the programs of these tests start on. An X server that resets
// once its last client has left refuses the next client meanwhile: a program
// started just after a check of the display had closed its connection could
// not open the display and ended at once ("cannot open the display"), which a
// test saw as a program that never came up. The test display does not reset.
TEST_F(StartupTest, TheTestDisplayServesANewClientRightAfterTheLastOneLeft) {
  EXPECT_EQ(test::failed_openings(300), 0);
}

// A run that is about to wait for a replaced copy says so before waiting; a
// value naming no waitable process must set up without having said it.
TEST_F(StartupTest, ReplacedPidThatIsNotAWaitableProcessCausesNoDelay) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool self;
  };
  const std::vector<Case> cases = {
      {"dead process", std::to_string(dead_pid()), false},
      {"garbage", std::string("12ab"), false},
      {"negative", std::string("-5"), false},
      {"zero", std::string("0"), false},
      {"empty", std::string(""), false},
      {"own process", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const fs::path output = home.path() / "output.txt";
    Program program(home.path(), c.value, c.self, output);
    ASSERT_TRUE(test::eventually([&] { return program.set_up(); }, 60s))
        << "the run did not set up" << stuck_report(program.pid(), output);
    EXPECT_EQ(read_text(output).find(updates::kWaitingForReplacedCopy), std::string::npos)
        << read_text(output);
  }
}

TEST_F(StartupTest, LiveReplacedProcessIsWaitedForUntilItEnds) {
  pid_t old_copy = fork();
  if (old_copy == 0) {
    pause();
    _exit(0);
  }
  const fs::path output = home_.path() / "output.txt";
  Program program(home_.path(), std::to_string(old_copy), false, output);
  const std::string said =
      std::string(updates::kWaitingForReplacedCopy) + std::to_string(old_copy) + ") to end.";
  ASSERT_TRUE(
      test::eventually([&] { return read_text(output).find(said) != std::string::npos; }, 60s))
      << read_text(output);
  // A run without the variable, started beside it, sets up meanwhile.
  test::TempDir plain_home;
  Program plain(plain_home.path(), std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return plain.set_up(); }, 60s)) << stuck_report(plain.pid());
  EXPECT_FALSE(program.set_up()) << "set-up went on while the replaced copy still ran";
  kill(old_copy, SIGTERM);
  waitpid(old_copy, nullptr, 0);
  EXPECT_TRUE(test::eventually([&] { return program.set_up(); }, 5s))
      << stuck_report(program.pid(), output);
}

// The process ids of `parent`'s children named `name` (as the system
// shortens it) that still run.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1) == name)
      found.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
  }
  closedir(proc);
  return found;
}

// A run killed before its web engine had saved leaves that engine's network
// process holding the storage. The next start shows its window at once and
// says there what it waits for, starts no engine of its own beside that one,
// and loads its page once that process has ended. The stand-in is a process
// under the engine's name that holds a file under the storage folder.
TEST_F(StartupTest, AnEarlierRunsWebEngineIsWaitedForInTheShownWindowUntilItEnds) {
  const fs::path storage = home_.path() / "data" / "velnor" / "localstorage";
  fs::create_directories(storage);
  const fs::path held = storage / "held.sqlite3";
  pid_t engine = fork();
  if (engine == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "WebKitNetworkPr", 0, 0, 0);
    const int fd = open(held.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) _exit(1);
    pause();
    _exit(0);
  }
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ignored;
    return !children_named(getpid(), "WebKitNetworkPr").empty() && fs::exists(held, ignored);
  }));
  const fs::path output = home_.path() / "output.txt";
  const fs::path served = home_.path() / "served.txt";
  Program program(home_.path(), std::nullopt, false, output,
                  {"VELNOR_ASSET_LOG=" + served.string()}, true);
  const std::string said =
      "waiting for the web engine of an earlier run (process " + std::to_string(engine) + ")";
  // Whatever comes first, the window or the text: both while the earlier
  // engine still holds the storage.
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::window_shown(program.pid()) ||
               read_text(output).find(said) != std::string::npos;
      },
      60s))
      << stuck_report(program.pid(), output);
  EXPECT_TRUE(test::eventually([&] { return test::window_shown(program.pid()); }, 5s))
      << "the window was not shown while the earlier engine held the storage"
      << stuck_report(program.pid(), output);
  EXPECT_NE(read_text(output).find(said), std::string::npos)
      << "the run did not say what it waits for: " << read_text(output);
  EXPECT_TRUE(children_named(program.pid(), "WebKitNetworkPr").empty())
      << "a second web engine started on the storage";
  EXPECT_FALSE(fs::exists(served)) << "the page loaded beside the earlier engine";
  ASSERT_EQ(waitpid(engine, nullptr, WNOHANG), 0) << "the stand-in engine ended early";

  kill(engine, SIGTERM);
  waitpid(engine, nullptr, 0);
  EXPECT_TRUE(test::eventually(
      [&] { return read_text(served).find("index.html") != std::string::npos; }, 60s))
      << "the page did not load once the earlier engine had ended";
  EXPECT_FALSE(children_named(program.pid(), "WebKitNetworkPr").empty());
  EXPECT_TRUE(test::window_shown(program.pid()));
}

TEST_F(StartupTest, NormalCloseExitsZeroAndRemovesTheSessionFile) {
  Program program(home_.path(), std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return program.set_up(); })) << stuck_report(program.pid());
  ASSERT_TRUE(test::eventually([&] { return test::request_close(program.pid()); }));
  EXPECT_EQ(program.wait_exit(10s), 0);
  EXPECT_TRUE(program.files(".session").empty());
  EXPECT_TRUE(program.files(".json").empty());
}

TEST_F(StartupTest, ForcedTerminationLeavesTheSessionFileForTheNextRunToReport) {
  fs::path session;
  {
    Program program(home_.path(), std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return program.set_up(); })) << stuck_report(program.pid());
    session = program.files(".session").front();
    program.kill_hard();
    EXPECT_TRUE(fs::exists(session));
  }
  Program next(home_.path(), std::nullopt);
  fs::path report = session;
  report.replace_extension(".json");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(report) && !fs::exists(session); }));
  EXPECT_TRUE(test::eventually([&] { return next.set_up(); })) << stuck_report(next.pid());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST_F(StartupTest, SegvOfTheRunningProgramLeavesABackendCrashReportAndEndsByIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime owns the fatal signals in this build";
#endif
  const fs::path output = home_.path() / "output.txt";
  Program program(home_.path(), std::nullopt, false, output);
  ASSERT_TRUE(test::eventually([&] { return program.set_up() && program.catches(SIGSEGV); }, 30s));
  const std::string before = read_file(output);
  ASSERT_EQ(kill(program.pid(), SIGSEGV), 0);
  EXPECT_EQ(program.wait_exit(10s), 128 + SIGSEGV);
  EXPECT_EQ(read_file(output), before) << "the crash printed something (before: " << before << ")";
  const auto reports = program.files(".json");
  ASSERT_EQ(reports.size(), 1u);
  boost::system::error_code ec;
  auto value = boost::json::parse(read_file(reports.front()), ec);
  ASSERT_FALSE(ec);
  const auto& report = value.as_object();
  EXPECT_EQ(report.at("kind"), "backend-crash");
  EXPECT_TRUE(report.at("error_type").is_null());
  const auto& locations = report.at("locations").as_array();
  EXPECT_GE(locations.size(), 1u);
  EXPECT_LE(locations.size(), 200u);
  EXPECT_EQ(program.files(".session").size(), 1u);
}

// Sends `text` to the copy listening on `socket` as a later start would and
// returns all it answers until it closes the connection. A sender that
// `stays` waits for the answer; one that does not has stopped sending (the
// start gave up) before the copy reads. `sent` runs once the text is out.
std::string send_request(const std::string& socket_path, const std::string& text, bool stays,
                         const std::function<void()>& sent = {}) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "(no socket)";
  // Only a guard against a copy that never closes: no answer is timed.
  timeval guard{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "(not listening)";
  }
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  if (!stays) shutdown(fd, SHUT_WR);
  if (sent) sent();
  std::string reply;
  char buffer[256];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) reply += "(no end of the answer)";
    break;
  }
  close(fd);
  return reply;
}

// A later start's request brings the running window forward only when it is
// the exact word (alone, or with a launcher's startup id) and the start is
// still there to be told: one that gave up while the copy was busy already
// shows its own message, which the window must not cover.
TEST_F(StartupTest, OnlyTheExactRequestOfAStartStillWaitingBringsTheWindowForward) {
  const fs::path output = home_.path() / "output.txt";
  Program program(home_.path(), std::nullopt, false, output);
  ASSERT_TRUE(opened(program, output));
  const std::string channel =
      (home_.path() / "data" / "app.velnor.desktop" / "instance.sock").string();

  struct Case {
    const char* name;
    std::string text;
    bool stays;
    // The copy is held stopped while the text arrives, as a copy busy past
    // the start's patience is.
    bool busy;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"the word", "present\n", true, false, "presented\n"},
      {"the word and a startup id", "present velnor-test_TIME0\n", true, false, "presented\n"},
      {"the word, to a busy copy, from a start still waiting", "present\n", true, true,
       "presented\n"},
      {"the word, to a busy copy, from a start that gave up", "present\n", false, true, ""},
      {"the word and an id, from a start that gave up", "present velnor-test\n", false, true, ""},
      {"a longer word", "presentation\n", true, false, ""},
      {"the word run on, with an id", "presently velnor-test\n", true, false, ""},
      {"the word joined by a hyphen", "present-window\n", true, false, ""},
      {"the word in capitals", "PRESENT\n", true, false, ""},
      {"a tab before the id", "present\tvelnor-test\n", true, false, ""},
      {"a space and no id", "present \n", true, false, ""},
      {"two words after it", "present velnor test\n", true, false, ""},
      {"the word without its line end", "present", false, false, ""},
  };
  test::Cover cover;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cover.raise();
    ASSERT_FALSE(cover.covered_by(program.pid()));
    if (c.busy) {
      ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
    }
    const std::string reply = send_request(channel, c.text, c.stays, [&] {
      if (c.busy) kill(program.pid(), SIGCONT);
    });
    EXPECT_EQ(reply, c.reply);
    // Brought forward, the display has it before the copy answers.
    EXPECT_EQ(cover.covered_by(program.pid()), !c.reply.empty());
  }
  EXPECT_EQ(program.wait_exit(0ms), std::nullopt) << read_text(output);
}

// A data folder whose path is too long for a socket address, `first_without`
// naming the variables of the test's own that the first copy does not get
// and `first_extra` adding its own. Every later start, whatever its own
// environment, brings the first copy's window forward and ends, saying
// nothing.
void expect_later_starts_find_the_copy(const fs::path& base,
                                       const std::vector<std::string>& first_without,
                                       const std::vector<std::string>& first_extra = {}) {
  const fs::path home = base / std::string(100, 'h');
  fs::create_directories(home);
  const fs::path data = home / "data" / "app.velnor.desktop";
  ASSERT_GE((data / "instance.sock").string().size(), sizeof(sockaddr_un::sun_path));
  const fs::path output = base / "first.txt";
  Program first(home, std::nullopt, false, output, first_extra, false, first_without);
  ASSERT_TRUE(opened(first, output));
  EXPECT_FALSE(fs::exists(data / "instance.sock"));

  test::TempDir elsewhere;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> without;
  };
  const std::vector<Case> cases = {
      {"the test's runtime folder", {}, {}},
      {"no runtime folder", {}, {"XDG_RUNTIME_DIR"}},
      {"another runtime folder",
       {"XDG_RUNTIME_DIR=" + elsewhere.path().string()},
       {"XDG_RUNTIME_DIR"}},
  };
  test::Cover cover;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cover.raise();
    const fs::path said = base / "second.txt";
    Program second(home, std::nullopt, false, said, c.extra, false, c.without);
    const std::optional<int> status = second.wait_exit(60s);
    ASSERT_TRUE(status.has_value())
        << "the second start did not end" << stuck_report(second.pid(), said);
    EXPECT_EQ(*status, 0) << read_text(said);
    EXPECT_EQ(read_text(said), "");
    EXPECT_TRUE(cover.covered_by(first.pid()));
  }
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << read_text(output);
  EXPECT_EQ(read_text(output), "");
}

// Where a copy listens is read from its lock file, so a start finds it
// whatever its own environment: here the data folder's path is too long for
// a socket address and the copy listens in its runtime folder, which a later
// start may not have, or have elsewhere.
TEST_F(StartupTest, EveryLaterStartFindsTheCopyThatListensInTheRuntimeFolder) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  VELNOR_NEEDS(runtime != nullptr && runtime[0] == '/',
               "needs a runtime folder (test environment)");
  expect_later_starts_find_the_copy(home_.path(), {});
}

// The same data folder, and a first copy that has no runtime folder either:
// it still listens where every later start finds it.
TEST_F(StartupTest, EveryLaterStartFindsACopyWithNoRuntimeFolderWhoseDataPathIsTooLong) {
  expect_later_starts_find_the_copy(home_.path(), {"XDG_RUNTIME_DIR"});
}

// A runtime folder that is named but is no folder to put a socket in counts
// as none: the copy listens under the abstract name that its lock file
// gives, and every later start finds it there.
TEST_F(StartupTest, EveryLaterStartFindsACopyWhoseRuntimeFolderIsNoFolderAndDataPathIsTooLong) {
  test::TempDir place;
  const fs::path file = place.path() / "a-file";
  std::ofstream(file) << "not a folder";
  struct Case {
    const char* name;
    fs::path runtime;
  };
  const std::vector<Case> cases = {
      {"a folder that does not exist", place.path() / "missing"},
      {"a file", file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir base;
    expect_later_starts_find_the_copy(base.path(), {"XDG_RUNTIME_DIR"},
                                      {"XDG_RUNTIME_DIR=" + c.runtime.string()});
    EXPECT_FALSE(fs::exists(c.runtime) && fs::is_directory(c.runtime));
  }
}

// A start refused by the copy that holds its data folder writes on standard
// error, after what it said `before`, the `heading` of its message on the
// screen, then the `text` beneath it; it shows that message until it is
// closed, then ends with status 1.
void expect_refused(Program& start, const fs::path& output, const std::string& before,
                    const std::string& heading, const std::string& text,
                    std::chrono::milliseconds limit) {
  ASSERT_TRUE(test::eventually([&] { return read_text(output).size() > before.size(); }, limit))
      << "no refusal" << stuck_report(start.pid(), output);
  ASSERT_TRUE(test::eventually([&] { return test::request_close(start.pid()); }, 30s))
      << "no message on the screen" << stuck_report(start.pid(), output);
  EXPECT_EQ(read_text(output), before + heading + "\n" + text + "\n");
  EXPECT_EQ(start.wait_exit(30s), 1) << stuck_report(start.pid(), output);
}

// A copy that runs but does not answer (stopped here, as a copy busy past a
// start's patience is): the start shows what it waits for in its own window
// while it waits, and once its limit has run out says that the copy runs and
// why it could not be reached, under a heading that says so.
TEST_F(StartupTest, AStartThatACopyDoesNotAnswerShowsItsWaitingWindowThenSaysItDidNotAnswer) {
  const fs::path first_output = home_.path() / "first.txt";
  Program first(home_.path(), std::nullopt, false, first_output);
  ASSERT_TRUE(opened(first, first_output));
  ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
  const fs::path output = home_.path() / "second.txt";
  Program second(home_.path(), std::nullopt, false, output);
  const bool shown = test::eventually(
      [&] { return test::window_shown(second.pid()) || !read_text(output).empty(); }, 60s);
  EXPECT_TRUE(shown && test::window_shown(second.pid()) && read_text(output).empty())
      << "no waiting window while the copy did not answer" << stuck_report(second.pid(), output);
  expect_refused(second, output, "", "Velnor is already running",
                 "A copy of Velnor (process " + std::to_string(first.pid()) +
                     ") runs on this data folder but could not be reached: it did not answer "
                     "within 10 seconds. Switch to its window, or close it before starting "
                     "Velnor again.",
                 60s);
  ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << read_text(first_output);
}

// A data folder whose lock cannot be taken at all (a folder stands where
// the lock file would): the start says so, with what to do, and runs on.
TEST_F(StartupTest, AStartThatCannotOpenItsLockSaysSoAndRunsOn) {
  const fs::path lock = home_.path() / "data" / "app.velnor.desktop" / "instance.lock";
  fs::create_directories(lock);
  const fs::path output = home_.path() / "output.txt";
  Program program(home_.path(), std::nullopt, false, output);
  ASSERT_TRUE(opened(program, output));
  EXPECT_EQ(read_text(output),
            "Velnor cannot make sure that it runs only once on this data folder: its lock file "
            "cannot be opened. Check that the folder can be written to, and do not start Velnor "
            "twice meanwhile. (" +
                lock.string() + ": Is a directory)\n");
}

// Stands in for a copy that is closing and stays so: a process under the
// name a closing copy takes, holding the data folder's lock.
class ClosingCopy {
 public:
  explicit ClosingCopy(const fs::path& data) {
    fs::create_directories(data);
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      prctl(PR_SET_NAME, "velnor-exiting", 0, 0, 0);
      const int fd = open((data / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      const std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) != 0 || write(fd, pid.data(), pid.size()) < 0) _exit(1);
      (void)!write(ready[1], "x", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char got = 0;
    held_ = read(ready[0], &got, 1) == 1;
    close(ready[0]);
  }
  ~ClosingCopy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ClosingCopy(const ClosingCopy&) = delete;
  ClosingCopy& operator=(const ClosingCopy&) = delete;
  pid_t pid() const { return pid_; }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// A copy that is closing and does not end within the start's bound: the
// start waits for it in its waiting window, then says that the other copy is
// still closing, headed as what it is, not as a copy that runs.
TEST_F(StartupTest, AStartPastItsBoundForAClosingCopySaysThatCopyIsStillClosing) {
  ClosingCopy closing(home_.path() / "data" / "app.velnor.desktop");
  ASSERT_TRUE(closing.held());
  const fs::path output = home_.path() / "output.txt";
  Program start(home_.path(), std::nullopt, false, output);
  const std::string process = "(process " + std::to_string(closing.pid()) + ")";
  const std::string waiting = "Velnor is waiting for the copy that is closing " + process +
                              " to end. It opens as soon as that copy has ended.\n";
  ASSERT_TRUE(test::eventually(
      [&] { return test::window_shown(start.pid()) && read_text(output) == waiting; }, 60s))
      << "no waiting window" << stuck_report(start.pid(), output);
  expect_refused(start, output, waiting, "Another copy of Velnor is still closing",
                 "Velnor waited for the copy that is closing " + process +
                     ", but it has not ended. Start Velnor again once it has ended.",
                 120s);
}

// Where no folder of the user's own can hold the channel, the copy listens
// under a name that anyone could have taken first. A name another user holds
// is never asked: the copy says at its start that later starts cannot reach
// it, and a later start says the channel is another user's.
TEST_F(StartupTest, AChannelAnotherUserHoldsIsNeverAskedAndBothStartsSaySo) {
  VELNOR_NEEDS(geteuid() == 0, "needs root, to stand in for another user");
  const fs::path home = home_.path() / std::string(100, 'h');
  fs::create_directories(home);
  const fs::path data = home / "data" / "app.velnor.desktop";
  const std::vector<std::string> without = {"XDG_RUNTIME_DIR"};
  std::string name;
  {
    Program first(home, std::nullopt, false, std::nullopt, {}, false, without);
    ASSERT_TRUE(opened(first));
    std::ifstream lock(data / "instance.lock");
    std::string pid;
    std::getline(lock, pid);
    std::getline(lock, name);
    first.kill_hard();
  }
  // An abstract name: a path would lie in a folder of the user's own.
  ASSERT_EQ(name.substr(0, 1), "@") << name;

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t squatter = fork();
  if (squatter == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 16) != 0)
      _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1) << "the other user could not take the name";
  close(ready[0]);

  const fs::path first_output = home_.path() / "first.txt";
  Program first(home, std::nullopt, false, first_output, {}, false, without);
  ASSERT_TRUE(opened(first, first_output));
  EXPECT_EQ(read_text(first_output),
            "Velnor cannot listen for later starts on this data folder, so a later start cannot "
            "bring this window forward and will say so. (" +
                name + ": Address already in use)\n");
  test::Cover cover;
  cover.raise();
  const fs::path output = home_.path() / "second.txt";
  Program second(home, std::nullopt, false, output, {}, false, without);
  expect_refused(second, output, "", "Velnor is already running",
                 "A copy of Velnor (process " + std::to_string(first.pid()) +
                     ") runs on this data folder but could not be reached: its channel for later "
                     "starts is held by another user. Switch to its window, or close it before "
                     "starting Velnor again. (" +
                     name + ")",
                 60s);
  EXPECT_FALSE(cover.covered_by(first.pid()));
  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
}

}  // namespace
}  // namespace velnor
