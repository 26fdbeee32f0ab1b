// Shared helpers of the back-end tests: temporary directories, the test
// server's address, and waiting for a condition.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace velnor::test {

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// True in CI (CI=true), where every service the tests use must be there.
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Ends a test whose service (the test server, a display, the D-Bus session
// and its secret store, dnsmasq) is missing: skipped on a developer's machine,
// failed in CI, where a skip would pass the run without testing anything.
#define VELNOR_NEEDS(available, missing)                                          \
  do {                                                                            \
    if (!(available)) {                                                           \
      if (::velnor::test::in_ci()) {                                              \
        GTEST_FAIL() << missing << " (every service must be there when CI=true)"; \
      } else {                                                                    \
        GTEST_SKIP() << missing;                                                  \
      }                                                                           \
    }                                                                             \
  } while (false)

// Entry points that tests run in a fresh process of this binary
// (`velnor_tests --child=NAME ARGS...`, see test_main.cpp): not tests of their
// own. A namespace-scope RegisterChild object adds one.
using ChildEntry = int (*)(int argc, char** argv);
inline std::map<std::string, ChildEntry>& child_entries() {
  static std::map<std::string, ChildEntry> entries;
  return entries;
}
struct RegisterChild {
  RegisterChild(const char* name, ChildEntry entry) { child_entries()[name] = entry; }
};

// The connection string of the test server, when the test environment runs one.
inline std::optional<std::string> mongodb_uri() {
  const char* uri = std::getenv("VELNOR_TEST_MONGODB_URI");
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return std::string(uri);
}

// A loopback port that was free a moment ago (and so refuses connections
// until someone binds it).
inline std::uint16_t free_loopback_port(int socket_type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, socket_type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A loopback TCP port that refuses connections for as long as this lives. The
// socket is bound but never listens, so the port cannot be handed to another
// test meanwhile, as a port found free and let go can be (the next listener
// that binds port 0 may get it).
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "could not bind a loopback port";
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

}  // namespace velnor::test
