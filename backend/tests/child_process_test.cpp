// Child processes and their registry, with real programs: argument vector,
// environment and pipes; a group of its own and no inherited descriptor; the
// death signal when the parent is killed (the parent is this test binary run
// again as a helper); and the exit walk: TERM, KILL after the grace, secret
// files removed, nothing started afterwards.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChildProcess;
using platform::SpawnOptions;

// Run as a helper (this binary started again with the variable set): starts
// a long sleep, prints its id and waits to be killed.
[[maybe_unused]] const bool kHelper = [] {
  if (std::getenv("VELNOR_CHILD_HELPER") == nullptr) return false;
  auto child = ChildProcess::start({"sleep", "60"});
  if (!child) std::_Exit(3);
  const std::string line = std::to_string((*child)->pid()) + "\n";
  (void)!::write(1, line.data(), line.size());
  for (;;) ::pause();
}();

Result<std::unique_ptr<ChildProcess>> start_piped(std::vector<std::string> argv) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.pipes = true;
  return ChildProcess::start(std::move(options));
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Alive: there and not a zombie.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What a descriptor of `pid` refers to ("pipe:[123]", a path), empty once gone.
std::string target(int pid, const std::string& fd) {
  std::error_code error;
  auto link = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, error);
  return error ? std::string() : link.string();
}

std::vector<std::string> descriptors(int pid) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ChildProcess, ArgumentsEnvironmentPipesAndExitStatus) {
  SpawnOptions options;
  options.argv = {"sh", "-c", "read line; echo \"$line:$GREETING:$1\"; echo oops >&2; exit 3", "sh",
                  "a b;$(touch x)"};
  options.environment = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"};
  options.pipes = true;
  auto child = ChildProcess::start(options);
  ASSERT_TRUE(child) << child.error();
  const int input = (*child)->take_input();
  ASSERT_GE(input, 0);
  EXPECT_EQ((*child)->take_input(), -1);
  ASSERT_EQ(::write(input, "typed\n", 6), 6);
  ::close(input);
  EXPECT_EQ(read_all((*child)->take_output()), "typed:hello:a b;$(touch x)\n");
  EXPECT_EQ(read_all((*child)->take_errors()), "oops\n");
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->signal, std::nullopt);
  EXPECT_TRUE((*child)->exited());

  auto missing = ChildProcess::start({"/nonexistent/program"});
  EXPECT_FALSE(missing);
  auto unknown = ChildProcess::start({"velnor-no-such-program"});
  EXPECT_FALSE(unknown);
  EXPECT_TRUE(platform::children::live().empty());
}

TEST(ChildProcess, OwnGroupNoInheritedDescriptorsAndKilledWithItsOwner) {
  // A descriptor this process leaves inheritable must not reach the child: a
  // pipe, which nothing else in the child can be. (The child's own start-up
  // holds descriptors of its own for a moment, its loader's libraries and
  // locale files, so their number proves nothing.)
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  const std::string pipe = target(::getpid(), std::to_string(leaked[0]));
  ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
  auto child = ChildProcess::start({"sleep", "60"});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(child) << child.error();
  const int pid = (*child)->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  const auto fds = descriptors(pid);
  ASSERT_GE(fds.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(fds.begin(), fds.begin() + 3),
            (std::vector<std::string>{"0", "1", "2"}));
  for (const auto& fd : fds) EXPECT_NE(target(pid, fd), pipe) << "descriptor " << fd;
  EXPECT_EQ(platform::children::live(), std::vector<int>{pid});
  EXPECT_FALSE((*child)->exited());
  child->reset();
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(platform::children::live().empty());
}

// A secret handed to one child: it reads it by path from the descriptor it
// inherited; it cannot change it; a child started without it has no such
// descriptor; and nothing of it is on disk.
TEST(ChildProcess, SealedTextReachesOnlyTheChildItIsHandedTo) {
  auto sealed = platform::SealedText::create("velnor-test", "mongodb://u:secret@h/");
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ(platform::SealedText::child_path(), "/dev/fd/9");
  EXPECT_TRUE(target(::getpid(), std::to_string(sealed->descriptor())).starts_with("/memfd:"));

  struct Case {
    const char* what;
    bool handed;
    std::string output;
  };
  const Case cases[] = {
      {"handed over", true, "mongodb://u:secret@h/|unchanged\n"},
      {"not handed over", false, "none\n"},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.argv = {"sh", "-c",
                    "if [ -e /dev/fd/9 ]; then cat /dev/fd/9; (printf x >> /dev/fd/9) 2>/dev/null "
                    "|| echo '|unchanged'; else echo none; fi"};
    options.pipes = true;
    if (c.handed) options.inherit = sealed->descriptor();
    auto child = ChildProcess::start(options);
    ASSERT_TRUE(child) << child.error();
    ::close((*child)->take_input());
    EXPECT_EQ(read_all((*child)->take_output()), c.output) << c.what;
    ASSERT_TRUE((*child)->wait()) << c.what;
  }
}

TEST(ChildProcess, DeathSignalEndsTheChildWhenItsParentIsKilled) {
  SpawnOptions options;
  options.argv = {"/proc/self/exe"};
  options.argv[0] = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env{"VELNOR_CHILD_HELPER=1", "PATH=/usr/bin:/bin"};
  options.environment = env;
  options.pipes = true;
  auto helper = ChildProcess::start(options);
  ASSERT_TRUE(helper) << helper.error();
  const int output = (*helper)->take_output();
  std::string line;
  char c = 0;
  while (::read(output, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(output);
  ASSERT_FALSE(line.empty());
  const int grandchild = std::stoi(line);
  ASSERT_TRUE(alive(grandchild));
  ::kill((*helper)->pid(), SIGKILL);
  auto ended = (*helper)->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(gone_within(grandchild, 5000ms)) << "the child outlived its killed parent";
}

TEST(ChildProcess, StopAllAsksThenKillsAndRemovesSecretFiles) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config";
  const fs::path folder = dir.path() / "home";
  std::ofstream(file) << "mongodb://user:secret@host/";
  fs::create_directories(folder / "inner");
  std::ofstream(folder / "inner" / "bootstrap.js") << "connect()";
  platform::children::SecretPath listed_file(file);
  platform::children::SecretPath listed_folder(folder);
  {
    // Released by its owner: the exit walk leaves it alone.
    const fs::path kept = dir.path() / "kept";
    std::ofstream(kept) << "x";
    platform::children::SecretPath released(kept);
  }

  auto obeys = start_piped({"sh", "-c", "echo ready; exec sleep 60"});
  // Ignores TERM, and so does the sleep it starts in its group.
  auto deaf = start_piped({"sh", "-c", "trap '' TERM; echo ready; sleep 60 & wait"});
  ASSERT_TRUE(obeys && deaf);
  // Both have set up their signals.
  for (auto* child : {&*obeys, &*deaf}) {
    const int output = (*child)->take_output();
    char ready[6];
    ASSERT_EQ(::read(output, ready, sizeof ready), 6);
    ::close(output);
  }
  const auto began = std::chrono::steady_clock::now();
  platform::children::stop_all(300ms, true);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 300ms) << "the deaf child needed the kill after the grace";

  auto first = (*obeys)->wait();
  auto second = (*deaf)->wait();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->signal, SIGTERM);
  EXPECT_EQ(second->signal, SIGKILL);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(dir.path() / "kept"));

  // The program is ending: nothing more starts, except a copy that takes over.
  EXPECT_FALSE(ChildProcess::start({"sleep", "60"}));
  SpawnOptions copy;
  copy.argv = {"true"};
  copy.outlives_us = true;
  auto relaunched = ChildProcess::start(copy);
  ASSERT_TRUE(relaunched) << relaunched.error();
  EXPECT_TRUE(platform::children::live().empty());
  EXPECT_EQ((*relaunched)->wait()->code, 0);
  platform::children::reopen();
  EXPECT_TRUE(ChildProcess::start({"true"}));
}

TEST(ChildProcess, StopAllWithNothingRunningReturnsAtOnce) {
  const auto began = std::chrono::steady_clock::now();
  platform::children::stop_all(5000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms);
}

}  // namespace
}  // namespace velnor
