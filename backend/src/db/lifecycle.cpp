#include "db/lifecycle.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "db/documents.hpp"

// Every step and job below is bound to a name before it is awaited: GCC 12
// destroys a lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;

using lifecycle::Client;
using lifecycle::Inner;
using lifecycle::Token;

namespace lifecycle {

Result<Client> connect_client(const std::string& uri, driver::CommandObserver observer) {
  driver::Client::Options options;
  options.observer = std::move(observer);
  auto client = driver::Client::create(uri, std::move(options));
  if (!client) return fail(kConnectFailed);
  auto popped = (*client)->pop();
  if (!popped) return fail(kConnectFailed);
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  // Only a successful reply counts: an error reply ("ok": 0) fails too.
  auto reply = (*popped)->command("admin", ping);
  bson_destroy(&ping);
  if (!reply) return fail(kConnectFailed);
  return Client(std::move(*client));
}

std::string ServerInfo::to_json() const {
  json::object out;
  out["version"] = version ? json::value(*version) : json::value(nullptr);
  out["topology"] = topology;
  out["setName"] = set_name ? json::value(*set_name) : json::value(nullptr);
  return json::serialize(out);
}

namespace {

std::optional<std::string> string_of(const bson_t& doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

}  // namespace

ServerInfo server_info(const bson_t& hello, const bson_t* build_info) {
  ServerInfo info;
  info.set_name = string_of(hello, "setName");
  info.topology = info.set_name ? "replicaSet" : "standalone";
  if (build_info != nullptr) info.version = string_of(*build_info, "version");
  if (string_of(hello, "msg") == std::optional<std::string>("isdbgrid")) info.topology = "sharded";
  return info;
}

std::string to_json(const std::vector<ConnectionState>& states) {
  json::array out;
  for (const auto& state : states) {
    json::object o;
    o["id"] = state.id;
    o["connected"] = state.connected;
    out.push_back(std::move(o));
  }
  return json::serialize(out);
}

std::string to_json(const std::vector<std::string>& names) {
  json::array out;
  for (const auto& name : names) out.emplace_back(name);
  return json::serialize(out);
}

StoreAccess StoreAccess::system() {
  StoreAccess access;
  access.open = [](const std::filesystem::path& directory) {
    return ConnectionRegistry::open(directory);
  };
  access.credentials = std::make_shared<KeychainStore>();
  return access;
}

}  // namespace lifecycle

namespace {

WritePolicy policy_for(const ConnectionLifecycle::Directory& directory) {
  if (const auto* path = std::get_if<std::filesystem::path>(&directory)) {
    return WritePolicy::from_path(*path / write_policy::kFileName);
  }
  return WritePolicy::from_path(std::get<std::string>(directory));
}

// The blocking half of a listing, mapped to the metadata failure text and
// sorted by bytes.
Result<std::vector<std::string>> sorted_listing(const ConnectionLifecycle::Listing& listing,
                                                const Client& client) {
  auto names = listing(client);
  if (!names) return fail(lifecycle::kMetadataFailed);
  std::vector<std::string> out = std::move(*names);
  std::stable_sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> take_names(char** names) {
  std::vector<std::string> out;
  for (char** name = names; name != nullptr && *name != nullptr; ++name) out.emplace_back(*name);
  bson_strfreev(names);
  return out;
}

}  // namespace

ConnectionLifecycle::ConnectionLifecycle(Directory directory, lifecycle::StoreAccess access,
                                         query_sessions::Clock clock)
    : directory_(std::move(directory)),
      sessions_(std::make_shared<QuerySessions>(std::move(clock))),
      policy_(policy_for(directory_)),
      access_(std::make_shared<const lifecycle::StoreAccess>(std::move(access))),
      live_(std::make_shared<lifecycle::Live>()) {
  driver::init();
}

std::shared_ptr<ConnectionLifecycle> ConnectionLifecycle::from_directory(Directory directory) {
  return from_directory(std::move(directory), lifecycle::StoreAccess::system());
}

std::shared_ptr<ConnectionLifecycle> ConnectionLifecycle::from_directory(
    Directory directory, lifecycle::StoreAccess access, query_sessions::Clock clock) {
  return std::shared_ptr<ConnectionLifecycle>(
      new ConnectionLifecycle(std::move(directory), std::move(access), std::move(clock)));
}

Result<std::filesystem::path> ConnectionLifecycle::directory() const {
  if (const auto* error = std::get_if<std::string>(&directory_)) return fail(*error);
  return std::get<std::filesystem::path>(directory_);
}

void ConnectionLifecycle::set_connect_function(lifecycle::ConnectFn connect) {
  std::lock_guard lock(connect_mutex_);
  connect_ = std::move(connect);
}

lifecycle::ConnectFn ConnectionLifecycle::connect_function() const {
  std::lock_guard lock(connect_mutex_);
  if (connect_) return connect_;
  return [](const std::string& uri) { return lifecycle::connect_client(uri); };
}

asio::awaitable<Result<ConnectionLifecycle::Fetched>> ConnectionLifecycle::fetch_client(
    std::string id) const {
  auto step = [id = std::move(id)](Inner& inner) -> Result<Fetched> {
    auto found = inner.sessions.find(id);
    if (found == inner.sessions.end() || !found->second.client) {
      return fail(lifecycle::kNotConnected);
    }
    return Fetched{found->second.client, found->second.generation};
  };
  co_return co_await blocking(std::move(step));
}

asio::awaitable<Status> ConnectionLifecycle::end_check(std::string id, Token token) const {
  auto step = [id = std::move(id), token = std::move(token)](Inner& inner) -> Status {
    auto found = inner.sessions.find(id);
    if (found == inner.sessions.end() || !found->second.client ||
        found->second.generation != token) {
      return fail(lifecycle::kChanged);
    }
    return {};
  };
  co_return co_await blocking(std::move(step));
}

asio::awaitable<Status> ConnectionLifecycle::attempt(std::string id, Duration limit, bool replace,
                                                     lifecycle::ConnectFn connect) const {
  auto sessions = sessions_;
  if (replace) sessions->invalidate(id);

  // The saved connection, under the lock; its secret is read after the lock
  // is released, since a locked keyring may ask for a password and must not
  // stall every other database step meanwhile.
  auto find_saved = [id](Inner& inner) -> Result<StoredConnection> {
    if (inner.store->failed()) return connections::error(ConnectionError::kStorage);
    for (const auto& connection : inner.store->profiles().connections) {
      if (connection.id == id) return connection;
    }
    return fail(lifecycle::kNotFound);
  };
  auto saved = co_await blocking(std::move(find_saved));
  if (!saved) co_return fail(saved.error());
  auto read_secret = [credentials = access_->credentials, key = saved->credential_key()] {
    return credentials->get(key);
  };
  auto read = co_await runtime::try_on(runtime::blocking_pool(), std::move(read_secret));
  if (!read) co_return fail(lifecycle::kRegistryUnavailable);

  // First locked step: the connection string must be unchanged since it was
  // read (a read that failed because the string was replaced meanwhile is
  // superseded, not a keyring failure); the saved TLS flag follows the
  // string; the Session is created, and a connect gives it a new token at
  // once.
  using First = std::pair<Token, std::string>;
  auto first_step = [id, replace, sessions, secret = std::move(*read),
                     saved = std::move(*saved)](Inner& inner) mutable -> Result<First> {
    if (inner.store->failed()) return connections::error(ConnectionError::kStorage);
    const StoredConnection* current = nullptr;
    for (const auto& connection : inner.store->profiles().connections) {
      if (connection.id == id) current = &connection;
    }
    if (current == nullptr) return fail(lifecycle::kNotFound);
    // A new connection string is saved under a new credential key.
    if (current->credential_key() != saved.credential_key()) return fail(lifecycle::kSuperseded);
    if (!secret) return fail(secret.error());
    std::string uri = std::move(*secret);
    auto tls = connections::uri_uses_tls(uri);
    if (!tls) return fail(tls.error());
    if (*tls != current->uri_info.uses_tls) {
      Profiles next = inner.store->profiles();
      for (auto& connection : next.connections) {
        if (connection.id == id) connection.uri_info.uses_tls = *tls;
      }
      if (Status persisted = inner.store->persist(std::move(next)); !persisted) {
        return fail(persisted.error());
      }
    }
    auto& session = inner.sessions[id];
    if (!session.generation) session.generation = lifecycle::new_token();
    if (replace) {
      sessions->invalidate(id);
      session.generation = lifecycle::new_token();
    }
    return First{session.generation, std::move(uri)};
  };
  auto first = co_await blocking(std::move(first_step));
  if (!first) co_return fail(first.error());
  Token token = std::move(first->first);
  std::string uri = std::move(first->second);

  // The connect step, without any lock: parse (with DNS), client, ping.
  auto connect_job = [connect = std::move(connect), uri = std::move(uri)] { return connect(uri); };
  auto connecting = runtime::try_on(runtime::blocking_pool(), std::move(connect_job));
  auto connected = co_await runtime::race_deadline(std::move(connecting), limit);
  if (!connected) co_return fail(lifecycle::kConnectTimedOut);
  Client client;
  if (*connected && **connected) client = std::move(***connected);

  // Second locked step: install the client only if no other attempt or
  // disconnect intervened.
  auto second_step = [id, replace, sessions, token = std::move(token),
                      client = std::move(client)](Inner& inner) mutable -> Status {
    auto found = inner.sessions.find(id);
    if (found == inner.sessions.end() || found->second.generation != token) {
      return fail(lifecycle::kSuperseded);
    }
    if (!client) return fail(lifecycle::kConnectFailed);
    if (replace) {
      sessions->invalidate(id);
      // The old client is released here; its pool is destroyed later on the
      // blocking pool, never under this lock.
      found->second.client = std::move(client);
      found->second.generation = lifecycle::new_token();
    }
    return {};
  };
  co_return co_await blocking(std::move(second_step));
}

asio::awaitable<Status> ConnectionLifecycle::connect(std::string id) const {
  if (Status revoked = policy_.revoke(id); !revoked) co_return revoked;
  co_return co_await attempt(std::move(id), lifecycle::kConnectLimit, true, connect_function());
}

asio::awaitable<Status> ConnectionLifecycle::test(std::string id) const {
  co_return co_await attempt(std::move(id), lifecycle::kConnectLimit, false, connect_function());
}

asio::awaitable<Status> ConnectionLifecycle::disconnect(std::string id) const {
  if (Status revoked = policy_.revoke(id); !revoked) co_return revoked;
  sessions_->invalidate(id);
  auto step = [id, sessions = sessions_](Inner& inner) -> Status {
    sessions->invalidate(id);
    inner.sessions.erase(id);
    return {};
  };
  co_return co_await blocking(std::move(step));
}

asio::awaitable<Result<std::vector<lifecycle::ConnectionState>>> ConnectionLifecycle::states()
    const {
  auto step = [](Inner& inner) -> Result<std::vector<lifecycle::ConnectionState>> {
    auto listed = inner.store->list();
    if (!listed) return fail(listed.error());
    std::vector<lifecycle::ConnectionState> out;
    out.reserve(listed->size());
    for (const auto& summary : *listed) {
      auto found = inner.sessions.find(summary.id);
      out.push_back({summary.id, found != inner.sessions.end() && found->second.client});
    }
    return out;
  };
  co_return co_await blocking(std::move(step));
}

asio::awaitable<Result<std::vector<ConnectionSummary>>> ConnectionLifecycle::list() const {
  auto step = [](Inner& inner) -> Result<std::vector<ConnectionSummary>> {
    return inner.store->list();
  };
  co_return co_await blocking(std::move(step));
}

asio::awaitable<Result<std::vector<std::string>>> ConnectionLifecycle::metadata(
    std::string id, Listing listing) const {
  auto body = [listing = std::move(listing)](
                  Client client) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto job = [listing, client = std::move(client)] { return sorted_listing(listing, client); };
    co_return co_await runtime::on_blocking(std::move(job));
  };
  co_return co_await operation<std::vector<std::string>>(
      std::move(id), lifecycle::kMetadataLimit, lifecycle::kMetadataTimedOut, std::move(body));
}

asio::awaitable<Result<std::vector<std::string>>> ConnectionLifecycle::list_databases(
    std::string id) const {
  Listing listing = [](const Client& client) -> driver::Outcome<std::vector<std::string>> {
    auto popped = client->pop();
    if (!popped) return popped.error();
    // Users who may not list every database still see those they hold
    // privileges on.
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_BOOL(&opts, "authorizedDatabases", true);
    bson_error_t error;
    char** names = mongoc_client_get_database_names_with_opts((*popped)->get(), &opts, &error);
    bson_destroy(&opts);
    if (names == nullptr) return driver::Error::from(error);
    return take_names(names);
  };
  co_return co_await metadata(std::move(id), std::move(listing));
}

asio::awaitable<Result<std::vector<std::string>>> ConnectionLifecycle::list_collections(
    std::string id, std::string database) const {
  if (Status valid = documents::validate_database(database); !valid) co_return fail(valid.error());
  Listing listing = [database = std::move(database)](
                        const Client& client) -> driver::Outcome<std::vector<std::string>> {
    auto popped = client->pop();
    if (!popped) return popped.error();
    mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database.c_str());
    bson_error_t error;
    char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &error);
    mongoc_database_destroy(db);
    if (names == nullptr) return driver::Error::from(error);
    return take_names(names);
  };
  co_return co_await metadata(std::move(id), std::move(listing));
}

asio::awaitable<Result<lifecycle::ServerInfo>> ConnectionLifecycle::server_info(
    std::string id) const {
  auto body = [](Client client) -> asio::awaitable<Result<lifecycle::ServerInfo>> {
    auto job = [client = std::move(client)]() -> Result<lifecycle::ServerInfo> {
      auto popped = client->pop();
      if (!popped) return fail(lifecycle::kServerDetailsFailed);
      bson_t hello_cmd = BSON_INITIALIZER;
      BSON_APPEND_INT32(&hello_cmd, "hello", 1);
      auto hello = (*popped)->read_command("admin", hello_cmd);
      bson_destroy(&hello_cmd);
      if (!hello) return fail(lifecycle::kServerDetailsFailed);
      // Only after hello succeeded; a failure leaves the version unknown.
      bson_t build_cmd = BSON_INITIALIZER;
      BSON_APPEND_INT32(&build_cmd, "buildInfo", 1);
      auto build = (*popped)->read_command("admin", build_cmd);
      bson_destroy(&build_cmd);
      return lifecycle::server_info(hello->get(), build ? &build->get() : nullptr);
    };
    co_return co_await runtime::on_blocking(std::move(job));
  };
  co_return co_await operation<lifecycle::ServerInfo>(
      std::move(id), lifecycle::kServerInfoLimit, lifecycle::kServerDetailsFailed, std::move(body));
}

asio::awaitable<Result<ReplicaSetStatus>> ConnectionLifecycle::replica_set_status(
    std::string id) const {
  auto body = [](Client client) { return replica_set::read(std::move(client)); };
  co_return co_await operation<ReplicaSetStatus>(std::move(id), lifecycle::kReplicaSetLimit,
                                                 replica_set::kTimedOut, std::move(body));
}

}  // namespace velnor
