// driver: small owning wrappers over libmongoc and libbson for every database
// module: one client pool per live connection, bounded pops, command runs with
// the driver's error kinds kept apart, and owned BSON documents. The driver is
// initialised once with a silent log handler, so no connection string can
// reach any log.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "deleters.hpp"
#include "result.hpp"

namespace velnor::driver {

// mongoc_init once and the silent log handler; safe to call from anywhere.
void init();

// An owned BSON document.
class Document {
 public:
  Document() { bson_init(&doc_); }
  // Takes a copy of `doc`.
  explicit Document(const bson_t& doc) { bson_copy_to(&doc, &doc_); }
  // Parses canonical or relaxed Extended JSON; fails with libbson's message.
  static Result<Document> from_json(std::string_view json);
  Document(const Document& other) { bson_copy_to(&other.doc_, &doc_); }
  Document& operator=(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  ~Document() { bson_destroy(&doc_); }

  const bson_t& get() const { return doc_; }
  bson_t* mut() { return &doc_; }
  // The document as relaxed Extended JSON (for tests and diagnostics).
  std::string json() const;

 private:
  bson_t doc_;
};

// How a driver call failed. `code` is the server's error code when `kind` is
// Server, the driver's own code otherwise.
struct Error {
  enum class Kind {
    Server,           // a command error reported by the server
    WriteConcern,     // a write-concern error reported by the server
    Network,          // stream errors, closed or timed-out sockets
    ServerSelection,  // no suitable server within the selection time-out
    Other,            // authentication, protocol, decoding, client errors
  };
  Kind kind = Kind::Other;
  std::uint32_t code = 0;
  std::string message;
  // The server's reply, when there was one.
  std::optional<Document> reply;
  // The driver's error domain (MONGOC_ERROR_*), which tells the driver's own
  // refusals apart.
  std::uint32_t domain = 0;

  static Error from(const bson_error_t& error, const bson_t* reply = nullptr);
  bool server_code(std::uint32_t c) const { return kind == Kind::Server && code == c; }
  // The login was turned down: the driver's authentication, SASL and SCRAM errors.
  static bool authentication(std::uint32_t domain, std::uint32_t code) {
    return (domain == MONGOC_ERROR_CLIENT && code == MONGOC_ERROR_CLIENT_AUTHENTICATE) ||
           domain == MONGOC_ERROR_SASL || domain == MONGOC_ERROR_SCRAM;
  }
  bool authentication() const { return authentication(domain, code) || server_code(18); }
};

// Receives a copy of every command the pool's clients start, as the driver
// sends it.
using CommandObserver =
    std::function<void(std::string_view database, std::string_view name, const Document& command)>;

class Client;
class PooledClient;

// A popped client as its owners hold it: pushed back on a driver thread
// wherever the last owner lets go.
using PooledClientPtr = std::unique_ptr<PooledClient, runtime::OnDriverThread<PooledClient>>;

// A client popped from a pool; pushed back when destroyed (on a driver
// thread: pushing may close the client, which talks to the server). Keeps its
// pool alive. Use it from one thread at a time.
class PooledClient {
 public:
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient();

  mongoc_client_t* get() const { return client_; }

  // Runs `command` on `database` as a plain command (the raw form the server
  // sees) with the given read preference, or the primary when none is given.
  Result<Document, Error> command(const char* database, const bson_t& command,
                                  const mongoc_read_prefs_t* read_prefs = nullptr) const;
  // Runs a reading command with the client's default read preference unless
  // one is given.
  Result<Document, Error> read_command(const char* database, const bson_t& command,
                                       const mongoc_read_prefs_t* read_prefs = nullptr) const;

 private:
  friend class Client;
  PooledClient(std::shared_ptr<const Client> owner, mongoc_client_t* client);

  std::shared_ptr<const Client> owner_;
  mongoc_client_t* client_;
};

// A cursor as its owners hold it: destroyed (which sends killCursors) on a
// driver thread wherever the last owner lets go.
struct CursorDelete {
  void operator()(mongoc_cursor_t* cursor) const;
};
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDelete>;
// Takes ownership of a cursor the driver returned.
CursorPtr own_cursor(mongoc_cursor_t* cursor);

// Driver objects alive now (for tests: none may leak).
struct LiveObjects {
  std::int64_t pooled_clients = 0;
  std::int64_t cursors = 0;
  bool operator==(const LiveObjects&) const = default;
};
LiveObjects live_objects();

// Socket time-outs of a connection's two pools: the short one lies above
// every ordinary operation limit, the long one above the longest (an index
// build's 660 s). A socketTimeoutMS in the user's string wins over both.
inline constexpr std::chrono::milliseconds kShortSocketTimeout{30000};
inline constexpr std::chrono::milliseconds kLongSocketTimeout{700000};

// One connection's driver client: a thread-safe pool of clients over one
// topology, with a sibling pool for long operations. Shared by reference; a
// pool is destroyed on a driver thread once the last holder lets go, since
// destruction talks to the servers.
class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds server_selection_timeout{5000};
    std::chrono::milliseconds socket_timeout = kShortSocketTimeout;
    std::chrono::milliseconds long_socket_timeout = kLongSocketTimeout;
    bool retry_writes = false;
    CommandObserver observer;  // tests only
  };

  // Parses the connection string (with its DNS lookups for mongodb+srv),
  // applies `options` over it and builds the pool. Blocking.
  static Result<std::shared_ptr<Client>> create(const std::string& uri, Options options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Pops a client, waiting at most `wait` while all clients are in use.
  Result<PooledClientPtr, Error> pop(
      std::chrono::milliseconds wait = std::chrono::seconds(10)) const;

  mongoc_client_pool_t* raw() const { return pool_; }

  // The client for operations whose limit lies above the short socket
  // time-out (the same one when the user's string sets the time-out).
  std::shared_ptr<const Client> long_lived() const;
  // The client for an operation allowed `limit`: long_lived() when the limit
  // lies above this one's socket time-out, so that its socket is not cut
  // before its own limit.
  std::shared_ptr<const Client> for_limit(std::chrono::steady_clock::duration limit) const;

 private:
  friend class PooledClient;
  struct Monitor;
  Client(mongoc_client_pool_t* pool, std::unique_ptr<Monitor> monitor,
         std::chrono::milliseconds socket_timeout);
  static void destroy(Client* client);
  static Result<std::shared_ptr<Client>> pool_for(const mongoc_uri_t* uri,
                                                  std::chrono::milliseconds socket_timeout,
                                                  const CommandObserver& observer);

  mongoc_client_pool_t* pool_;
  std::unique_ptr<Monitor> monitor_;
  std::chrono::milliseconds socket_timeout_;
  std::shared_ptr<const Client> long_;
};

using ClientHandle = std::shared_ptr<const Client>;

// Read preference helpers.
struct ReadPrefs {
  explicit ReadPrefs(mongoc_read_mode_t mode) : prefs_(mongoc_read_prefs_new(mode)) {}
  ReadPrefs(const ReadPrefs&) = delete;
  ReadPrefs& operator=(const ReadPrefs&) = delete;
  ~ReadPrefs() { mongoc_read_prefs_destroy(prefs_); }
  const mongoc_read_prefs_t* get() const { return prefs_; }

 private:
  mongoc_read_prefs_t* prefs_;
};

}  // namespace velnor::driver
