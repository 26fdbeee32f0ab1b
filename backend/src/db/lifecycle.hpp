// ConnectionLifecycle: the one owner of live database connections, their
// generation tokens, the connection store and the query-session store;
// connect, test and disconnect; the saved-connection operations; and the
// guarded, time-limited runner of every database operation. Sessions and
// tokens sit behind their own short lock, taken inline; the connection
// store's work (files, fsyncs, keyring writes) runs on its own serial
// executor; a secret read that may prompt runs under neither.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/access.hpp"
#include "db/bulk_update.hpp"
#include "db/connections.hpp"
#include "db/document_edit.hpp"
#include "db/document_insert.hpp"
#include "db/driver.hpp"
#include "db/indexes.hpp"
#include "db/job_claims.hpp"
#include "db/namespaces.hpp"
#include "db/query_sessions.hpp"
#include "db/replica_set.hpp"
#include "db/views.hpp"
#include "db/write_attempt.hpp"
#include "db/write_policy.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace velnor {

namespace shell {
struct Targets;
}

namespace lifecycle {

inline constexpr const char* kRegistryUnavailable = "connection registry is unavailable";
inline constexpr const char* kNotConnected = "connection is not connected";
inline constexpr const char* kChanged = "connection changed or disconnected";
inline constexpr const char* kNotFound = "connection not found";
inline constexpr const char* kSuperseded = "connection attempt was superseded or disconnected";
inline constexpr const char* kConnectFailed = "could not connect to MongoDB";
// The one reason a failed connect names: the server turned the login down.
// The driver's own text stays out (it can quote the connection string).
inline constexpr const char* kLoginRefused =
    "could not connect to MongoDB: authentication failed. Check the user name, password and "
    "authentication database.";
inline constexpr const char* kConnectTimedOut = "MongoDB connection attempt timed out";
inline constexpr const char* kMetadataTimedOut = "MongoDB metadata operation timed out";
inline constexpr const char* kMetadataFailed = "could not list MongoDB metadata";
inline constexpr const char* kServerDetailsFailed = "Could not read server details.";
inline constexpr const char* kJobNotConnected = "Connect both connections before copying.";
inline constexpr const char* kToolsNotConnected = "Connect before starting database tools.";
inline constexpr const char* kNoLongerExists = "Connection no longer exists.";

inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kMetadataLimit{10};
inline constexpr std::chrono::seconds kServerInfoLimit{10};
inline constexpr std::chrono::seconds kReplicaSetLimit{10};

// The driver client of a live connection: a shared handle, usable while any
// holder keeps it.
using Client = driver::ClientHandle;

// A generation token: an empty object compared by identity alone. A held
// copy keeps the object, so its identity cannot be reused by a later token.
struct Generation {};
using Token = std::shared_ptr<const Generation>;
inline Token new_token() { return std::make_shared<const Generation>(); }

// One live connection: connected exactly when it has a client.
struct Session {
  Token generation;
  Client client;
};

// The live connections by id.
using SessionMap = std::unordered_map<std::string, Session>;

// Builds a client from a connection string and proves a server answers a
// ping on "admin"; any failure is "could not connect to MongoDB". Blocking.
using ConnectFn = std::function<Result<Client>(const std::string& uri)>;
Result<Client> connect_client(const std::string& uri, driver::CommandObserver observer = {});
// The same with the driver's options as given: tests shorten the socket
// time-outs so that a cut socket is seen in seconds.
Result<Client> connect_client(const std::string& uri, driver::Client::Options options);

// What a long job takes from a live connection once, at its start: its
// client (of the long pool) or its saved connection string, and the token
// it later asks about with backup_target_current.
struct JobClient {
  Client client;
  Token token;
};
struct JobCredentials {
  std::string uri;
  Token token;
};

// The time limits of the bulk commands; tests shrink them.
struct BulkLimits {
  std::chrono::steady_clock::duration count = std::chrono::seconds(20);
  std::chrono::steady_clock::duration write = std::chrono::seconds(125);
  // How long a write handed to the driver is awaited, inside `write`.
  std::chrono::steady_clock::duration write_wait = std::chrono::seconds(120);
};

// The reply of server_info.
struct ServerInfo {
  std::optional<std::string> version;
  std::string topology;  // "standalone", "replicaSet" or "sharded"
  std::optional<std::string> set_name;
  std::string to_json() const;
};

// Decides the deployment kind from the "hello" reply and takes the version
// from the "buildInfo" reply when there is one.
ServerInfo server_info(const bson_t& hello, const bson_t* build_info);

struct ConnectionState {
  std::string id;
  bool connected = false;
};
std::string to_json(const std::vector<ConnectionState>& states);
std::string to_json(const std::vector<std::string>& names);

// How the lifecycle reaches the connection store: the opener of the store
// and the secret store that holds the connection strings (the same one the
// store writes to). Tests supply their own.
struct StoreAccess {
  std::function<Result<std::unique_ptr<ConnectionRegistry>>(const std::filesystem::path&)> open;
  std::shared_ptr<CredentialStore> credentials;
  static StoreAccess system();
};

// What the lifecycle shares with its jobs.
struct Shared {
  // Set for good once a step ended abnormally: std::mutex has no poisoning.
  std::atomic<bool> damaged{false};
  // Set once the connection store is open; sessions exist only after that.
  std::atomic<bool> opened{false};
  std::mutex sessions_mutex;
  SessionMap sessions;
  // Touched only by jobs on the store's serial executor.
  std::unique_ptr<ConnectionRegistry> store;
};

}  // namespace lifecycle

class ConnectionLifecycle : public std::enable_shared_from_this<ConnectionLifecycle> {
 public:
  using Directory = std::variant<std::filesystem::path, std::string>;
  using Duration = std::chrono::steady_clock::duration;

  // Built on the application data directory, or on the error text that
  // replaces it; never fails and touches no file.
  static std::shared_ptr<ConnectionLifecycle> from_directory(Directory directory);
  static std::shared_ptr<ConnectionLifecycle> from_directory(Directory directory,
                                                             lifecycle::StoreAccess access,
                                                             query_sessions::Clock clock = {});

  // The data directory, or the error every database command answers with.
  Result<std::filesystem::path> directory() const;
  const std::shared_ptr<QuerySessions>& query_sessions() const { return sessions_; }
  // The one write-protection policy, for "write-protection.json" in the
  // directory; its rules load at first use.
  const WritePolicy& write_policy() const { return policy_; }
  // Runs `body(client)` on the connection's client under `limit`, which also
  // covers taking the client and token and the end check that the token is
  // unchanged; a result never crosses a disconnect or reconnect. `attempt`,
  // when given, is abandoned as the operation ends.
  template <typename T, typename Body>
  boost::asio::awaitable<Result<T>> operation(
      std::string id, Duration limit, std::string timeout_text, Body body,
      std::shared_ptr<lifecycle::WriteAttempt> attempt = {}) const;

  // The first and the last step of operation() for work that runs without a
  // coroutine and keeps its own time limit. take_client calls `then` with
  // the connection's client and generation token: on the calling thread once
  // the store is open, else after the store's first step, on a command
  // thread. unchanged() is the end check: the connection still holds that
  // token. Both take only the sessions lock.
  struct Taken {
    lifecycle::Client client;
    lifecycle::Token token;
  };
  void take_client(std::string id, std::function<void(Result<Taken>)> then) const;
  Status unchanged(const std::string& id, const lifecycle::Token& token) const;

  // One connect (replace) or test (not replace) of a saved connection, under
  // `limit` for the connect step.
  boost::asio::awaitable<Status> attempt(std::string id, Duration limit, bool replace,
                                         lifecycle::ConnectFn connect) const;
  boost::asio::awaitable<Status> connect(std::string id) const;
  boost::asio::awaitable<Status> test(std::string id) const;
  boost::asio::awaitable<Status> disconnect(std::string id) const;
  boost::asio::awaitable<Result<std::vector<lifecycle::ConnectionState>>> states() const;
  // The saved connections, in the store's order.
  boost::asio::awaitable<Result<std::vector<ConnectionSummary>>> list() const;

  // Saves a new connection under a fresh id; a protected one is protected
  // before it exists.
  boost::asio::awaitable<Result<ConnectionSummary>> insert_protected_with_color(
      ConnectionDraft draft, ConnectionUriInfo uri_info, std::optional<std::string> color,
      bool protect) const;
  // Renames and recolours; a new connection string first ends the session,
  // its allowances and its query sessions.
  boost::asio::awaitable<Result<ConnectionSummary>> update_with_color(
      std::string id, std::string name, std::optional<CredentialChange> credential,
      ColorChange color) const;
  boost::asio::awaitable<Result<ConnectionSummary>> set_connection_color(
      std::string id, std::optional<std::string> color) const;
  // Ends the session, its allowances and its query sessions, then removes
  // the saved connection; false when no connection has the id.
  boost::asio::awaitable<Result<bool>> remove(std::string id) const;
  // The saved connection string (the secret store may ask the user to
  // unlock it); the saved TLS flag follows it.
  boost::asio::awaitable<Result<std::string>> connection_uri(std::string id) const;
  // The first saved connection, in list order, whose string is equivalent to
  // `candidate`; none when a secret on the way cannot be read without a
  // prompt.
  boost::asio::awaitable<Result<std::optional<std::string>>> matching_connection_uri(
      std::string candidate) const;

  // A name listing under the metadata time limit, sorted by bytes.
  using Listing =
      std::function<Result<std::vector<std::string>, driver::Error>(const lifecycle::Client&)>;
  boost::asio::awaitable<Result<std::vector<std::string>>> metadata(std::string id,
                                                                    Listing listing) const;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(std::string id) const;
  boost::asio::awaitable<Result<std::vector<std::string>>> list_collections(
      std::string id, std::string database) const;
  boost::asio::awaitable<Result<lifecycle::ServerInfo>> server_info(std::string id) const;
  boost::asio::awaitable<Result<ReplicaSetStatus>> replica_set_status(std::string id) const;
  // The members the deployment advertises, for a shell run on one of them.
  boost::asio::awaitable<Result<shell::Targets>> shell_targets(std::string id) const;

  // Read-only administration: the compact JSON of a schema analysis of the
  // first documents of a collection or view (db/schema), and of the storage
  // statistics rows of a collection (db/collection_stats).
  boost::asio::awaitable<Result<std::string>> analyze_schema(std::string id, std::string database,
                                                             std::string collection,
                                                             std::uint32_t sample_size) const;
  boost::asio::awaitable<Result<std::string>> collection_statistics(std::string id,
                                                                    std::string database,
                                                                    std::string collection) const;

  // The users or roles of an authentication database, or one by name, each
  // without its stored credentials.
  boost::asio::awaitable<Result<std::vector<BsonValue>>> access_info(
      std::string id, std::string database, AccessKind kind, std::optional<std::string> name) const;
  // Creates, updates or drops one user or custom role: every check first,
  // then one send that is never repeated. Every refusal is an outcome.
  boost::asio::awaitable<WriteOutcome> change_access(std::string id, std::string database,
                                                     AccessEdit edit) const;
  void set_access_limits(access::Limits limits);

  // One document written only while the stored one is unchanged since it
  // was read, deleted likewise, or inserted with its _id settled first. Every
  // answer is an outcome: a refusal before sending is "not sent" with its
  // reason ("blocked" for write protection), and a write that was attempted
  // and then failed is "unknown", never retried.
  boost::asio::awaitable<Result<WriteOutcome>> save_document(std::string id, std::string database,
                                                             std::string collection,
                                                             BsonValue original,
                                                             BsonValue replacement) const;
  boost::asio::awaitable<Result<WriteOutcome>> delete_document(std::string id, std::string database,
                                                               std::string collection,
                                                               BsonValue original) const;
  boost::asio::awaitable<Result<document_insert::InsertAnswer>> insert_document(
      std::string id, std::string database, std::string collection, std::string source) const;

  // Creates or drops a database or collection: names, permit, existence
  // check, then one command under a 10-second limit. Once the command was
  // handed to the driver the answer is an outcome, never an error, and the
  // connection's query sessions are ended unless the server refused it
  // outright.
  boost::asio::awaitable<Result<WriteOutcome>> mutate_namespace(
      std::string id, std::string database, std::optional<std::string> collection,
      std::optional<std::string> confirmation, NamespaceMutation kind) const;
  // Renames a plain collection within its database, never over an existing
  // target. Every refusal except write protection answers "rejected".
  boost::asio::awaitable<Result<WriteOutcome>> rename_collection(JobClaims claims, std::string id,
                                                                 std::string database,
                                                                 std::string collection,
                                                                 std::string new_name) const;

  // One index change: a connection operation under the change's limit whose
  // body hands the database to `step`. Once the body began, a failure of the
  // operation itself answers "unknown" (the step may have sent its command).
  // No job claim is taken and the query sessions keep running.
  // A `note` set by the step follows that "unknown" answer.
  using IndexStep = std::function<boost::asio::awaitable<Result<WriteOutcome>>(indexes::Database)>;
  boost::asio::awaitable<Result<WriteOutcome>> change_indexes(
      std::string id, std::string database, IndexStep step,
      std::shared_ptr<indexes::Note> note = {}) const;
  // Permit first, then the target and the definition or name, then one
  // createIndexes, dropIndexes or collMod.
  boost::asio::awaitable<Result<WriteOutcome>> create_index(std::string id, std::string database,
                                                            std::string collection,
                                                            IndexDefinition definition) const;
  boost::asio::awaitable<Result<WriteOutcome>> drop_index(std::string id, std::string database,
                                                          std::string collection,
                                                          std::string name) const;
  boost::asio::awaitable<Result<WriteOutcome>> modify_index(
      std::string id, std::string database, std::string collection, std::string name,
      std::optional<bool> hidden, std::optional<std::int64_t> expire_after_seconds) const;
  // Replaces one index by a new definition, after reading its current one:
  // built first when the names differ, else dropped first and put back when
  // the new definition is refused.
  boost::asio::awaitable<Result<WriteOutcome>> rebuild_index(std::string id, std::string database,
                                                             std::string collection,
                                                             std::string name,
                                                             IndexDefinition definition) const;
  // Every index of a collection (any namespace may be listed) with its size
  // and usage where the statistics answer in time.
  boost::asio::awaitable<Result<std::vector<indexes::IndexInfo>>> list_indexes(
      std::string id, std::string database, std::string collection) const;
  // The client-side limits of index changes; tests shorten them.
  void set_index_limits(indexes::Limits limits);
  // The names of a database's views, sorted by bytes; bounded for display.
  boost::asio::awaitable<Result<std::vector<std::string>>> list_view_names(
      std::string id, std::string database) const;
  // A view's stored definition: the options of its listCollections entry.
  boost::asio::awaitable<Result<BsonValue>> get_view(std::string id, std::string database,
                                                     std::string name) const;
  // Creates, redefines or drops a view under a claim on its whole database;
  // an existing view only while its definition equals the one the request
  // expects. Only write protection at the start answers an error text.
  boost::asio::awaitable<Result<WriteOutcome>> change_view(JobClaims claims,
                                                           views::ViewChangeRequest request) const;

  // One property set or renamed in every document of a filter's scope (the
  // whole collection without one), and the counts the user confirms first,
  // taken with the same scoped filter. Every argument is checked before the
  // write permit is asked for. A write that was attempted answers an
  // outcome, never an error text, and ends the connection's query sessions.
  using Count = std::optional<std::uint64_t>;
  boost::asio::awaitable<Result<Count>> count_bulk_update(std::string id, std::string database,
                                                          std::string collection,
                                                          std::optional<std::string> filter,
                                                          std::vector<std::string> path) const;
  boost::asio::awaitable<Result<Count>> count_bulk_rename(std::string id, std::string database,
                                                          std::string collection,
                                                          std::optional<std::string> filter,
                                                          std::vector<std::string> path,
                                                          std::string name) const;
  boost::asio::awaitable<Result<velnor::bulk_update::BulkAnswer>> bulk_update(
      std::string id, std::string database, std::string collection,
      std::optional<std::string> filter, std::vector<std::string> path, BsonValue value) const;
  boost::asio::awaitable<Result<velnor::bulk_update::BulkAnswer>> bulk_rename(
      std::string id, std::string database, std::string collection,
      std::optional<std::string> filter, std::vector<std::string> path, std::string name) const;
  boost::asio::awaitable<Result<Count>> count_matching(std::string id, std::string database,
                                                       std::string collection,
                                                       native::Document filter) const;
  boost::asio::awaitable<Result<velnor::bulk_update::BulkAnswer>> update_matching(
      std::string id, std::string database, std::string collection, native::Document filter,
      native::Document update) const;

  // Long jobs take what they need once and later ask whether the connection
  // is still the one they started with. Nothing is registered: the lifecycle
  // never stops a job; only the job's own checks do.
  boost::asio::awaitable<Result<lifecycle::JobClient>> job_client(std::string id) const;
  boost::asio::awaitable<Result<lifecycle::JobCredentials>> backup_credentials(
      std::string id) const;
  // True exactly while `id` has a connected session holding this very token;
  // false on every failure.
  boost::asio::awaitable<bool> backup_target_current(std::string id, lifecycle::Token token) const;
  // The same comparison inline, under the sessions lock alone: cheap enough
  // for a job to ask before every document.
  bool is_current(const std::string& id, const lifecycle::Token& token) const;

  // The connect function every connect, reconnect and test uses; tests swap
  // it to observe the commands a client sends.
  void set_connect_function(lifecycle::ConnectFn connect);
  // Runs on the driver's thread right before a write (a single document or
  // a namespace change) checks its permit; tests hold it there.
  void set_write_pause(std::function<void()> pause);
  void set_bulk_limits(lifecycle::BulkLimits limits);

 private:
  using Fetched = Taken;

  ConnectionLifecycle(Directory directory, lifecycle::StoreAccess access,
                      query_sessions::Clock clock);

  boost::asio::awaitable<Result<Fetched>> fetch_client(std::string id) const;
  boost::asio::awaitable<Status> end_check(std::string id, lifecycle::Token token) const;
  template <typename T, typename Body>
  // Runs `body` on the connection's client for an operation allowed `limit`.
  boost::asio::awaitable<Result<T>> run_unit(std::string id, Body body, Duration limit) const;
  lifecycle::ConnectFn connect_function() const;
  std::function<void()> write_pause() const;
  lifecycle::BulkLimits bulk_limits() const;
  // The saved connection string of `id`, read from the secret store under no
  // lock, then confirmed in a second store step by `confirm` (run there with
  // the saved connection unchanged) and by the key being the one read.
  boost::asio::awaitable<Result<std::string>> saved_uri(
      std::string id, const char* missing, const char* changed,
      std::function<Status(ConnectionRegistry&)> confirm) const;

  // Runs `step(store)` on the store's serial executor, opening the store
  // first if no step has. The caller waits without holding any lock.
  template <typename Step>
  auto on_store(Step step) const
      -> boost::asio::awaitable<std::invoke_result_t<Step&, ConnectionRegistry&>>;
  // Opens the store unless it is open (inline once it is).
  boost::asio::awaitable<Status> ensure_open() const;
  // Runs `step(sessions)` under the sessions lock on the calling thread; for
  // map work only.
  template <typename Step>
  auto with_sessions(Step step) const -> std::invoke_result_t<Step&, lifecycle::SessionMap&>;
  // Ends the live session of `id` (its pool is closed off the lock).
  void drop_session(const std::string& id) const;

  Directory directory_;
  std::shared_ptr<QuerySessions> sessions_;
  WritePolicy policy_;
  std::shared_ptr<const lifecycle::StoreAccess> access_;
  std::shared_ptr<lifecycle::Shared> shared_;
  mutable std::mutex connect_mutex_;
  lifecycle::ConnectFn connect_;
  std::function<void()> write_pause_;
  indexes::Limits index_limits_;
  access::Limits access_limits_;
  lifecycle::BulkLimits bulk_limits_;
};

template <typename Step>
auto ConnectionLifecycle::on_store(Step step) const
    -> boost::asio::awaitable<std::invoke_result_t<Step&, ConnectionRegistry&>> {
  using R = std::invoke_result_t<Step&, ConnectionRegistry&>;
  auto job = [shared = shared_, directory = directory_, access = access_,
              step = std::move(step)]() mutable -> R {
    if (shared->damaged) return fail(lifecycle::kRegistryUnavailable);
    try {
      if (!shared->store) {
        if (const auto* error = std::get_if<std::string>(&directory)) return fail(*error);
        auto opened = access->open(std::get<std::filesystem::path>(directory));
        if (!opened) return fail(opened.error());
        shared->store = std::move(*opened);
        shared->opened = true;
      }
      return step(*shared->store);
    } catch (...) {
      // A step that ended abnormally may have left the store or the sessions
      // half changed: both are refused for the rest of the run.
      shared->damaged = true;
      throw;
    }
  };
  auto done = co_await runtime::try_on(runtime::store_executor(), std::move(job));
  if (!done) co_return fail(lifecycle::kRegistryUnavailable);
  co_return std::move(*done);
}

template <typename Step>
auto ConnectionLifecycle::with_sessions(Step step) const
    -> std::invoke_result_t<Step&, lifecycle::SessionMap&> {
  if (shared_->damaged) return fail(lifecycle::kRegistryUnavailable);
  std::lock_guard lock(shared_->sessions_mutex);
  try {
    return step(shared_->sessions);
  } catch (...) {
    shared_->damaged = true;
    return fail(lifecycle::kRegistryUnavailable);
  }
}

template <typename T, typename Body>
boost::asio::awaitable<Result<T>> ConnectionLifecycle::run_unit(std::string id, Body body,
                                                                Duration limit) const {
  auto fetched = co_await fetch_client(id);
  if (!fetched) co_return fail(fetched.error());
  lifecycle::Client client = fetched->client->for_limit(limit);
  Result<T> outcome = co_await body(std::move(client));
  Status check = co_await end_check(std::move(id), std::move(fetched->token));
  if (!check) {
    // The value may hold a cursor, whose closing talks to the server.
    runtime::dispose(std::move(outcome));
    co_return fail(check.error());
  }
  co_return outcome;
}

template <typename T, typename Body>
boost::asio::awaitable<Result<T>> ConnectionLifecycle::operation(
    std::string id, Duration limit, std::string timeout_text, Body body,
    std::shared_ptr<lifecycle::WriteAttempt> attempt) const {
  struct Abandon {
    std::shared_ptr<lifecycle::WriteAttempt> attempt;
    ~Abandon() {
      if (attempt) attempt->abandon();
    }
  } abandon{std::move(attempt)};
  // Holding the handle keeps the lifecycle alive for the whole unit.
  auto self = shared_from_this();
  co_return co_await runtime::with_deadline(
      self->run_unit<T>(std::move(id), std::move(body), limit), limit, std::move(timeout_text));
}

}  // namespace velnor
