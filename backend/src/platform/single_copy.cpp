#include "platform/single_copy.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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

// Held for the life of the process: the lock goes with it.
int g_lock_fd = -1;
int g_listen_fd = -1;
std::string g_socket_path;
guint g_listen_source = 0;
std::function<bool(const std::string&)> g_present;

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

std::optional<pid_t> holder_of(int lock_fd) {
  char text[32] = {};
  const ssize_t read = pread(lock_fd, text, sizeof text - 1, 0);
  if (read <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_exists(pid_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// A copy whose window's loop has ended, or the one an update replaces: it
// answers no one any more and lets the directory go when its process is
// gone.
bool ending(pid_t pid, const ClaimOptions& options) {
  if (options.replaced && *options.replaced == pid) return true;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == kEndingName;
}

enum class Answer { Presented, Ending, None };
struct Asked {
  Answer answer = Answer::None;
  std::string reason;
  // Nothing listens yet (a copy that has just taken the lock) or any more.
  bool not_listening = false;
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
  if (!options.startup_id.empty()) request += " " + options.startup_id;
  request += "\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    Asked out{Answer::None, errno_text(errno)};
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
  if (reply.rfind(kPresented, 0) == 0) return {Answer::Presented, {}};
  if (reply.rfind(kEnding, 0) == 0) return {Answer::Ending, {}};
  return {Answer::None, "it closed the connection without an answer"};
}

// Binds the socket of the directory this process now holds. A socket file
// left by a copy that was killed is nobody's: the lock says so.
void listen_on(const std::string& path) {
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const sockaddr_un address = address_of(path);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "Velnor cannot listen for later starts at %s: %s\n", path.c_str(),
                 errno_text(errno).c_str());
    close(fd);
    return;
  }
  // Only this user may connect; each caller's identity is checked as well.
  chmod(path.c_str(), 0600);
  if (listen(fd, 16) != 0) {
    close(fd);
    unlink(path.c_str());
    return;
  }
  g_listen_fd = fd;
  g_socket_path = path;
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

gboolean on_request(gint fd, GIOCondition, gpointer data) {
  auto* request = static_cast<Request*>(data);
  char buffer[256];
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
    break;
  }
  request->watch = 0;
  const std::size_t end = request->text.find('\n');
  if (end == std::string::npos || request->text.rfind(kPresent, 0) != 0) {
    finish(request, {});
    return G_SOURCE_REMOVE;
  }
  std::string startup_id;
  if (end > kPresent.size() + 1 && request->text[kPresent.size()] == ' ')
    startup_id = request->text.substr(kPresent.size() + 1, end - kPresent.size() - 1);
  for (char c : startup_id)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      startup_id.clear();
      break;
    }
  const bool shown = g_present && g_present(startup_id);
  finish(request, shown ? kPresented : kEnding);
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

}  // namespace

Claim claim(const fs::path& data_directory, const ClaimOptions& options) {
  std::error_code error;
  fs::create_directories(data_directory, error);
  const fs::path lock_path = data_directory / kLockName;
  // Never inherited: a program this copy starts (the restarted copy of an
  // update among them) must not keep the directory once this one is gone.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {Claim::Kind::Unavailable, 0, lock_path.string() + ": " + errno_text(errno)};
  const std::optional<std::string> path = socket_path(data_directory);

  const auto deadline = std::chrono::steady_clock::now() + options.ending_limit;
  std::optional<pid_t> announced;
  // A copy that has just taken the lock needs a moment to listen.
  // (A flag beside the instant, not an optional: GCC 12 takes the optional's
  // instant for uninitialized when the loop is inlined.)
  bool unreachable = false;
  std::chrono::steady_clock::time_point unreachable_since{};
  for (;;) {
    if (take(fd)) {
      g_lock_fd = fd;
      if (path) listen_on(*path);
      return {Claim::Kind::Owned, 0, {}};
    }
    const std::optional<pid_t> holder = holder_of(fd);
    if (holder && ending(*holder, options)) {
      if (announced != holder) {
        announced = holder;
        std::fprintf(stderr,
                     "Velnor is waiting for the copy that is closing (process %d) to end.\n",
                     static_cast<int>(*holder));
        std::fflush(stderr);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        close(fd);
        return {Claim::Kind::StillEnding, *holder, {}};
      }
      unreachable = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    Asked asked{Answer::None, "it has no channel for later starts"};
    if (path) asked = ask(*path, options);
    if (asked.answer == Answer::Presented) {
      close(fd);
      return {Claim::Kind::HandedOver, holder.value_or(0), {}};
    }
    if (asked.answer == Answer::Ending) {
      // Its window is gone: it ends in a moment, and the lock with it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!unreachable) {
      unreachable = true;
      unreachable_since = now;
    }
    if (asked.not_listening && now - unreachable_since < std::chrono::seconds(2) &&
        (!holder || process_exists(*holder))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // It may have begun to end while it was asked.
    if (holder && ending(*holder, options)) continue;
    close(fd);
    return {Claim::Kind::Unreachable, holder.value_or(0), asked.reason};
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
