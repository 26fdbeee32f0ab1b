#include "platform/main_thread.hpp"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace velnor::platform {

namespace {

std::atomic<std::size_t> g_off_main{0};

bool on_main() {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return true;
  // Before the loop runs (start-up, a test that pumps nothing), the
  // process's first thread stands in.
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

}  // namespace

void expect_main_thread(const char* what) {
  if (on_main()) return;
  ++g_off_main;
#ifndef NDEBUG
  std::fprintf(stderr, "%s touched off the main thread\n", what);
  std::abort();
#else
  (void)what;
#endif
}

std::size_t off_main_thread_touches() { return g_off_main.load(); }

}  // namespace velnor::platform
