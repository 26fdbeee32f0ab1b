// Helpers of the connection-store tests: child processes (the test binary itself
// re-run in a child mode, secret-tool, flock), and a real DNS server (dnsmasq)
// on a loopback port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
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

#include "platform/dns.hpp"
#include "test_support.hpp"

extern char** environ;

namespace velnor::test {

// A fresh directory removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velnor-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Finished {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string output;
};

// A started child whose standard output and error are collected through a pipe.
class Child {
 public:
  // `env` entries ("NAME=value") are added to, or replace, the current environment.
  // With `with_input` the child reads its standard input from input_fd().
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        bool with_input = false) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      bool replaced = false;
      for (const auto& added : env) {
        if (text.substr(0, text.find('=') + 1) == added.substr(0, added.find('=') + 1))
          replaced = true;
      }
      if (!replaced) environment.push_back(text);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int fds[2];
    int input[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    if (with_input && pipe2(input, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (with_input) {
      posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // A process group of its own, so that the child's own children go with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (with_input) {
      ::close(input[0]);
      in_ = input[1];
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
  }

  pid_t pid() const { return pid_; }
  int input_fd() const { return in_; }
  // SIGKILL to the child and everything it started.
  void kill_group() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }
  int output_fd() const { return out_; }
  // Whether the child has ended; one that has is reaped here.
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // Reads everything the child writes and waits for it to end.
  Finished wait() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    Finished done;
    char buffer[4096];
    ssize_t n;
    while (out_ >= 0 && (n = ::read(out_, buffer, sizeof buffer)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
      done.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
    return done;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

inline Finished run(const std::vector<std::string>& argv,
                    const std::vector<std::string>& env = {}) {
  Child child(argv, env);
  return child.wait();
}

// The running test binary.
inline std::string self_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

inline bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

inline std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

inline std::uint16_t free_udp_port() { return free_loopback_port(SOCK_DGRAM); }

// dnsmasq answering only from the records it is given, on 127.0.0.1 and a free
// port; every other name under "test." is answered as non-existent.
class DnsServer {
 public:
  static std::optional<std::string> program() { return find_program("dnsmasq"); }

  DnsServer(const std::filesystem::path& work, const std::vector<std::string>& records) {
    // dnsmasq listens on TCP as well as UDP: a port found free for UDP can be
    // a TCP listener's of another test, and then dnsmasq exits at once. Such
    // an attempt is retried on another port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = free_udp_port();
      child_.reset();
      child_.emplace(arguments(work, records));
      // Ready once it answers the probe record.
      while (std::chrono::steady_clock::now() < deadline) {
        auto answer = dns::lookup_txt("probe.dns.test", resolver());
        if (answer.ok() && !answer->empty()) {
          ready_ = true;
          break;
        }
        if (child_->ended()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  bool ready() const { return ready_; }
  dns::Resolver resolver() const { return {dns::Resolver::Server{"127.0.0.1", port_}}; }

 private:
  std::vector<std::string> arguments(const std::filesystem::path& work,
                                     const std::vector<std::string>& records) const {
    std::vector<std::string> argv = {*program(),
                                     "--keep-in-foreground",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--conf-file=/dev/null",
                                     "--local=/test/",
                                     "--pid-file=" + (work / "dnsmasq.pid").string(),
                                     "--log-facility=" + (work / "dnsmasq.log").string()};
    if (::geteuid() == 0) argv.push_back("--user=root");
    argv.push_back("--txt-record=probe.dns.test,ready");
    argv.insert(argv.end(), records.begin(), records.end());
    return argv;
  }

  std::uint16_t port_ = 0;
  std::optional<Child> child_;
  bool ready_ = false;
};

}  // namespace velnor::test
