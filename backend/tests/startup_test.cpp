// Start-up and exit of the real program in a real (virtual) display: the wait
// for a replaced copy, a normal close, and a forced termination.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "test_support.hpp"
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
  Program(const fs::path& home, std::optional<std::string> replaces, bool replaces_self = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0 ||
          entry.rfind("VELNOR_REPLACES_PID=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    if (replaces) env.push_back("VELNOR_REPLACES_PID=" + *replaces);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = VELNOR_BINARY;
    std::vector<std::string> args =
        replaces_self ? std::vector<std::string>{"/bin/sh", "-c",
                                                 "VELNOR_REPLACES_PID=$$ exec \"$0\"", binary}
                      : std::vector<std::string>{binary};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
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

// Each value starts the program beside a run without the variable, both at
// once under the same load: the value's run must not set up later than the
// other by anything near the 15-second wait a live process causes.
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
  using Clock = std::chrono::steady_clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home, plain_home;
    const auto start = Clock::now();
    Program program(home.path(), c.value, c.self);
    Program plain(plain_home.path(), std::nullopt);
    std::optional<Clock::duration> program_ready, plain_ready;
    test::eventually(
        [&] {
          if (!program_ready && program.set_up()) program_ready = Clock::now() - start;
          if (!plain_ready && plain.set_up()) plain_ready = Clock::now() - start;
          return program_ready && plain_ready;
        },
        60s);
    ASSERT_TRUE(plain_ready) << "the run without the variable did not set up";
    ASSERT_TRUE(program_ready) << "the run with the variable did not set up";
    EXPECT_LT(*program_ready, *plain_ready + 7500ms)
        << "set-up waited: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*program_ready).count()
        << " ms against "
        << std::chrono::duration_cast<std::chrono::milliseconds>(*plain_ready).count()
        << " ms without the variable";
  }
}

TEST_F(StartupTest, LiveReplacedProcessIsWaitedForUntilItEnds) {
  pid_t old_copy = fork();
  if (old_copy == 0) {
    pause();
    _exit(0);
  }
  Program program(home_.path(), std::to_string(old_copy));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(program.set_up()) << "set-up went on while the replaced copy still ran";
  kill(old_copy, SIGTERM);
  waitpid(old_copy, nullptr, 0);
  EXPECT_TRUE(test::eventually([&] { return program.set_up(); }, 5s));
}

TEST_F(StartupTest, NormalCloseExitsZeroAndRemovesTheSessionFile) {
  Program program(home_.path(), std::nullopt);
  ASSERT_TRUE(test::eventually([&] { return program.set_up(); }));
  ASSERT_TRUE(test::eventually([&] { return test::request_close(program.pid()); }));
  EXPECT_EQ(program.wait_exit(10s), 0);
  EXPECT_TRUE(program.files(".session").empty());
  EXPECT_TRUE(program.files(".json").empty());
}

TEST_F(StartupTest, ForcedTerminationLeavesTheSessionFileForTheNextRunToReport) {
  fs::path session;
  {
    Program program(home_.path(), std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return program.set_up(); }));
    session = program.files(".session").front();
    program.kill_hard();
    EXPECT_TRUE(fs::exists(session));
  }
  Program next(home_.path(), std::nullopt);
  fs::path report = session;
  report.replace_extension(".json");
  EXPECT_TRUE(test::eventually([&] { return fs::exists(report) && !fs::exists(session); }));
  EXPECT_TRUE(test::eventually([&] { return next.set_up(); }));
}

}  // namespace
}  // namespace velnor
