// Child processes, and the one registry that owns them all. A child is started
// from an argument vector, never through a shell, in a process group of its
// own, with no descriptor of ours but the three standard ones (pipes when
// asked, the null device otherwise) and at most one secret handed over as a
// sealed memory file, and with a death signal: when this
// program ends, however it ends, the kernel kills the child. Every live child
// and every folder made for one is listed in the registry, which every exit
// path walks: children are asked to end, killed after a short grace, and the
// folders removed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace velnor::platform {

struct ExitStatus {
  // The exit code of a process that exited; none when a signal ended it.
  std::optional<int> code;
  // The signal that ended it, if one did.
  std::optional<int> signal;
  // The program itself asked it to end (children::stop_all): its end is no
  // failure of its own.
  bool stopped_by_program = false;
};

struct SpawnOptions {
  // argv[0] is the program: a path when it holds a slash, otherwise a name
  // looked up on PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Standard input, output and error as pipes to this process; otherwise all
  // three are the null device.
  bool pipes = false;
  // Standard error alone as a pipe (input and output the null device), for a
  // tool whose messages are read only when it fails.
  bool errors_pipe = false;
  // A copy of this program that takes over from it (an update's relaunch):
  // no death signal, not listed in the registry, so exit leaves it running.
  bool outlives_us = false;
  // A descriptor of this process (a SealedText's) that the child receives
  // as kInheritedDescriptor; -1: none.
  int inherit = -1;
};

// The descriptor number a child finds its inherited text at. Above the
// lowest few: Node.js takes descriptor 3 over at start-up.
inline constexpr int kInheritedDescriptor = 9;

// Text for one child that must never be on disk (a connection string): a
// memory file, sealed against change once written, that the child reads by
// the path "/dev/fd/9". It ends with the last process that holds it, so a
// kill of this program leaves nothing behind.
class SealedText {
 public:
  // `name` shows in the descriptor tables only.
  static Result<SealedText> create(const char* name, std::string_view text);
  SealedText() = default;
  SealedText(SealedText&& other) noexcept;
  SealedText& operator=(SealedText&& other) noexcept;
  SealedText(const SealedText&) = delete;
  SealedText& operator=(const SealedText&) = delete;
  ~SealedText();

  int descriptor() const { return fd_; }
  // The path the child reads it by.
  static std::string child_path();

 private:
  explicit SealedText(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class ChildProcess {
 public:
  // The error text is the system's reason, for logs of tests only: it may
  // name the program.
  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv);
  static Result<std::unique_ptr<ChildProcess>> start(SpawnOptions options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed, with its group, and reaped (a copy
  // that outlives us is left running).
  ~ChildProcess();

  int pid() const { return pid_; }
  // The pipe ends of a child started with pipes: this process's side, handed
  // over once (then -1). Close-on-exec.
  int take_input();
  int take_output();
  int take_errors();
  // A new descriptor, owned by the caller, that is readable once the
  // process has ended (it may already be).
  int exit_descriptor() const;
  // Whether the process has ended; it stays unreaped, so that its id (and
  // its group's) cannot be taken by another process before it is reaped.
  bool exited() const;
  // Sends SIGKILL to the process and its group; nothing once it was reaped.
  void kill();
  // Blocks until the process has ended, kills what it left in its group,
  // reaps it and answers how it ended.
  Result<ExitStatus> wait();

 private:
  ChildProcess(int pid, bool tracked, int input, int output, int errors, int exit_fd);

  int pid_;
  bool tracked_;
  int input_;
  int output_;
  int errors_;
  int exit_fd_;
  std::atomic<bool> reaped_{false};
  ExitStatus status_;
};

namespace children {

// A file or folder made for a child's run (a shell's private home): listed
// while this object lives, so that the exit path removes it if its owner
// never gets to. The owner still removes it itself.
class SecretPath {
 public:
  SecretPath() = default;
  explicit SecretPath(std::filesystem::path path);
  SecretPath(SecretPath&& other) noexcept;
  SecretPath& operator=(SecretPath&& other) noexcept;
  SecretPath(const SecretPath&) = delete;
  SecretPath& operator=(const SecretPath&) = delete;
  ~SecretPath();

 private:
  void release();
  std::uint64_t id_ = 0;
};

// How long stop_all waits after asking children to end before killing them.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

// Asks every listed child's group to end (SIGTERM), kills what is left after
// `grace` (SIGKILL) and removes every listed secret path. Each child so
// ended says so in its ExitStatus. With `for_good`,
// nothing can be started afterwards (the program is ending). Any thread;
// blocks for at most `grace` and a little more.
void stop_all(std::chrono::milliseconds grace = kStopGrace, bool for_good = false);

// The process ids of the listed children (for tests and diagnostics).
std::vector<int> live();

// Allows starts again after stop_all(…, true): tests only.
void reopen();

}  // namespace children

}  // namespace velnor::platform
