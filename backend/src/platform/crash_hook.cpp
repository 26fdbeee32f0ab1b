// The crash hook: on an unrecoverable error of any thread, one "backend-crash"
// report is written with async-signal-safe calls only, then the process ends
// by the signal that struck it. Everything that allocates is prepared when the
// hook is installed, because the heap may be what broke.
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <exception>

#include "diagnostics.hpp"
#include "ids.hpp"
#include "platform/single_copy.hpp"

namespace velnor::diagnostics {

namespace {

constexpr int kMaxFrames = 200;
constexpr std::size_t kMaxObjects = 512;
constexpr std::size_t kNameLength = 96;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A loaded object's address range and its file's base name (JSON-safe
// characters only), for backtrace lines that say which library and offset.
struct LoadedObject {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  char name[kNameLength] = {};
};

struct Prepared {
  std::shared_ptr<Diagnostics> diagnostics;
  std::string directory;
  std::string head;
  std::string uuid;
  std::array<LoadedObject, kMaxObjects> objects;
  std::size_t object_count = 0;
};

Prepared* prepared = nullptr;
std::atomic_flag entered = ATOMIC_FLAG_INIT;
void* frames[kMaxFrames];
alignas(16) char alternate_stack[128 * 1024];

// A fixed buffer written out whenever it fills.
struct Writer {
  int fd;
  char buffer[4096];
  std::size_t used = 0;
  bool ok = true;

  void flush() {
    std::size_t done = 0;
    while (done < used) {
      ssize_t n = ::write(fd, buffer + done, used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  void put(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
      if (used == sizeof buffer) flush();
      buffer[used++] = text[i];
    }
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  void put_decimal(unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(&digits[--n], 1);
  }
  void put_hex(std::uintptr_t value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    put("0x");
    while (n > 0) put(&digits[--n], 1);
  }
};

int collect_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* state = static_cast<Prepared*>(data);
  if (state->object_count == kMaxObjects) return 1;
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
    low = std::min(low, start);
    high = std::max(high, static_cast<std::uintptr_t>(start + header.p_memsz));
  }
  if (low >= high) return 0;
  LoadedObject& object = state->objects[state->object_count++];
  object.start = info->dlpi_addr;
  object.end = high;
  const char* path = info->dlpi_name;
  if (path == nullptr || *path == '\0') path = "velnor";
  const char* base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  std::size_t n = 0;
  for (; base[n] != '\0' && n + 1 < kNameLength; ++n) {
    char c = base[n];
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_' || c == '+';
    object.name[n] = plain ? c : '_';
  }
  object.name[n] = '\0';
  if (low < object.start) object.start = low;
  return 0;
}

void put_location(Writer& out, void* frame) {
  auto address = reinterpret_cast<std::uintptr_t>(frame);
  for (std::size_t i = 0; i < prepared->object_count; ++i) {
    const LoadedObject& object = prepared->objects[i];
    if (address >= object.start && address < object.end) {
      out.put(object.name);
      out.put("+");
      out.put_hex(address - object.start);
      return;
    }
  }
  out.put_hex(address);
}

void write_report() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  unsigned long long ms = now.tv_sec < 0
                              ? 0
                              : static_cast<unsigned long long>(now.tv_sec) * 1000ULL +
                                    static_cast<unsigned long long>(now.tv_nsec / 1000000);
  int count = ::backtrace(frames, kMaxFrames);

  // The report's path: the folder, "/", milliseconds, "-", UUID, ".json".
  char path[4096];
  Writer name{-1, {}, 0, true};
  name.put(prepared->directory.c_str(), prepared->directory.size());
  name.put("/");
  name.put_decimal(ms);
  name.put("-");
  name.put(prepared->uuid.c_str(), prepared->uuid.size());
  name.put(".json");
  if (name.used >= sizeof path) return;
  std::memcpy(path, name.buffer, name.used);
  path[name.used] = '\0';

  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Writer out{fd, {}, 0, true};
  out.put(prepared->head.c_str(), prepared->head.size());
  out.put(",\n  \"timestamp_ms\": ");
  out.put_decimal(ms);
  out.put(",\n  \"kind\": \"backend-crash\",\n  \"last_action\": ");
  std::optional<DiagnosticEvent> last = prepared->diagnostics->try_last_action();
  if (last) {
    out.put("\"");
    out.put(event_text(*last));
    out.put("\"");
  } else {
    out.put("null");
  }
  out.put(",\n  \"locations\": ");
  if (count <= 0) {
    out.put("[]");
  } else {
    out.put("[");
    for (int i = 0; i < count; ++i) {
      out.put(i == 0 ? "\n    \"" : ",\n    \"");
      put_location(out, frames[i]);
      out.put("\"");
    }
    out.put("\n  ]");
  }
  out.put(",\n  \"error_type\": null\n}");
  out.flush();
  ::fsync(fd);
  ::close(fd);
}

void on_fatal_signal(int signal_number) {
  int saved_errno = errno;
  // A second failing thread waits for the first to end the process.
  if (entered.test_and_set()) {
    for (;;) ::pause();
  }
  platform::single_copy::mark_ending();
  if (prepared != nullptr) write_report();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  errno = saved_errno;
  // Delivered with the default action once this handler returns (the signal
  // is blocked while it runs); a fault re-executes and strikes again anyway.
  ::raise(signal_number);
}

// Replaces the library's message about an uncaught exception: abort's signal
// is caught above, so the report's backtrace still starts at the throw site's
// unwinding, and nothing is printed.
[[noreturn]] void on_terminate() { std::abort(); }

}  // namespace

void install_crash_hook(std::shared_ptr<Diagnostics> diagnostics) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)diagnostics;
#else
  static Prepared state;
  if (prepared != nullptr) return;
  state.diagnostics = std::move(diagnostics);
  state.directory = state.diagnostics->directory().string();
  state.head = state.diagnostics->head();
  state.uuid = ids::new_uuid_v4();
  state.object_count = 0;
  ::dl_iterate_phdr(collect_object, &state);
  // The first call loads the unwinder's library, which must not happen inside
  // a signal handler.
  ::backtrace(frames, kMaxFrames);
  prepared = &state;

  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) ::sigaction(signal_number, &action, nullptr);
  std::set_terminate(on_terminate);
#endif
}

}  // namespace velnor::diagnostics
