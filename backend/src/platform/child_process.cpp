#include "platform/child_process.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velnor::platform {

struct ChildProcess::Handle {
  GSubprocess* process = nullptr;
  ~Handle() {
    if (process != nullptr) g_object_unref(process);
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle, int pid, int exit_fd)
    : handle_(std::move(handle)), pid_(pid), exit_fd_(exit_fd) {}

ChildProcess::~ChildProcess() {
  if (!reaped_) kill();
  if (exit_fd_ >= 0) ::close(exit_fd_);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program");
  std::vector<const char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& arg : argv) raw.push_back(arg.c_str());
  raw.push_back(nullptr);
  GError* error = nullptr;
  // Standard input is the null device unless asked otherwise; the two
  // silence flags put output and error there too.
  auto handle = std::make_unique<Handle>();
  handle->process =
      g_subprocess_newv(raw.data(),
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                        &error);
  if (handle->process == nullptr) {
    std::string reason = error != nullptr ? error->message : "could not start";
    if (error != nullptr) g_error_free(error);
    return fail(std::move(reason));
  }
  const char* identifier = g_subprocess_get_identifier(handle->process);
  const int pid = identifier != nullptr ? std::atoi(identifier) : -1;
  // The system may already have reaped a child that ended at once: then a
  // descriptor that is readable from the start stands in.
  // The system call directly: some glibc 2.36 builds ship a <sys/pidfd.h>
  // whose declarations lack C linkage, so C++ cannot link against it.
  int exit_fd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (exit_fd < 0) {
    exit_fd = eventfd(1, EFD_CLOEXEC);
    if (exit_fd < 0) {
      g_subprocess_force_exit(handle->process);
      return fail("could not watch the process");
    }
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(handle), pid, exit_fd));
}

int ChildProcess::exit_descriptor() const { return ::fcntl(exit_fd_, F_DUPFD_CLOEXEC, 0); }

void ChildProcess::kill() {
  if (!reaped_) g_subprocess_force_exit(handle_->process);
}

Result<ExitStatus> ChildProcess::wait() {
  GError* error = nullptr;
  if (!g_subprocess_wait(handle_->process, nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "wait failed";
    if (error != nullptr) g_error_free(error);
    return fail(std::move(reason));
  }
  reaped_ = true;
  ExitStatus status;
  if (g_subprocess_get_if_exited(handle_->process)) {
    status.code = g_subprocess_get_exit_status(handle_->process);
  }
  return status;
}

}  // namespace velnor::platform
