// The crash hook against real crashes: this test binary re-run as a child that
// installs diagnostics and then fails in one of the ways a back end can die.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "diagnostics.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros when the build uses the address or thread sanitizer, and the crash test
// then skips itself.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The pointer itself is volatile, so its value must be loaded at run time and the compiler cannot
// treat the write as a known null store. The int it points to is volatile too, so the write itself
// has to be carried out.
volatile int* volatile null_pointer = nullptr;
// Nothing here sets this to false. Because it is volatile it is read on each call, so the compiler
// cannot conclude that the recursion has no end.
volatile bool keep_going = true;

// Each call keeps at least 1 KiB on the stack and still needs frame[0] after the inner call
// returns, so this cannot become a loop. An 8 MiB stack, for example, is used up within 8192
// calls.
int deeper(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!keep_going) return frame[0];
  return deeper(depth + 1) + frame[0];
}

// `velnor_tests --child=crash DIR MODE`: installs diagnostics in DIR, then fails.
int crash_child(int argc, char** argv) {
  // argv holds just DIR and MODE, so argv[0] is the directory and not a program name. The codes 2,
  // 3 and 4 are normal exits, which the parent tells apart from a death by signal.
  if (argc != 2) return 2;
  auto installed = diagnostics::install(argv[0], "test web view");
  if (!installed) return 3;
  const std::string mode = argv[1];
  if (mode == "null-on-worker") {
    std::thread worker([] { *null_pointer = 1; });
    worker.join();
  } else if (mode == "uncaught-exception") {
    // The parent searches the report for part of this text. It also expects empty output, so the
    // message must not reach stderr either.
    throw std::runtime_error("a message that must not be recorded");
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "stack-overflow") {
    return deeper(0);
  }
  return 4;
}
// Registered during static initialisation, under the same name that run_child passes in
// --child=crash.
test::RegisterChild register_crash_child("crash", crash_child);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<fs::path> reports(const fs::path& directory) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(directory))
    if (entry.path().extension() == ".json") out.push_back(entry.path());
  return out;
}

// Runs the child with its output in a file; answers the wait status.
int run_child(const fs::path& directory, const std::string& mode, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stdout already points at the file when
  // stderr is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--child=crash", directory.string(), mode};
  std::vector<char*> argv;
  // These pointers refer to the strings inside args, which must stay unchanged and alive until the
  // spawn. The env list below follows the same rule: it is filled completely before its pointers
  // are taken, because growth can move the strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The driver's start-up warning about its shared-memory counters is not the
  // crash's output: the child starts without them.
  std::vector<std::string> env = {"MONGOC_DISABLE_SHM=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno. A status of -1 does not count as
  // WIFSIGNALED, so the caller's assertion fails.
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The checks every back-end crash report must pass.
void expect_crash_report(const fs::path& crash_dir) {
  auto files = reports(crash_dir);
  ASSERT_EQ(files.size(), 1u) << "one report";
  const std::string text = read_file(files.front());
  EXPECT_NE(text.back(), '\n');
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  ASSERT_FALSE(ec) << text;
  const auto& report = value.as_object();
  std::vector<std::string> keys;
  for (const auto& member : report) keys.emplace_back(member.key());
  // A Boost.JSON object iterates in insertion order, so comparing the vectors checks the order of
  // the members as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "version", "os", "architecture",
                                            "webview_version", "timestamp_ms", "kind",
                                            "last_action", "locations", "error_type"}));
  EXPECT_EQ(report.at("kind"), "backend-crash");
  EXPECT_EQ(report.at("webview_version"), "test web view");
  EXPECT_TRUE(report.at("error_type").is_null());
  EXPECT_TRUE(report.at("last_action").is_null());
  const auto& locations = report.at("locations").as_array();
  EXPECT_GE(locations.size(), 1u);
  EXPECT_LE(locations.size(), 200u);
  EXPECT_GT(report.at("timestamp_ms").as_int64(), 0);
  EXPECT_EQ(text.find("must not be recorded"), std::string::npos);
  // The same member layout the other reports have: two-space pretty print.
  EXPECT_EQ(text.rfind("{\n  \"schema\": 1,\n  \"version\": ", 0), 0u) << text;
}

TEST(CrashHookTest, RealCrashesLeaveOneReportAndEndByTheirSignal) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime owns the fatal signals in this build";
  struct Case {
    const char* mode;
    int signal;
  };
  const Case cases[] = {
      {"null-on-worker", SIGSEGV},
      {"uncaught-exception", SIGABRT},
      {"abort", SIGABRT},
      {"stack-overflow", SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new folder for each case lets the counts of one report and one session start from zero.
    test::TempDir dir;
    const fs::path output = dir.path() / "output.txt";
    int status = run_child(dir.path(), c.mode, output);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << ": " << read_file(output);
    // Both exception and abort cases expect SIGABRT, because std::terminate ends in abort by
    // default.
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(read_file(output), "") << "the crash printed something";
    const fs::path crash_dir = dir.path() / "crash-reports";
    expect_crash_report(crash_dir);
    auto sessions = 0;
    for (const auto& entry : fs::directory_iterator(crash_dir))
      if (entry.path().extension() == ".session") ++sessions;
    EXPECT_EQ(sessions, 1) << "the crashed run's session file stays for the next start";
  }
}

}  // namespace
}  // namespace velnor
