// Child processes: a program started from an argument vector, never through a
// shell, with its standard input, output and error on the null device; a
// descriptor that becomes readable once it has ended, so that an event loop
// can wait for it beside other events; its exit status; and a forced kill.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace velnor::platform {

struct ExitStatus {
  // The exit code of a process that exited; none when a signal ended it.
  std::optional<int> code;
};

class ChildProcess {
 public:
  // argv[0] is the program: a path when it holds a slash, otherwise a name
  // looked up on PATH. The environment and working directory are this
  // process's own. The error text is the system's reason, for logs of tests
  // only: it may name the program.
  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& argv);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed; the system reaps it.
  ~ChildProcess();

  int pid() const { return pid_; }
  // A new descriptor, owned by the caller, that is readable once the
  // process has ended (it may already be).
  int exit_descriptor() const;
  // Sends SIGKILL; nothing happens once the process was reaped.
  void kill();
  // Blocks until the process has been reaped and answers how it ended.
  Result<ExitStatus> wait();

 private:
  struct Handle;
  ChildProcess(std::unique_ptr<Handle> handle, int pid, int exit_fd);

  std::unique_ptr<Handle> handle_;
  int pid_;
  int exit_fd_;
  bool reaped_ = false;
};

}  // namespace velnor::platform
