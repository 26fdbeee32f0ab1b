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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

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
std::vector<std::string> g_warnings;

std::string errno_text(int error) { return std::strerror(error); }

// Says at its start what this copy cannot do for later starts: on standard
// error, and kept for its window, since a copy started from a launcher has
// no standard error anyone reads.
void warn(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  g_warnings.push_back(text);
}

// What a copy says at its start when it cannot listen for later starts;
// `tried` names each place with the system's words on why not.
std::string listen_failure_text(const std::string& tried) {
  return "Velnor cannot listen for later starts on this data folder, so a later start cannot "
         "bring this window forward and will say so. (" +
         tried + ")";
}

std::string unavailable_text(const Claim& claim) {
  return "Velnor cannot make sure that it runs only once on this data folder: " + claim.reason +
         ". Check that the folder can be written to, and do not start Velnor twice meanwhile. (" +
         claim.detail + ")";
}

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

// Where the socket of `directory` may live, in the order tried: in it when
// the path fits a socket address, else in the user's runtime folder under a
// name derived from it when that is a folder (a runtime folder named but
// missing, or no folder, counts as none), and last under an abstract name
// (no file; the kernel drops it with the socket) derived from the user and
// the folder. A path starts with "/", an abstract name is written with "@"
// for its leading zero byte. Anyone may take an abstract name first: each
// side checks whose the other end is.
std::vector<std::string> channels_of(const fs::path& directory) {
  std::vector<std::string> channels;
  const std::string beside = (directory / kSocketName).string();
  if (beside.size() < kAddressRoom) channels.push_back(beside);
  const std::string digest = path_digest(directory.string());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    struct stat folder {};
    std::string elsewhere = std::string(runtime) + "/app.velnor.desktop-" + digest + ".sock";
    if (elsewhere.size() < kAddressRoom && stat(runtime, &folder) == 0 && S_ISDIR(folder.st_mode))
      channels.push_back(std::move(elsewhere));
  }
  channels.push_back("@app.velnor.desktop-" + std::to_string(getuid()) + "-" + digest);
  return channels;
}

bool abstract(const std::string& channel) { return !channel.empty() && channel.front() == '@'; }

// The address of `channel` and its length (an abstract name's length is part
// of it: no terminating zero).
socklen_t address_of(const std::string& channel, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, channel.data(), channel.size());
  if (abstract(channel)) {
    address.sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + channel.size());
  }
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + channel.size() + 1);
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
  if (socket.size() > 1 && (socket.front() == '/' || socket.front() == '@') &&
      socket.size() < kAddressRoom)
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
  std::string detail;
  // Nothing listens yet (a copy that has just taken the lock) or any more.
  bool not_listening = false;
  // It took the request and let go of the connection without a word: its
  // process is ending (a live copy answers every well-formed request).
  bool dropped = false;
};

std::string no_answer_reason(const ClaimOptions& options) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(options.answer_limit).count();
  return "it did not answer within " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

// Asks the copy listening on `channel` to bring its window forward, for at
// most the answer limit. `pause` is one pause of the wait for its answer on
// the connection it is given (-1 while there is none yet).
Asked ask(const std::string& channel, const ClaimOptions& options,
          const std::function<void(int)>& pause) {
  const auto deadline = std::chrono::steady_clock::now() + options.answer_limit;
  const auto failed = [&](std::string reason, int error) {
    return Asked{Answer::None, std::move(reason), channel + ": " + errno_text(error)};
  };
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed("this start cannot open a connection", errno);
  sockaddr_un address;
  const socklen_t length = address_of(channel, address);
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
    const int failure = errno;
    if (failure == EINTR) continue;
    // Its queue of later starts is full: it takes none of them in.
    if (failure == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      pause(-1);
      continue;
    }
    close(fd);
    if (failure == EAGAIN) return {Answer::None, no_answer_reason(options), {}};
    Asked out = failed("its channel for later starts cannot be opened", failure);
    out.not_listening = failure == ENOENT || failure == ECONNREFUSED;
    return out;
  }
  // Whose it is, before it is told anything: a name another user took
  // first is not this user's copy.
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 || peer.uid != getuid()) {
    close(fd);
    return {Answer::None, "its channel for later starts is held by another user", channel};
  }
  std::string request(kPresent);
  if (valid_startup_id(options.startup_id)) request += " " + options.startup_id;
  request += "\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    const int failure = errno;
    Asked out = failed("the request could not be sent to it", failure);
    out.dropped = failure == EPIPE || failure == ECONNRESET;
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
      if (std::chrono::steady_clock::now() >= deadline) {
        close(fd);
        return {Answer::None, no_answer_reason(options), {}};
      }
      pause(fd);
      continue;
    }
    break;  // closed without an answer: it is ending, or was
  }
  close(fd);
  if (reply == std::string(kPresented) + "\n") return {Answer::Presented, {}, {}};
  if (reply == std::string(kEnding) + "\n") return {Answer::Ending, {}, {}};
  Asked out{Answer::None, "it closed the connection without an answer", {}};
  out.dropped = true;
  return out;
}

// How long a copy tries to take an abstract name still bound: the socket of
// a copy that was killed may outlive its lock by a moment.
constexpr std::chrono::milliseconds kNameRelease{1000};

// Listens on `channel`: 0, or the system's error number. A socket file left
// by a copy that was killed is nobody's: the lock says so.
int listen_at(const std::string& channel) {
  const bool named = abstract(channel);
  if (!named) unlink(channel.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  sockaddr_un address;
  const socklen_t length = address_of(channel, address);
  const auto release = std::chrono::steady_clock::now() + kNameRelease;
  while (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int failure = errno;
    if (named && failure == EADDRINUSE && std::chrono::steady_clock::now() < release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    close(fd);
    return failure;
  }
  // Only this user may connect; each caller's identity is checked as well.
  if (!named) chmod(channel.c_str(), 0600);
  if (listen(fd, 16) != 0) {
    const int failure = errno;
    close(fd);
    if (!named) unlink(channel.c_str());
    return failure;
  }
  g_listen_fd = fd;
  g_socket_path = channel;
  return 0;
}

// Listens for later starts of the directory this process now holds, at the
// first of `channels` that can be had (a place may fail where the next does
// not: the lock file tells later starts which one it was); says so at once
// when none can, since no later start can reach this copy then.
std::optional<std::string> listen_on(const std::vector<std::string>& channels) {
  std::string tried;
  for (const std::string& channel : channels) {
    const int failure = listen_at(channel);
    if (failure == 0) return channel;
    tried += (tried.empty() ? "" : "; ") + channel + ": " + errno_text(failure);
  }
  warn(listen_failure_text(tried));
  return std::nullopt;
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

void pause_unseen(const Wait& wait) {
  if (wait.answer < 0) {
    std::this_thread::sleep_for(kPause);
    return;
  }
  pollfd watched{wait.answer, POLLIN | POLLRDHUP, 0};
  (void)poll(&watched, 1, static_cast<int>(kPause.count()));
}

Claim claim(const fs::path& data_directory, const ClaimOptions& options) {
  std::error_code error;
  fs::create_directories(data_directory, error);
  const fs::path lock_path = data_directory / kLockName;
  // Never inherited: a program this copy starts (the restarted copy of an
  // update among them) must not keep the directory once this one is gone.
  const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Nothing to hold the directory with: this copy runs on regardless.
    Claim unavailable{Claim::Kind::Unavailable, 0, "its lock file cannot be opened",
                      lock_path.string() + ": " + errno_text(errno)};
    warn(unavailable_text(unavailable));
    return unavailable;
  }
  const std::vector<std::string> channels = channels_of(data_directory);
  const auto pause = [&](const Wait& wait) {
    if (options.pause)
      options.pause(wait);
    else
      pause_unseen(wait);
  };

  const auto deadline = std::chrono::steady_clock::now() + options.ending_limit;
  std::optional<pid_t> announced;
  // Since when this start has waited for an answer of the copy that holds
  // the directory (a copy that has just taken the lock needs a moment to
  // listen). A flag beside the instant, not an optional: GCC 12 takes the
  // optional's instant for uninitialized when the loop is inlined.
  bool asking = false;
  std::chrono::steady_clock::time_point asking_since{};
  // One pause of the wait for an answer: unseen for a moment, in which a
  // live copy answers, then shown.
  const auto pause_for_answer = [&](std::optional<pid_t> holder, int answer) {
    const auto quiet = asking_since + kAnswerQuiet - std::chrono::steady_clock::now();
    if (quiet <= std::chrono::steady_clock::duration::zero()) {
      pause({Wait::For::Answer, holder.value_or(0), answer});
      return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<std::chrono::nanoseconds>(quiet, kPause));
    if (answer < 0) {
      std::this_thread::sleep_for(wait);
      return;
    }
    pollfd watched{answer, POLLIN | POLLRDHUP, 0};
    (void)poll(&watched, 1, static_cast<int>(wait.count()));
  };
  // One pause of the wait for a copy that is ending; false once the wait has
  // lasted its limit.
  const auto wait_for = [&](std::optional<pid_t> holder) {
    const pid_t shown = holder.value_or(0);
    if (announced != shown) {
      announced = shown;
      std::fprintf(stderr, "%s\n", waiting_text({Wait::For::Ending, shown}).c_str());
      std::fflush(stderr);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    asking = false;
    pause({Wait::For::Ending, shown});
    return true;
  };
  const auto still_ending = [&](std::optional<pid_t> holder) {
    close(fd);
    return Claim{Claim::Kind::StillEnding, holder.value_or(0), {}, {}};
  };
  for (;;) {
    if (take(fd)) {
      g_lock_fd = fd;
      if (const auto channel = listen_on(channels)) record_socket(fd, *channel);
      return {Claim::Kind::Owned, 0, {}, {}};
    }
    const Holder holder = holder_of(fd);
    if (holder.pid && ending(*holder.pid, options)) {
      if (!wait_for(holder.pid)) return still_ending(holder.pid);
      continue;
    }
    if (!asking) {
      asking = true;
      asking_since = std::chrono::steady_clock::now();
    }
    // Where the holder said it listens; where this start would listen first
    // while it has not said so yet.
    const std::string where = holder.socket.value_or(channels.front());
    const Asked asked =
        ask(where, options, [&](int answer) { pause_for_answer(holder.pid, answer); });
    if (asked.answer == Answer::Presented) {
      close(fd);
      return {Claim::Kind::HandedOver, holder.pid.value_or(0), {}, {}};
    }
    // Its window is gone, or its process went while it was asked: it ends
    // in a moment, and the lock with it.
    if (asked.answer == Answer::Ending || asked.dropped) {
      if (!wait_for(holder.pid)) return still_ending(holder.pid);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (asked.not_listening && now - asking_since < std::chrono::seconds(2) &&
        (!holder.pid || process_exists(*holder.pid))) {
      pause_for_answer(holder.pid, -1);
      continue;
    }
    // It may have begun to end while it was asked, or be gone already with
    // its lock not let go yet.
    if (holder.pid && (ending(*holder.pid, options) || !process_exists(*holder.pid))) {
      if (!wait_for(holder.pid)) return still_ending(holder.pid);
      continue;
    }
    close(fd);
    // A copy that never said where it listens does not listen at all.
    if (asked.not_listening && !holder.socket)
      return {Claim::Kind::Unreachable, holder.pid.value_or(0),
              "it does not listen for later starts", asked.detail};
    return {Claim::Kind::Unreachable, holder.pid.value_or(0), asked.reason, asked.detail};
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
    if (!abstract(g_socket_path)) unlink(g_socket_path.c_str());
    close(g_listen_fd);
  }
  g_listen_fd = -1;
}

void mark_ending() noexcept { g_faulted.store(true); }

std::string waiting_text(const Wait& wait) {
  const std::string process =
      wait.holder > 0 ? " (process " + std::to_string(wait.holder) + ")" : std::string();
  switch (wait.what) {
    case Wait::For::Answer:
      return "Velnor is waiting for the copy already running on this data folder" + process +
             " to answer. Its window comes forward as soon as it does.";
    case Wait::For::Ending:
      break;
  }
  return "Velnor is waiting for the copy that is closing" + process +
         " to end. It opens as soon as that copy has ended.";
}

std::string refusal_heading(const Claim& claim) {
  switch (claim.kind) {
    case Claim::Kind::Unreachable:
      return "Velnor is already running";
    case Claim::Kind::StillEnding:
      return "Another copy of Velnor is still closing";
    default:
      return {};
  }
}

std::string refusal_text(const Claim& claim) {
  const std::string process =
      claim.holder > 0 ? " (process " + std::to_string(claim.holder) + ")" : std::string();
  const std::string detail = claim.detail.empty() ? std::string() : " (" + claim.detail + ")";
  switch (claim.kind) {
    case Claim::Kind::Unreachable:
      return "A copy of Velnor" + process +
             " runs on this data folder but could not be reached: " + claim.reason +
             ". Switch to its window, or close it before starting Velnor again." + detail;
    case Claim::Kind::StillEnding:
      return "Velnor waited for the copy that is closing" + process +
             ", but it has not ended. Start Velnor again once it has ended.";
    default:
      return {};
  }
}

const std::vector<std::string>& start_warnings() { return g_warnings; }

}  // namespace velnor::platform::single_copy
