/*
 * Wraps the MongoDB C driver in owning C++ types. Creating a Client parses the connection string,
 * applies the time-outs and builds one client pool, plus a second with a longer socket time-out
 * unless the string sets its own. Work pops a client from a pool, runs commands or cursors on it,
 * and gives it back when the wrapper is destroyed. Each popped client holds a reference to its
 * Client, so a pool is torn down only after its clients have returned. Pool and cursor destruction
 * is sent to driver threads, and two counters track what is still live.
 */
#include "db/driver.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "runtime.hpp"

namespace velnor::driver {

namespace {

// The driver's log lines can carry host names and connection strings; the
// program keeps no log of its own, so they are dropped.
void silent_log(mongoc_log_level_t, const char*, const char*, void*) {}

// Atomic because clients and cursors may be created and destroyed on different threads. Every
// increment needs its matching decrement in PooledClient's destructor or CursorDelete.
std::atomic<std::int64_t> g_pooled_clients{0};
std::atomic<std::int64_t> g_cursors{0};

}  // namespace

// Safe to call repeatedly and from several threads at once; Client::create calls it before its
// first driver call, as the driver requires.
void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(silent_log, nullptr);
    mongoc_log_trace_disable();
  });
}

Result<Document> Document::from_json(std::string_view json) {
  Document doc;
  bson_error_t error;
  // The parser initialises the target itself, so the old contents go first. On failure the target
  // holds nothing usable, and the bson_init below makes it a valid empty document again for the
  // destructor.
  bson_destroy(&doc.doc_);
  if (!bson_init_from_json(&doc.doc_, json.data(), static_cast<ssize_t>(json.size()), &error)) {
    bson_init(&doc.doc_);
    return fail(error.message);
  }
  return doc;
}

Document& Document::operator=(const Document& other) {
  if (this != &other) {
    // bson_copy_to initialises its destination without freeing it, so the old buffer must be
    // released first. The self-assignment test keeps that from destroying the source.
    bson_destroy(&doc_);
    bson_copy_to(&other.doc_, &doc_);
  }
  return *this;
}

Document::Document(Document&& other) noexcept {
  // bson_t may hold an inline buffer: steal a copy and empty the source.
  bson_steal(&doc_, &other.doc_);
  // Leaves the source a valid empty document, which can still be destroyed or assigned to.
  bson_init(&other.doc_);
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    bson_destroy(&doc_);
    bson_steal(&doc_, &other.doc_);
    bson_init(&other.doc_);
  }
  return *this;
}

// Gives an empty string when the driver cannot convert the document. The text is allocated by
// libbson and must be freed with bson_free, which accepts null.
std::string Document::json() const {
  size_t length = 0;
  char* text = bson_as_relaxed_extended_json(&doc_, &length);
  std::string out = text != nullptr ? std::string(text, length) : std::string();
  bson_free(text);
  return out;
}

// Sorts by the driver's error domain. The server domain is reported for server errors because
// pool_for selects error API version 2. An empty reply is left out, so a set reply has at least
// one field.
Error Error::from(const bson_error_t& error, const bson_t* reply) {
  Error out;
  out.domain = error.domain;
  out.code = error.code;
  out.message = error.message;
  switch (error.domain) {
    case MONGOC_ERROR_SERVER:
      out.kind = Kind::Server;
      break;
    case MONGOC_ERROR_WRITE_CONCERN:
      out.kind = Kind::WriteConcern;
      break;
    case MONGOC_ERROR_STREAM:
      out.kind = Kind::Network;
      break;
    case MONGOC_ERROR_SERVER_SELECTION:
      out.kind = Kind::ServerSelection;
      break;
    default:
      out.kind = Kind::Other;
      break;
  }
  if (reply != nullptr && !bson_empty(reply)) out.reply.emplace(*reply);
  return out;
}

// Carries the observer through the driver's C callback as its context pointer. The pool keeps that
// raw pointer, so this object must stay at one address and outlive the pool.
struct Client::Monitor {
  CommandObserver observer;

  static void started(const mongoc_apm_command_started_t* event) {
    auto* self = static_cast<Monitor*>(mongoc_apm_command_started_get_context(event));
    if (self != nullptr && self->observer) {
      self->observer(mongoc_apm_command_started_get_database_name(event),
                     mongoc_apm_command_started_get_command_name(event),
                     Document(*mongoc_apm_command_started_get_command(event)));
    }
  }
};

Client::Client(mongoc_client_pool_t* pool, std::unique_ptr<Monitor> monitor,
               std::chrono::milliseconds socket_timeout)
    : pool_(pool), monitor_(std::move(monitor)), socket_timeout_(socket_timeout) {}

void Client::destroy(Client* client) {
  // Destroying a pool ends its server sessions over the network: never on the
  // GTK thread or under a lock, so always on a driver thread.
  runtime::disposal_pool().post([client] {
    // The pool goes first because it still points at the monitor that the delete frees. The delete
    // also drops the reference to the long-lived Client, whose own pool is then disposed of by
    // another posted job once nobody else holds it.
    mongoc_client_pool_destroy(client->pool_);
    delete client;
  });
}

Result<std::shared_ptr<Client>> Client::pool_for(const mongoc_uri_t* base,
                                                 std::chrono::milliseconds socket_timeout,
                                                 const CommandObserver& observer) {
  // Works on a copy so the time-out set here never reaches the caller's URI: create later tests
  // that URI to see whether the user gave a socket time-out.
  mongoc_uri_t* uri = mongoc_uri_copy(base);
  if (!mongoc_uri_has_option(uri, MONGOC_URI_SOCKETTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS,
                                   static_cast<int32_t>(socket_timeout.count()));
  } else {
    // The user's value replaces the argument, so for_limit compares against the time-out really in
    // force.
    socket_timeout = std::chrono::milliseconds(
        mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 0));
  }
  bson_error_t error;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (pool == nullptr) return fail(error.message);
  // Must be set before the first client is popped, as must the command callbacks below.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  std::unique_ptr<Monitor> monitor;
  if (observer) {
    monitor = std::make_unique<Monitor>();
    monitor->observer = observer;
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_started_cb(callbacks, &Monitor::started);
    mongoc_client_pool_set_apm_callbacks(pool, callbacks, monitor.get());
    // The driver keeps its own copy of the callback table, so only the monitor has to live on.
    mongoc_apm_callbacks_destroy(callbacks);
  }
  // The custom deleter sends teardown to a driver thread wherever the last reference is dropped.
  return std::shared_ptr<Client>(new Client(pool, std::move(monitor), socket_timeout),
                                 &Client::destroy);
}

Result<std::shared_ptr<Client>> Client::create(const std::string& uri_text, Options options) {
  init();
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(uri_text.c_str(), &error);
  if (uri == nullptr) return fail(error.message);
  // These three settings overwrite whatever the connection string says; the socket time-out is the
  // one that the string can decide.
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS,
                                 static_cast<int32_t>(options.connect_timeout.count()));
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS,
                                 static_cast<int32_t>(options.server_selection_timeout.count()));
  mongoc_uri_set_option_as_bool(uri, MONGOC_URI_RETRYWRITES, options.retry_writes);
  auto client = pool_for(uri, options.socket_timeout, options.observer);
  // The user's own socket time-out holds for every operation: no second pool.
  if (client && !mongoc_uri_has_option(uri, MONGOC_URI_SOCKETTIMEOUTMS)) {
    auto long_lived = pool_for(uri, options.long_socket_timeout, options.observer);
    if (!long_lived) {
      // The URI is released by hand on every path after its creation, including this early return.
      mongoc_uri_destroy(uri);
      return long_lived.take_error();
    }
    (*client)->long_ = std::move(*long_lived);
  }
  mongoc_uri_destroy(uri);
  return client;
}

// Falls back to this Client when there is no second one: either the user fixed the socket
// time-out, or this already is the long-lived one.
std::shared_ptr<const Client> Client::long_lived() const {
  if (long_) return long_;
  return shared_from_this();
}

// The comparison is strict: with a 10-second socket time-out, a 10-second limit stays on this pool
// and an 11-second one moves to the long-lived pool.
std::shared_ptr<const Client> Client::for_limit(std::chrono::steady_clock::duration limit) const {
  return limit > socket_timeout_ ? long_lived() : shared_from_this();
}

// Tries at least once, even with a wait of zero, then polls every 2 ms until the deadline. It
// blocks its thread meanwhile. The reference passed to PooledClient keeps the pool alive while the
// client is out.
Result<PooledClientPtr, Error> Client::pop(std::chrono::milliseconds wait) const {
  // mongoc_client_pool_pop waits without limit while the pool is exhausted.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (mongoc_client_t* client = mongoc_client_pool_try_pop(pool_)) {
      return PooledClientPtr(new PooledClient(shared_from_this(), client));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Error error;
      error.kind = Error::Kind::Other;
      // Nothing was sent: told apart from the driver's own errors by the
      // pool's domain, which the driver uses only for its set-up calls.
      error.domain = MONGOC_ERROR_POOL;
      error.message = "no free client in the connection's pool";
      return error;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

PooledClient::PooledClient(std::shared_ptr<const Client> owner, mongoc_client_t* client)
    : owner_(std::move(owner)), client_(client) {
  ++g_pooled_clients;
}

PooledClient::~PooledClient() {
  runtime::expect_driver_thread("a popped client");
  // Runs while owner_ still holds its reference, since members are released after the body. That
  // reference may be the last one, so the push cannot come later.
  mongoc_client_pool_push(owner_->pool_, client_);
  --g_pooled_clients;
}

// Off a driver thread the job calls this same operator again, which then takes the direct path.
// The counter therefore drops once, at the real destruction.
void CursorDelete::operator()(mongoc_cursor_t* cursor) const {
  if (!runtime::on_driver_thread()) {
    // Moved to a driver thread, as every cursor's owner must.
    runtime::disposal_pool().post([cursor] { CursorDelete{}(cursor); });
    return;
  }
  mongoc_cursor_destroy(cursor);
  --g_cursors;
}

CursorPtr own_cursor(mongoc_cursor_t* cursor) {
  // A null cursor is not counted, because unique_ptr never calls its deleter for null and the
  // count would not come down again.
  if (cursor != nullptr) ++g_cursors;
  return CursorPtr(cursor);
}

// The two counters are read one after the other, so under concurrent work the pair is not a single
// snapshot.
LiveObjects live_objects() { return {g_pooled_clients.load(), g_cursors.load()}; }

Result<Document, Error> PooledClient::command(const char* database, const bson_t& command,
                                              const mongoc_read_prefs_t* read_prefs) const {
  Document reply;
  // The driver initialises the reply on success and on failure, so the wrapper's old contents are
  // released first and its destructor finds a valid document either way. A failed command's reply
  // goes into the Error.
  bson_destroy(reply.mut());
  bson_error_t error;
  bool ok =
      mongoc_client_command_simple(client_, database, &command, read_prefs, reply.mut(), &error);
  if (!ok) return Error::from(error, &reply.get());
  return reply;
}

Result<Document, Error> PooledClient::read_command(const char* database, const bson_t& command,
                                                   const mongoc_read_prefs_t* read_prefs) const {
  Document reply;
  bson_destroy(reply.mut());
  bson_error_t error;
  // Unlike the plain command, this call applies the client's read concern and takes part in the
  // driver's retryable reads. The reply is handled as in command.
  bool ok = mongoc_client_read_command_with_opts(client_, database, &command, read_prefs, nullptr,
                                                 reply.mut(), &error);
  if (!ok) return Error::from(error, &reply.get());
  return reply;
}

}  // namespace velnor::driver
