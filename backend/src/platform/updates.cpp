/*
 * Carries the id of the process being replaced from the environment to the start-up wait, through
 * one file-level variable that has no lock. The id must be taken before the wait, which otherwise
 * returns at once.
 */
#include "updates.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace velnor::updates {

namespace {
std::optional<pid_t> g_replaced_pid;
}

std::optional<pid_t> parse_replaced_pid(const char* text, pid_t own_pid) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + (*p - '0');
    // Checked after every digit, so value never passes 41943049 (4194304 * 10 + 9) and a long run
    // of digits cannot overflow it.
    if (value > 4194304) return std::nullopt;  // above the kernel's pid_max
  }
  // Our own id would keep the wait going until its limit.
  if (value <= 0 || value == own_pid) return std::nullopt;
  return static_cast<pid_t>(value);
}

void take_replaced_pid_from_environment() {
  const char* text = std::getenv("VELNOR_REPLACES_PID");
  if (text == nullptr) return;
  g_replaced_pid = parse_replaced_pid(text, getpid());
  // Removed even when the text was rejected, so processes started later do not inherit it.
  unsetenv("VELNOR_REPLACES_PID");
}

std::optional<pid_t> replaced_pid() { return g_replaced_pid; }

void wait_for_replaced_copy(const std::function<void(pid_t)>& pause,
                            std::chrono::milliseconds limit) {
  if (!g_replaced_pid) return;
  const std::string proc = "/proc/" + std::to_string(*g_replaced_pid);
  if (access(proc.c_str(), F_OK) == 0) {
    // Said before waiting, so that whoever watches the terminal knows why the
    // window is late; a run that does not wait says nothing.
    std::fprintf(stderr, "%s%d) to end.\n", kWaitingForReplacedCopy,
                 static_cast<int>(*g_replaced_pid));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (access(proc.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
      if (pause)
        pause(*g_replaced_pid);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Cleared after a timeout too, so a second call does not wait again.
  g_replaced_pid.reset();
}

}  // namespace velnor::updates
