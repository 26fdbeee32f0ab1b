#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace velnor::testing {

namespace {

constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;

std::int32_t read_le32(const std::uint8_t* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) |
                    (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(v);
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The first key of the BSON document at `doc`, if it lies within `end`.
std::string first_key(const std::uint8_t* doc, const std::uint8_t* end) {
  if (end - doc < 6) return {};
  const std::uint8_t* key = doc + 5;  // length (4) and element type (1)
  const void* nul = std::memchr(key, 0, static_cast<std::size_t>(end - key));
  if (nul == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(key));
}

// The command a client message starts: the first key of its command document.
std::string command_name(const std::vector<std::uint8_t>& message) {
  if (message.size() < 21) return {};
  const std::uint8_t* begin = message.data();
  const std::uint8_t* end = begin + message.size();
  const std::int32_t opcode = read_le32(begin + 12);
  if (opcode == kOpMsg) {
    if (begin[20] != 0) return {};  // a document sequence comes first
    return first_key(begin + 21, end);
  }
  if (opcode == kOpQuery) {
    const std::uint8_t* name = begin + 20;
    const void* nul = std::memchr(name, 0, static_cast<std::size_t>(end - name));
    if (nul == nullptr) return {};
    const std::uint8_t* doc = static_cast<const std::uint8_t*>(nul) + 1 + 8;
    if (doc >= end) return {};
    return first_key(doc, end);
  }
  return {};
}

}  // namespace

struct TcpProxy::Connection {
  int client_fd = -1;
  int server_fd = -1;
  std::mutex mutex;
  bool shut = false;

  void shutdown() {
    std::lock_guard lock(mutex);
    if (shut) return;
    shut = true;
    ::shutdown(client_fd, SHUT_RDWR);
    ::shutdown(server_fd, SHUT_RDWR);
  }
  ~Connection() {
    ::close(client_fd);
    ::close(server_fd);
  }
};

TcpProxy::TcpProxy(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("proxy: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy: bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  cut();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string TcpProxy::uri(const std::string& query) const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) + "/" + query;
}

void TcpProxy::stall_command(std::string name) {
  std::lock_guard lock(mutex_);
  stall_name_ = std::move(name);
}

void TcpProxy::stall_all() {
  std::lock_guard lock(mutex_);
  stall_everything_ = true;
}

void TcpProxy::release() {
  std::lock_guard lock(mutex_);
  stall_name_.clear();
  stall_everything_ = false;
  ++release_epoch_;
  changed_.notify_all();
}

void TcpProxy::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

void TcpProxy::cut() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    ++cut_epoch_;
    for (auto& weak : connections_) {
      if (auto strong = weak.lock()) open.push_back(std::move(strong));
    }
    connections_.clear();
    changed_.notify_all();
  }
  for (auto& connection : open) connection->shutdown();
}

void TcpProxy::refuse(bool on) { refusing_ = on; }

std::size_t TcpProxy::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool TcpProxy::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

std::vector<std::string> TcpProxy::forwarded() const {
  std::lock_guard lock(mutex_);
  return forwarded_;
}

void TcpProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (refusing_) {
      ::close(client);
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto connection = std::make_shared<Connection>();
    connection->client_fd = client;
    connection->server_fd = server;
    std::lock_guard lock(mutex_);
    connections_.push_back(connection);
    threads_.emplace_back([this, connection] { upstream(connection); });
    threads_.emplace_back([this, connection] { downstream(connection); });
  }
}

void TcpProxy::upstream(std::shared_ptr<Connection> connection) {
  std::vector<std::uint8_t> message;
  for (;;) {
    message.assign(4, 0);
    if (!read_exact(connection->client_fd, message.data(), 4)) break;
    const std::int32_t length = read_le32(message.data());
    if (length < 16 || length > 64 * 1024 * 1024) break;
    message.resize(static_cast<std::size_t>(length));
    if (!read_exact(connection->client_fd, message.data() + 4, message.size() - 4)) break;
    const std::string name = command_name(message);
    std::chrono::milliseconds delay{0};
    {
      std::unique_lock lock(mutex_);
      const bool hold = stall_everything_ || (!stall_name_.empty() && name == stall_name_);
      if (hold) {
        const std::uint64_t release = release_epoch_;
        const std::uint64_t cut = cut_epoch_;
        ++held_;
        changed_.notify_all();
        changed_.wait(lock,
                      [&] { return release_epoch_ != release || cut_epoch_ != cut || stopping_; });
        --held_;
        changed_.notify_all();
        if (cut_epoch_ != cut || stopping_) break;
      }
      delay = delay_;
      forwarded_.push_back(name);
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!write_all(connection->server_fd, message.data(), message.size())) break;
  }
  connection->shutdown();
}

void TcpProxy::downstream(std::shared_ptr<Connection> connection) {
  std::uint8_t buffer[16384];
  for (;;) {
    ssize_t n = ::recv(connection->server_fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (!write_all(connection->client_fd, buffer, static_cast<std::size_t>(n))) break;
  }
  connection->shutdown();
}

}  // namespace velnor::testing
