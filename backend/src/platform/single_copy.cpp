#include "platform/single_copy.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

namespace velnor::platform::single_copy {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPresent = "present";
constexpr std::string_view kPresented = "presented";
constexpr std::string_view kEnding = "ending";
constexpr std::size_t kMaxRequest = 1024;
constexpr std::size_t kMaxStartupId = 256;

// Held for the life of the process: the lock goes with it.
int g_lock_fd = -1;
int g_listen_fd = -1;
std::string g_socket_path;
guint g_listen_source = 0;
std::function<bool(const std::string&)> g_present;
std::atomic<bool> g_faulted{false};

std::string errno_text(int error) { return std::strerror(error); }

// A stable name for a directory whose socket path would be too long for an
// address: FNV-1a of the path.
std::string path_digest(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

constexpr std::size_t kAddressRoom = sizeof(sockaddr_un::sun_path);

// Where the socket of `directory` lives: in it when the path fits a socket
// address, else in the user's runtime directory under a name derived from
// it; nothing when neither is possible.
std::optional<std::string> socket_path(const fs::path& directory) {
  const std::string beside = (directory / kSocketName).string();
  if (beside.size() < kAddressRoom) return beside;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  std::string elsewhere =
      std::string(runtime) + "/app.velnor.desktop-" + path_digest(directory.string()) + ".sock";
  if (elsewhere.size() >= kAddressRoom) return std::nullopt;
  return elsewhere;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// What the lock file says of the copy that holds it: its process, and where
// it listens once it does. A line still being written (no line end yet)
// says nothing.
struct Holder {
  std::optional<pid_t> pid;
  std::optional<std::string> socket;
};

Holder holder_of(int lock_fd) {
  char text[32 + kAddressRoom] = {};
  const ssize_t read = pread(lock_fd, text, sizeof text - 1, 0);
  Holder holder;
  if (read <= 0) return holder;
  const std::string_view content(text, static_cast<std::size_t>(read));
  const std::size_t pid_end = content.find('\n');
  if (pid_end == std::string_view::npos) return holder;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end != text + pid_end || pid <= 0) return holder;
  holder.pid = static_cast<pid_t>(pid);
  const std::size_t socket_end = content.find('\n', pid_end + 1);
  if (socket_end == std::string_view::npos) return holder;
  std::string socket(content.substr(pid_end + 1, socket_end - pid_end - 1));
  if (socket.size() > 1 && socket.front() == '/' && socket.size() < kAddressRoom)
    holder.socket = std::move(socket);
  return holder;
}

bool process_exists(pid_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The kernel's flag of a thread inside its exit (PF_EXITING).
constexpr unsigned long kExitingFlag = 0x4;

// Whether process `pid` is on its way out as the kernel sees it: its main
// thread in its exit or gone (a zombie waiting for the others), or a kill
// pending. Its lock and socket go only once its last thread has ended, which
// takes from milliseconds to seconds after the main thread stopped
// answering.
bool dying(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(base + "/stat");
  std::string stat;
  if (!std::getline(stat_file, stat)) return false;
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  unsigned long flags = 0;
  // state ppid pgrp session tty_nr tpgid flags
  if (std::sscanf(stat.c_str() + close + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2)
    return false;
  if (state == 'Z' || state == 'X' || state == 'x') return true;
  if ((flags & kExitingFlag) != 0) return true;
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    const unsigned long long pending = std::strtoull(line.c_str() + 7, nullptr, 16);
    if ((pending >> (SIGKILL - 1)) & 1) return true;
  }
  return false;
}

// A copy whose window's loop has ended, the one an update replaces, or one
// the kernel is taking down: it answers no one any more and lets the
// directory go when its process is gone.
bool ending(pid_t pid, const ClaimOptions& options) {
  if (options.replaced && *options.replaced == pid) return true;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == kEndingName || dying(pid);
}

// The request a later start sends: the word alone, or followed by one space
// and the launcher's startup id (printable, no spaces).
bool valid_startup_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxStartupId) return false;
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

std::optional<std::string> startup_id_of(std::string_view line) {
  if (line == kPresent) return std::string();
  if (line.size() <= kPresent.size() + 1 || line.substr(0, kPresent.size()) != kPresent ||
      line[kPresent.size()] != ' ')
    return std::nullopt;
  const std::string_view id = line.substr(kPresent.size() + 1);
  if (!valid_startup_id(id)) return std::nullopt;
  return std::string(id);
}

enum class Answer { Presented, Ending, None };
struct Asked {
  Answer answer = Answer::None;
  std::string reason;
  // Nothing listens yet (a copy that has just taken the lock) or any more.
  bool not_listening = false;
  // It took the request and let go of the connection without a word: its
  // process is ending (a live copy answers every well-formed request).
  bool dropped = false;
};

// Asks the copy listening on `path` to bring its window forward.
Asked ask(const std::string& path, const ClaimOptions& options) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {Answer::None, errno_text(errno)};
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(options.answer_limit.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((options.answer_limit.count() % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const sockaddr_un address = address_of(path);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int failure = errno;
    Asked out{Answer::None, errno_text(failure), failure == ENOENT || failure == ECONNREFUSED};
    close(fd);
    return out;
  }
  std::string request(kPresent);
  if (valid_startup_id(options.startup_id)) request += " " + options.startup_id;
  request += "\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    const int failure = errno;
    Asked out{Answer::None, errno_text(failure), false, failure == EPIPE || failure == ECONNRESET};
    close(fd);
    return out;
  }
  std::string reply;
  char buffer[64];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      reply.append(buffer, static_cast<std::size_t>(got));
      if (reply.find('\n') != std::string::npos || reply.size() > 256) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      close(fd);
      return {Answer::None, "it did not answer"};
    }
    break;  // closed without an answer: it is ending, or was
  }
  close(fd);
  if (reply == std::string(kPresented) + "\n") return {Answer::Presented, {}};
  if (reply == std::string(kEnding) + "\n") return {Answer::Ending, {}};
  return {Answer::None, "it closed the connection without an answer", false, true};
}

// Binds the socket of the directory this process now holds. A socket file
// left by a copy that was killed is nobody's: the lock says so.
bool listen_on(const std::string& path) {
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_un address = address_of(path);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "Velnor cannot listen for later starts at %s: %s\n", path.c_str(),
                 errno_text(errno).c_str());
    close(fd);
    return false;
  }
  // Only this user may connect; each caller's identity is checked as well.
  chmod(path.c_str(), 0600);
  if (listen(fd, 16) != 0) {
    close(fd);
    unlink(path.c_str());
    return false;
  }
  g_listen_fd = fd;
  g_socket_path = path;
  return true;
}

// One later start's request, read without blocking the window.
struct Request {
  int fd = -1;
  std::string text;
  guint watch = 0;
  guint timeout = 0;
};

void finish(Request* request, std::string_view reply) {
  if (!reply.empty()) {
    const std::string line = std::string(reply) + "\n";
    (void)send(request->fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (request->watch != 0) g_source_remove(request->watch);
  if (request->timeout != 0) g_source_remove(request->timeout);
  close(request->fd);
  delete request;
}

gboolean on_request_timeout(gpointer data) {
  auto* request = static_cast<Request*>(data);
  request->timeout = 0;
  finish(request, {});
  return G_SOURCE_REMOVE;
}

// Whether the start at the other end has stopped sending or gone: it gave
// up waiting (this copy was busy longer than it waits) and may already show
// its own message, which a window brought forward now would cover.
bool sender_gone(int fd) {
  pollfd watched{fd, POLLIN | POLLRDHUP, 0};
  if (poll(&watched, 1, 0) <= 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

gboolean on_request(gint fd, GIOCondition, gpointer data) {
  auto* request = static_cast<Request*>(data);
  char buffer[256];
  bool closed = false;
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got > 0) {
      request->text.append(buffer, static_cast<std::size_t>(got));
      if (request->text.size() > kMaxRequest) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        request->text.find('\n') == std::string::npos)
      return G_SOURCE_CONTINUE;
    closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  request->watch = 0;
  const std::size_t end = request->text.find('\n');
  const std::optional<std::string> startup_id =
      end == std::string::npos ? std::nullopt
                               : startup_id_of(std::string_view(request->text).substr(0, end));
  if (!startup_id || closed || sender_gone(fd)) {
    finish(request, {});
    return G_SOURCE_REMOVE;
  }
  const bool shown = !g_faulted.load() && g_present && g_present(*startup_id);
  // Looked at again once the window came forward: a thread that failed
  // meanwhile ends this copy in a moment, and its window with it.
  finish(request, shown && !g_faulted.load() ? kPresented : kEnding);
  return G_SOURCE_REMOVE;
}

gboolean on_connection(gint fd, GIOCondition, gpointer) {
  for (;;) {
    const int client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) {
      close(client);
      continue;
    }
    auto* request = new Request{client, {}, 0, 0};
    request->watch = g_unix_fd_add(client, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                   on_request, request);
    request->timeout = g_timeout_add_seconds(5, on_request_timeout, request);
  }
  return G_SOURCE_CONTINUE;
}

// Takes the lock without waiting; on success writes this process's id into
// the file, for later starts to name and to look at.
bool take(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) (void)pwrite(fd, pid.data(), pid.size(), 0);
  return true;
}

// Writes where this copy listens under its process id. Every later start
// reads it there, so that one whose environment would put the socket
// elsewhere (no runtime folder, another one) still finds this copy.
void record_socket(int fd, const std::string& path) {
  const std::string content = std::to_string(getpid()) + "\n" + path + "\n";
  (void)pwrite(fd, content.data(), content.size(), 0);
}

}  // namespace

Claim claim(const fs::path& data_directory, const ClaimOptions& options) {
  std::error_code error;
  fs::create_directories(data_directory, error);
  const fs::path lock_path = data_directory / kLockName;
  // Never inherited: a program this copy starts (the restarted copy of an
  // update among them) must not keep the directory once this one is gone.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {Claim::Kind::Unavailable, 0, lock_path.string() + ": " + errno_text(errno)};
  const std::optional<std::string> own_path = socket_path(data_directory);

  const auto deadline = std::chrono::steady_clock::now() + options.ending_limit;
  std::optional<pid_t> announced;
  // A copy that has just taken the lock needs a moment to listen.
  // (A flag beside the instant, not an optional: GCC 12 takes the optional's
  // instant for uninitialized when the loop is inlined.)
  bool unreachable = false;
  std::chrono::steady_clock::time_point unreachable_since{};
  // One pause of the wait for a copy that is ending; false once the wait has
  // lasted its limit.
  const auto wait_for = [&](std::optional<pid_t> holder) {
    const pid_t shown = holder.value_or(0);
    if (announced != shown) {
      announced = shown;
      std::fprintf(stderr, "%s\n", waiting_text(shown).c_str());
      std::fflush(stderr);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    unreachable = false;
    if (options.pause_while_ending)
      options.pause_while_ending(shown);
    else
      std::this_thread::sleep_for(kEndingPause);
    return true;
  };
  const auto still_ending = [&](std::optional<pid_t> holder) {
    close(fd);
    return Claim{Claim::Kind::StillEnding, holder.value_or(0), {}};
  };
  for (;;) {
    if (take(fd)) {
      g_lock_fd = fd;
      if (own_path && listen_on(*own_path)) record_socket(fd, *own_path);
      return {Claim::Kind::Owned, 0, {}};
    }
    const Holder holder = holder_of(fd);
    if (holder.pid && ending(*holder.pid, options)) {
      if (!wait_for(holder.pid)) return still_ending(holder.pid);
      continue;
    }
    // Where the holder said it listens; where this start would listen
    // while it has not said so yet.
    const std::optional<std::string> where = holder.socket ? holder.socket : own_path;
    Asked asked{Answer::None, "it has no channel for later starts", true};
    if (where) asked = ask(*where, options);
    if (asked.answer == Answer::Presented) {
      close(fd);
      return {Claim::Kind::HandedOver, holder.pid.value_or(0), {}};
    }
    // Its window is gone, or its process went while it was asked: it ends
    // in a moment, and the lock with it.
    if (asked.answer == Answer::Ending || asked.dropped) {
      if (!wait_for(holder.pid)) return still_ending(holder.pid);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!unreachable) {
      unreachable = true;
      unreachable_since = now;
    }
    if (asked.not_listening && now - unreachable_since < std::chrono::seconds(2) &&
        (!holder.pid || process_exists(*holder.pid))) {
      std::this_thread::sleep_for(kEndingPause);
      continue;
    }
    // It may have begun to end while it was asked, or be gone already with
    // its lock not let go yet.
    if (holder.pid && (ending(*holder.pid, options) || !process_exists(*holder.pid))) {
      if (!wait_for(holder.pid)) return still_ending(holder.pid);
      continue;
    }
    close(fd);
    return {Claim::Kind::Unreachable, holder.pid.value_or(0), asked.reason};
  }
}

void answer_later_starts(std::function<bool(const std::string&)> present) {
  if (g_listen_fd < 0 || g_listen_source != 0) return;
  g_present = std::move(present);
  g_listen_source = g_unix_fd_add(g_listen_fd, G_IO_IN, on_connection, nullptr);
}

void stop_answering() {
  if (g_listen_source != 0) g_source_remove(g_listen_source);
  g_listen_source = 0;
  g_present = nullptr;
  if (g_listen_fd >= 0) {
    unlink(g_socket_path.c_str());
    close(g_listen_fd);
  }
  g_listen_fd = -1;
}

void mark_ending() noexcept { g_faulted.store(true); }

std::string waiting_text(pid_t holder) {
  const std::string process =
      holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string();
  return "Velnor is waiting for the copy that is closing" + process +
         " to end. It opens as soon as that copy has ended.";
}

std::string refusal_text(const Claim& claim) {
  const std::string process =
      claim.holder > 0 ? " (process " + std::to_string(claim.holder) + ")" : std::string();
  switch (claim.kind) {
    case Claim::Kind::Unreachable:
      return "Velnor is already running" + process +
             " on this data folder, but it could not be reached (" + claim.reason +
             "). Switch to its window, or close it before starting Velnor again.";
    case Claim::Kind::StillEnding:
      return "Another copy of Velnor" + process +
             " is still closing. Start Velnor again once it has ended.";
    default:
      return {};
  }
}

}  // namespace velnor::platform::single_copy
