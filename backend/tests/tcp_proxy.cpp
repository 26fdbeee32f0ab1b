/*
 * Relays MongoDB wire messages between a client and a server on the loopback address, letting a
 * test stall, answer, delay, rewrite or cut them on the way. An acceptor thread pairs each client
 * it does not refuse with a fresh server connection and starts two relay threads, upstream for
 * requests and downstream for replies. Both cut the byte stream into whole messages, look up the
 * command name and consult settings that the test changes under mutex_. A held thread sleeps on
 * changed_ until a release, a cut or destruction wakes it. Connection ties the two relays together
 * and remembers request ids, so a reply can be matched to its command.
 */
#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace velnor::testing {

namespace {

constexpr std::int32_t kOpReply = 1;
constexpr std::int32_t kOpQuery = 2004;
constexpr std::int32_t kOpMsg = 2013;
constexpr std::uint32_t kChecksumPresent = 1u << 0;
constexpr std::uint32_t kMoreToCome = 1u << 1;
// Four little-endian int32 fields: total length at 0, request id at 4, the id being answered at 8
// and opcode at 12.
constexpr std::size_t kHeader = 16;

// Building the value from single bytes makes it independent of host byte order and alignment: D4
// 07 00 00 gives 0x07D4, which is 2004.
std::int32_t read_le32(const std::uint8_t* p) {
  std::uint32_t v = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                    (static_cast<std::uint32_t>(p[2]) << 16) |
                    (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(v);
}

void write_le32(std::uint8_t* p, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The reply `document` to `request`: an OP_REPLY to a legacy query (the
// driver's first hello on a connection), an OP_MSG otherwise.
std::vector<std::uint8_t> reply_message(const std::vector<std::uint8_t>& request,
                                        const std::vector<std::uint8_t>& document,
                                        std::int32_t reply_id) {
  const bool legacy = read_le32(request.data() + 12) == kOpQuery;
  // A legacy reply has 20 bytes between header and document, an OP_MSG has 4 flag bytes and a
  // section kind byte, left 0 for a single document. An empty 5-byte document thus makes an OP_MSG
  // of 16 + 5 + 5 = 26 bytes.
  std::vector<std::uint8_t> out(kHeader + (legacy ? 20 : 5), 0);
  write_le32(out.data() + 4, reply_id);
  // The client pairs replies with requests by id, so the request's own id goes into the
  // answered-id field.
  write_le32(out.data() + 8, read_le32(request.data() + 4));
  write_le32(out.data() + 12, legacy ? kOpReply : kOpMsg);
  if (legacy) write_le32(out.data() + kHeader + 16, 1);  // numberReturned
  out.insert(out.end(), document.begin(), document.end());
  write_le32(out.data(), static_cast<std::int32_t>(out.size()));
  return out;
}

// Where the reply document of a server message starts, or 0.
std::size_t reply_document_offset(const std::vector<std::uint8_t>& message) {
  const std::int32_t opcode = read_le32(message.data() + 12);
  // The extra 5 is the smallest possible BSON document, a 4-byte length and a terminator.
  // Documents therefore start at 36 in an OP_REPLY and at 21 in an OP_MSG. The offset 0 can mean
  // "none" because the header is always there.
  if (opcode == kOpReply && message.size() >= kHeader + 20 + 5) return kHeader + 20;
  if (opcode == kOpMsg && message.size() >= kHeader + 5 + 5 && message[kHeader + 4] == 0) {
    return kHeader + 5;
  }
  return 0;
}

// The server message with its reply document replaced by `document`; an
// OP_MSG loses its checksum, which would no longer match.
std::vector<std::uint8_t> with_document(const std::vector<std::uint8_t>& message,
                                        std::size_t offset, const bson_t& document) {
  std::vector<std::uint8_t> out(message.begin(), message.begin() + static_cast<long>(offset));
  if (read_le32(out.data() + 12) == kOpMsg) {
    const auto flags = static_cast<std::uint32_t>(read_le32(out.data() + kHeader));
    write_le32(out.data() + kHeader, static_cast<std::int32_t>(flags & ~kChecksumPresent));
  }
  const std::uint8_t* data = bson_get_data(&document);
  out.insert(out.end(), data, data + document.len);
  if (read_le32(out.data() + 12) == kOpReply) {
    // Any further documents of a legacy reply follow unchanged.
    const std::size_t old_end =
        offset + static_cast<std::size_t>(read_le32(message.data() + offset));
    out.insert(out.end(), message.begin() + static_cast<long>(old_end), message.end());
  }
  // The new document may differ in size, so the total length is written last, once everything has
  // been appended.
  write_le32(out.data(), static_cast<std::int32_t>(out.size()));
  return out;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    // Zero means the peer closed, a negative value an error or an expired receive timeout; all end
    // the read, even with part of the bytes already in.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would by
    // default kill the test process.
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_message(int fd, std::vector<std::uint8_t>& message) {
  message.assign(4, 0);
  if (!read_exact(fd, message.data(), 4)) return false;
  const std::int32_t length = read_le32(message.data());
  // The length counts its own four bytes and the rest of the header, so less than 16 is malformed.
  // The upper bound keeps a corrupt length from causing a huge allocation. Either way the caller
  // treats the connection as finished.
  if (length < static_cast<std::int32_t>(kHeader) || length > 64 * 1024 * 1024) return false;
  message.resize(static_cast<std::size_t>(length));
  return read_exact(fd, message.data() + 4, message.size() - 4);
}

// The first key of the BSON document at `doc`, if it lies within `end`.
std::string first_key(const std::uint8_t* doc, const std::uint8_t* end) {
  // Length, type and at least one key byte must fit. The search for the terminating zero is
  // bounded by `end`, so the string built below cannot run past the message.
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
    // In a legacy query the zero-terminated collection name follows the header and 4 flag bytes.
    // After its terminator come two int32 fields, the 8 bytes skipped below, and then the command
    // document.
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

// Both relay threads own the connection through shared pointers, and the descriptors are closed
// only when the last owner lets go. A thread still using a descriptor therefore cannot find its
// number reused for another socket.
struct TcpProxy::Connection {
  int client_fd = -1;
  int server_fd = -1;
  std::mutex mutex;
  bool shut = false;
  // Forwarded requests by id, so that a reply can be told by its command.
  std::map<std::int32_t, std::string> requests;
  // Replies from the server and answers of the proxy never interleave.
  std::mutex client_write;

  bool send_to_client(const std::vector<std::uint8_t>& message) {
    std::lock_guard lock(client_write);
    return write_all(client_fd, message.data(), message.size());
  }
  void remember(std::int32_t request_id, std::string name) {
    std::lock_guard lock(mutex);
    requests[request_id] = std::move(name);
  }
  std::string request_of(const std::vector<std::uint8_t>& reply) {
    std::lock_guard lock(mutex);
    const auto found = requests.find(read_le32(reply.data() + 8));
    if (found == requests.end()) return {};
    std::string name = found->second;
    const bool more = read_le32(reply.data() + 12) == kOpMsg && reply.size() >= kHeader + 4 &&
                      (static_cast<std::uint32_t>(read_le32(reply.data() + kHeader)) & kMoreToCome);
    // While the server announces more replies the entry stays, so a later reply to the same id
    // still finds its command; otherwise it is dropped to keep the map from growing.
    if (!more) requests.erase(found);
    return name;
  }

  // Shutting down both sockets wakes a relay blocked in recv or send, so when one direction ends
  // the other ends too. The flag makes repeated calls from either relay or from cut() harmless.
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
  // Port 0 lets the kernel pick a free port, which getsockname reads back for uri().
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy: bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since the loop uses the listening socket and a throw before this point leaves no
  // thread running.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpProxy::~TcpProxy() {
  // The acceptor stops first: a client reconnecting right after the cut
  // would otherwise get a connection that nothing ever closes.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // Wakes relays that are held or blocked on a socket; without it the joins below could wait
  // forever.
  cut();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out so that joining happens without mutex_, which the relays still
    // need in order to finish.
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

void TcpProxy::answer_command(std::string name, const std::string& reply) {
  bson_error_t error;
  bson_t* document = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(reply.data()),
                                        static_cast<ssize_t>(reply.size()), &error);
  if (document == nullptr)
    throw std::runtime_error(std::string("proxy: fixture: ") + error.message);
  answer_command(std::move(name), driver::Document(*document));
  bson_destroy(document);
}

void TcpProxy::answer_command(std::string name, const driver::Document& reply) {
  const std::uint8_t* data = bson_get_data(&reply.get());
  std::vector<std::uint8_t> bytes(data, data + reply.get().len);
  std::lock_guard lock(mutex_);
  answers_[std::move(name)] = std::move(bytes);
}

void TcpProxy::clear_answers() {
  std::lock_guard lock(mutex_);
  answers_.clear();
}

std::vector<std::string> TcpProxy::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

void TcpProxy::hold_reply(std::string name) {
  std::lock_guard lock(mutex_);
  hold_reply_name_ = std::move(name);
}

std::size_t TcpProxy::held_replies() const {
  std::lock_guard lock(mutex_);
  return held_replies_;
}

bool TcpProxy::wait_for_held_replies(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_replies_ >= count; });
}

void TcpProxy::rewrite_replies(std::vector<std::string> names, ReplyEdit edit) {
  // One edit is shared by all the names. Downstream copies the pointer under the lock and runs the
  // edit without it, so clear_rewrites() during an edit does not destroy it.
  auto shared = std::make_shared<const ReplyEdit>(std::move(edit));
  std::lock_guard lock(mutex_);
  for (auto& name : names) rewrites_[std::move(name)] = shared;
}

void TcpProxy::clear_rewrites() {
  std::lock_guard lock(mutex_);
  rewrites_.clear();
}

// Called with mutex_ held; `counter` is held_ or held_replies_. It returns true if the message may
// go on and false if its connection is to end, a cut winning over a release.
bool TcpProxy::wait_release(std::unique_lock<std::mutex>& lock, std::size_t& counter) {
  // Waiting for the epoch to change, not for the setting to clear, means a new hold set right
  // after a release cannot recapture this message. If the epoch was 4 on entry, release() makes it
  // 5 and the wait ends whatever is set next.
  const std::uint64_t release = release_epoch_;
  const std::uint64_t cut = cut_epoch_;
  ++counter;
  changed_.notify_all();
  changed_.wait(lock, [&] { return release_epoch_ != release || cut_epoch_ != cut || stopping_; });
  // A release or a cut has already counted what it let go, at once: a test
  // that holds again right after must not see this message as held while its
  // thread has yet to wake.
  if (release_epoch_ == release && cut_epoch_ == cut) --counter;
  changed_.notify_all();
  return cut_epoch_ == cut && !stopping_;
}

// Lifts the stalls and holds and frees what is waiting; answers, rewrites and the delay stay in
// force.
void TcpProxy::release() {
  std::lock_guard lock(mutex_);
  stall_name_.clear();
  hold_reply_name_.clear();
  stall_everything_ = false;
  ++release_epoch_;
  held_ = 0;
  held_replies_ = 0;
  changed_.notify_all();
}

void TcpProxy::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

// Ends the connections open now, but keeps the settings and goes on accepting, so a stalled
// command is held again on a new connection. Strong references are gathered under the lock, and
// the sockets are shut down after it is released.
void TcpProxy::cut() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    ++cut_epoch_;
    held_ = 0;
    held_replies_ = 0;
    for (auto& weak : connections_) {
      if (auto strong = weak.lock()) open.push_back(std::move(strong));
    }
    connections_.clear();
    changed_.notify_all();
  }
  for (auto& connection : open) connection->shutdown();
}

// Applies to connections accepted from now on; those already relayed carry on until they end or
// are cut.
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

std::vector<TcpProxy::Message> TcpProxy::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void TcpProxy::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stopping_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (refusing_) {
      // Read what the client sends for a moment, then close: a message that
      // reaches a refused connection is seen, as on a server that closes it.
      timeval wait{0, 300'000};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, client] {
        std::vector<std::uint8_t> message;
        // The 300 ms timeout applies to each recv, so a client that keeps sending keeps this loop
        // going. Its messages count as received, not as forwarded or answered.
        while (read_message(client, message)) {
          std::lock_guard lock(mutex_);
          received_.push_back({command_name(message), message.size()});
        }
        ::close(client);
      });
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(target_port_);
    // If the server cannot be reached the client is simply closed, and the loop goes on to the
    // next one.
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
    if (!read_message(connection->client_fd, message)) break;
    const std::string name = command_name(message);
    std::chrono::milliseconds delay{0};
    std::vector<std::uint8_t> answer;
    {
      std::unique_lock lock(mutex_);
      received_.push_back({name, message.size()});
      // A prepared answer takes precedence over a stall, and such a message never reaches the
      // server. Messages without a readable name match no answer, though stall_all() still holds
      // them.
      const auto fixture = name.empty() ? answers_.end() : answers_.find(name);
      if (fixture != answers_.end()) {
        answer = reply_message(message, fixture->second, next_reply_id_++);
        answered_.push_back(name);
      } else {
        const bool hold = stall_everything_ || (!stall_name_.empty() && name == stall_name_);
        if (hold && !wait_release(lock, held_)) break;
        // Read after the hold, so a delay set while the message was waiting applies to it.
        delay = delay_;
        // Recorded before the delay and the write, so an entry here does not yet mean the server
        // has the message.
        forwarded_.push_back(name);
      }
    }
    if (!answer.empty()) {
      if (!connection->send_to_client(answer)) break;
      continue;
    }
    // Must come before the write: the reply could otherwise reach downstream before its id is
    // known, and would escape holding and rewriting.
    connection->remember(read_le32(message.data() + 4), name);
    // Sleeping without mutex_ slows only this connection's requests, which stay in order.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (!write_all(connection->server_fd, message.data(), message.size())) break;
  }
  connection->shutdown();
}

void TcpProxy::downstream(std::shared_ptr<Connection> connection) {
  std::vector<std::uint8_t> message;
  for (;;) {
    if (!read_message(connection->server_fd, message)) break;
    const std::string name = connection->request_of(message);
    std::shared_ptr<const ReplyEdit> edit;
    {
      std::unique_lock lock(mutex_);
      // Later replies on this connection queue up behind a held one. Rewrites are looked up
      // afterwards, so one installed during the hold still applies.
      if (!name.empty() && name == hold_reply_name_ && !wait_release(lock, held_replies_)) break;
      const auto found = rewrites_.find(name);
      if (!name.empty() && found != rewrites_.end()) edit = found->second;
    }
    if (edit) {
      const std::size_t offset = reply_document_offset(message);
      bson_t reply;
      // A reply whose document cannot be located or opened is passed on unchanged.
      if (offset != 0 &&
          bson_init_static(&reply, message.data() + offset,
                           static_cast<std::size_t>(read_le32(message.data() + offset)))) {
        const driver::Document out = (*edit)(driver::Document(reply));
        message = with_document(message, offset, out.get());
      }
    }
    if (!connection->send_to_client(message)) break;
  }
  connection->shutdown();
}

}  // namespace velnor::testing
