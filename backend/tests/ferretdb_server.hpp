// A private FerretDB server on a free loopback port, for tests that need a
// server configured differently from the shared test server (SCRAM users, a
// replica-set name). Stopped and its data removed when the object goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

// Starts a FerretDB process for one test and ends it together with the object. The constructor
// finds a binary, spawns it on a port picked beforehand and polls that port until a connection
// succeeds or the process exits; the destructor signals and reaps it. Without a binary nothing is
// spawned and ready() stays false, so a test asks ready() before it uses uri() or port().
extern char** environ;

namespace velnor::test {

inline std::uint16_t free_tcp_port() { return free_loopback_port(); }

inline bool port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// The port of a "mongodb://127.0.0.1:PORT/..." connection string.
inline std::optional<std::uint16_t> port_of(const std::string& uri) {
  const auto colon = uri.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::atoi(uri.c_str() + colon + 1));
}

class FerretDb {
 public:
  // The first candidate this user may execute wins, so a path from the environment that cannot be
  // run falls through to the Go directories.
  static std::optional<std::string> program() {
    std::vector<std::string> candidates;
    if (const char* path = std::getenv("VELNOR_TEST_FERRETDB")) candidates.push_back(path);
    if (const char* gopath = std::getenv("GOPATH")) {
      candidates.push_back(std::string(gopath) + "/bin/ferretdb");
    }
    // The tests run with a private HOME: look in the real one too.
    if (const passwd* user = ::getpwuid(::getuid())) {
      candidates.push_back(std::string(user->pw_dir) + "/go/bin/ferretdb");
    }
    for (const auto& candidate : candidates) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
  }

  explicit FerretDb(const std::vector<std::string>& extra) : port_(free_tcp_port()) {
    auto binary = program();
    if (!binary) return;
    std::vector<std::string> argv = {*binary,
                                     "--handler=sqlite",
                                     "--sqlite-url=file:" + dir_.path().string() + "/",
                                     "--listen-addr=127.0.0.1:" + std::to_string(port_),
                                     "--debug-addr=-",
                                     "--telemetry=disable",
                                     "--log-level=error",
                                     "--state-dir=" + dir_.path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of argv, which must therefore neither grow nor go away
    // before the spawn.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it listens, however long a busy machine takes to start it,
    // unless it ends first.
    while (pid_ > 0 && !ready_) {
      ready_ = port_open(port_);
      // A successful waitpid also reaps the child. Its number may then be reused, so pid_ is
      // cleared to keep the destructor from signalling a stranger.
      if (!ready_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~FerretDb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Polling with WNOHANG both waits and reaps. After five seconds SIGKILL follows, with a
      // blocking wait, so the process is gone before dir_ is destroyed.
      if (!eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; },
                      std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  // A copy would signal and reap the same process a second time.
  FerretDb(const FerretDb&) = delete;
  FerretDb& operator=(const FerretDb&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  // Both parts are inserted as given: credentials must end with their own "@", and a query must
  // start with its own "?".
  std::string uri(const std::string& credentials = "", const std::string& query = "") const {
    return "mongodb://" + credentials + "127.0.0.1:" + std::to_string(port_) + "/" + query;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace velnor::test
