// A loopback TCP proxy for tests: forwards 127.0.0.1:port() to a target port
// and, on request, delays messages, holds back the MongoDB commands of a
// given name (and everything after them on that connection), holds back the
// server's reply to a forwarded command, answers a command itself with a
// fixture reply, rewrites the replies of a command, or cuts every connection,
// so that time limits, races and server answers the test server cannot give
// can be tested through the real driver.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/driver.hpp"

namespace velnor::testing {

class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "mongodb://127.0.0.1:<port>/" followed by `query` (e.g. "?directConnection=true").
  std::string uri(const std::string& query = "") const;

  // Holds each client message that starts the command `name`, and every
  // later message of its connection, until release() or cut().
  void stall_command(std::string name);
  // Holds every client message from now on.
  void stall_all();
  // Forwards what is held and stops holding.
  void release();
  // Waits before forwarding each client message.
  void set_delay(std::chrono::milliseconds delay);
  // Closes every open connection; what was held is dropped.
  void cut();
  // While set, new connections are closed as soon as they are accepted.
  void refuse(bool on);

  // Answers every client message that starts the command `name` itself with
  // `reply` (Extended JSON of the reply document, shaped as the real server
  // shapes it), in the wire format the driver asked in; nothing is
  // forwarded. Until clear_answers().
  void answer_command(std::string name, const std::string& reply);
  // The same with the reply document itself.
  void answer_command(std::string name, const driver::Document& reply);
  void clear_answers();
  // Names of the commands answered by the proxy so far, in order.
  std::vector<std::string> answered() const;

  // Holds the server's reply to each forwarded command `name`, and every
  // later reply of its connection, until release() or cut().
  void hold_reply(std::string name);
  std::size_t held_replies() const;
  bool wait_for_held_replies(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // Passes the server's reply to each forwarded command named in `names`
  // through `edit`, which gives the reply the client gets. Until
  // clear_rewrites().
  using ReplyEdit = std::function<driver::Document(const driver::Document& reply)>;
  void rewrite_replies(std::vector<std::string> names, ReplyEdit edit);
  void clear_rewrites();

  // Client messages held right now.
  std::size_t held() const;
  // Waits until at least `count` messages are held; false on time-out.
  bool wait_for_held(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // Names of the commands forwarded so far, in order.
  std::vector<std::string> forwarded() const;
  // Every client message read so far, forwarded, answered or held: the
  // command it starts ("" for none) and its size in bytes, in order.
  struct Message {
    std::string name;
    std::size_t bytes;
  };
  std::vector<Message> received() const;

 private:
  struct Connection;
  void accept_loop();
  void upstream(std::shared_ptr<Connection> connection);
  void downstream(std::shared_ptr<Connection> connection);
  // Waits while the hold is on; false when the connection was cut.
  bool wait_release(std::unique_lock<std::mutex>& lock, std::size_t& counter);

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string stall_name_;
  bool stall_everything_ = false;
  std::uint64_t release_epoch_ = 0;
  std::uint64_t cut_epoch_ = 0;
  std::size_t held_ = 0;
  std::chrono::milliseconds delay_{0};
  std::vector<std::string> forwarded_;
  std::vector<Message> received_;
  std::map<std::string, std::vector<std::uint8_t>> answers_;
  std::vector<std::string> answered_;
  std::string hold_reply_name_;
  std::size_t held_replies_ = 0;
  std::map<std::string, std::shared_ptr<const ReplyEdit>> rewrites_;
  std::int32_t next_reply_id_ = 1 << 24;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace velnor::testing
