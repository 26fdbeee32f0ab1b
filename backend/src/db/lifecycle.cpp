#include "db/lifecycle.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "db/documents.hpp"
#include "db/read_failures.hpp"
#include "ids.hpp"

// Every step and job below is bound to a name before it is awaited: GCC 12
// destroys a lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;

using lifecycle::Client;
using lifecycle::SessionMap;
using lifecycle::Token;

namespace lifecycle {

Result<Client> connect_client(const std::string& uri, driver::CommandObserver observer) {
  driver::Client::Options options;
  options.observer = std::move(observer);
  return connect_client(uri, std::move(options));
}

Result<Client> connect_client(const std::string& uri, driver::Client::Options options) {
  auto client = driver::Client::create(uri, std::move(options));
  if (!client) return fail(kConnectFailed);
  auto popped = (*client)->pop();
  if (!popped) return fail(kConnectFailed);
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  // Only a successful reply counts: an error reply ("ok": 0) fails too.
  auto reply = (*popped)->command("admin", ping);
  bson_destroy(&ping);
  if (!reply) return fail(reply.error().authentication() ? kLoginRefused : kConnectFailed);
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

// The blocking half of a listing, sorted by bytes. A failure is the metadata
// failure text; a refusal the server answered adds its own words and code.
Result<std::vector<std::string>> sorted_listing(const ConnectionLifecycle::Listing& listing,
                                                const Client& client) {
  auto names = listing(client);
  if (!names)
    return fail(read_failures::describe(
        names.error(), {lifecycle::kMetadataFailed, lifecycle::kMetadataFailed, {}}));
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
      shared_(std::make_shared<lifecycle::Shared>()) {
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

void ConnectionLifecycle::set_bulk_limits(lifecycle::BulkLimits limits) {
  std::lock_guard lock(connect_mutex_);
  bulk_limits_ = limits;
}

lifecycle::BulkLimits ConnectionLifecycle::bulk_limits() const {
  std::lock_guard lock(connect_mutex_);
  return bulk_limits_;
}

std::function<void()> ConnectionLifecycle::write_pause() const {
  std::lock_guard lock(connect_mutex_);
  return write_pause_;
}

lifecycle::ConnectFn ConnectionLifecycle::connect_function() const {
  std::lock_guard lock(connect_mutex_);
  if (connect_) return connect_;
  return [](const std::string& uri) { return lifecycle::connect_client(uri); };
}

asio::awaitable<Status> ConnectionLifecycle::ensure_open() const {
  if (shared_->opened.load()) co_return Status{};
  auto step = [](ConnectionRegistry&) -> Status { return {}; };
  co_return co_await on_store(std::move(step));
}

void ConnectionLifecycle::drop_session(const std::string& id) const {
  std::optional<lifecycle::Session> ended;
  {
    std::lock_guard lock(shared_->sessions_mutex);
    auto found = shared_->sessions.find(id);
    if (found == shared_->sessions.end()) return;
    ended.emplace(std::move(found->second));
    shared_->sessions.erase(found);
  }
  // The client's pool is closed on a driver thread by its own deleter.
  ended.reset();
}

namespace {

Result<ConnectionLifecycle::Taken> client_of(const SessionMap& sessions, const std::string& id) {
  auto found = sessions.find(id);
  if (found == sessions.end() || !found->second.client) return fail(lifecycle::kNotConnected);
  return ConnectionLifecycle::Taken{found->second.client, found->second.generation};
}

}  // namespace

asio::awaitable<Result<ConnectionLifecycle::Fetched>> ConnectionLifecycle::fetch_client(
    std::string id) const {
  // The first step of a run opens the store; after that no thread hop.
  if (Status open = co_await ensure_open(); !open) co_return open.take_error();
  co_return with_sessions([&](SessionMap& sessions) { return client_of(sessions, id); });
}

void ConnectionLifecycle::take_client(std::string id,
                                      std::function<void(Result<Taken>)> then) const {
  if (shared_->opened.load()) {
    then(with_sessions([&](SessionMap& sessions) { return client_of(sessions, id); }));
    return;
  }
  // Only until the first step of a run has opened the store.
  auto task = [self = shared_from_this(), id = std::move(id),
               then = std::move(then)]() mutable -> asio::awaitable<void> {
    Result<Taken> taken = fail(lifecycle::kRegistryUnavailable);
    try {
      taken = co_await self->fetch_client(std::move(id));
    } catch (...) {
    }
    then(std::move(taken));
  };
  asio::co_spawn(runtime::io(), std::move(task), asio::detached);
}

Status ConnectionLifecycle::unchanged(const std::string& id, const Token& token) const {
  return with_sessions([&](SessionMap& sessions) -> Status {
    auto found = sessions.find(id);
    if (found == sessions.end() || !found->second.client || found->second.generation != token) {
      return fail(lifecycle::kChanged);
    }
    return {};
  });
}

asio::awaitable<Status> ConnectionLifecycle::end_check(std::string id, Token token) const {
  co_return unchanged(id, token);
}

namespace {

const StoredConnection* saved_connection(const ConnectionRegistry& store, std::string_view id) {
  for (const auto& connection : store.profiles().connections) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

// Brings the saved TLS flag of `id` in line with its connection string.
Status align_tls(ConnectionRegistry& store, const std::string& id, bool tls) {
  const StoredConnection* current = saved_connection(store, id);
  if (current == nullptr || current->uri_info.uses_tls == tls) return {};
  Profiles next = store.profiles();
  for (auto& connection : next.connections) {
    if (connection.id == id) connection.uri_info.uses_tls = tls;
  }
  return store.persist(std::move(next));
}

// Reads a saved secret on the blocking pool, under no lock: a locked keyring
// may ask the user for a password and must not stall anything else.
asio::awaitable<std::optional<Result<std::string>>> read_secret(
    std::shared_ptr<CredentialStore> credentials, std::string key) {
  auto job = [credentials = std::move(credentials), key = std::move(key)] {
    return credentials->get(key);
  };
  co_return co_await runtime::try_on(runtime::blocking_pool(), std::move(job));
}

// The id of the first saved connection, in list order, whose string is
// equivalent to `candidate`; none when none is, or when a secret on the way
// cannot be read without the secret store asking the user.
Result<std::optional<std::string>> first_match(
    CredentialStore& credentials, const std::string& candidate,
    const std::vector<std::pair<std::string, std::string>>& saved_keys) {
  for (const auto& [id, key] : saved_keys) {
    auto secret = credentials.get_without_prompt(key);
    // An unread secret might have been the first match: answering a later
    // one could name the wrong connection.
    if (!secret) return std::optional<std::string>();
    if (connections::equivalent_uris(candidate, *secret)) return std::optional<std::string>(id);
  }
  return std::optional<std::string>();
}

}  // namespace

asio::awaitable<Status> ConnectionLifecycle::attempt(std::string id, Duration limit, bool replace,
                                                     lifecycle::ConnectFn connect) const {
  auto sessions = sessions_;
  if (replace) sessions->invalidate(id);

  // The saved connection from the store; its secret is read after, under no
  // lock, since a locked keyring may ask for a password.
  auto find_saved = [id](ConnectionRegistry& store) -> Result<StoredConnection> {
    if (store.failed()) return connections::error(ConnectionError::kStorage);
    if (const StoredConnection* found = saved_connection(store, id)) return *found;
    return fail(lifecycle::kNotFound);
  };
  auto saved = co_await on_store(std::move(find_saved));
  if (!saved) co_return fail(saved.error());
  auto read = co_await read_secret(access_->credentials, saved->credential_key());
  if (!read) co_return fail(lifecycle::kRegistryUnavailable);

  // First store step: the connection string must be unchanged since it was
  // read (a read that failed because the string was replaced meanwhile is
  // superseded, not a keyring failure); the saved TLS flag follows the
  // string; the Session is created, and a connect gives it a new token at
  // once. On the store's executor, so that a remove or a new string cannot
  // slip in between the check and the Session.
  using First = std::pair<Token, std::string>;
  auto first_step = [self = shared_from_this(), id, replace, sessions, secret = std::move(*read),
                     saved =
                         std::move(*saved)](ConnectionRegistry& store) mutable -> Result<First> {
    if (store.failed()) return connections::error(ConnectionError::kStorage);
    const StoredConnection* current = saved_connection(store, id);
    if (current == nullptr) return fail(lifecycle::kNotFound);
    // A new connection string is saved under a new credential key.
    if (current->credential_key() != saved.credential_key()) return fail(lifecycle::kSuperseded);
    if (!secret) return fail(secret.error());
    std::string uri = std::move(*secret);
    auto tls = connections::uri_uses_tls(uri);
    if (!tls) return fail(tls.error());
    if (Status aligned = align_tls(store, id, *tls); !aligned) return fail(aligned.error());
    return self->with_sessions([&](SessionMap& map) -> Result<First> {
      auto& session = map[id];
      if (!session.generation) session.generation = lifecycle::new_token();
      if (replace) {
        sessions->invalidate(id);
        session.generation = lifecycle::new_token();
      }
      return First{session.generation, std::move(uri)};
    });
  };
  auto first = co_await on_store(std::move(first_step));
  if (!first) co_return fail(first.error());
  Token token = std::move(first->first);
  std::string uri = std::move(first->second);

  // The connect step, without any lock: parse (with DNS), client, ping.
  auto connect_job = [connect = std::move(connect), uri = std::move(uri)] { return connect(uri); };
  auto connecting = runtime::try_on(runtime::driver_pool(), std::move(connect_job));
  auto connected = co_await runtime::race_deadline(std::move(connecting), limit);
  if (!connected) co_return fail(lifecycle::kConnectTimedOut);
  Client client;
  // Of the connect function's texts only the refused login passes; any other
  // failure is the one connect failure.
  const char* failure = lifecycle::kConnectFailed;
  if (*connected && **connected)
    client = std::move(***connected);
  else if (*connected && (**connected).error() == lifecycle::kLoginRefused)
    failure = lifecycle::kLoginRefused;

  // Second step, inline under the sessions lock: install the client only if
  // no other attempt or disconnect intervened. The replaced client is let go
  // after the lock; its pool closes on a driver thread.
  Client replaced;
  Status installed = with_sessions([&](SessionMap& map) -> Status {
    auto found = map.find(id);
    if (found == map.end() || found->second.generation != token) {
      return fail(lifecycle::kSuperseded);
    }
    if (!client) return fail(failure);
    if (replace) {
      sessions->invalidate(id);
      replaced = std::move(found->second.client);
      found->second.client = std::move(client);
      found->second.generation = lifecycle::new_token();
    }
    return {};
  });
  co_return installed;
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
  if (Status open = co_await ensure_open(); !open) co_return open;
  if (shared_->damaged) co_return fail(lifecycle::kRegistryUnavailable);
  sessions_->invalidate(id);
  drop_session(id);
  co_return Status{};
}

asio::awaitable<Result<std::vector<lifecycle::ConnectionState>>> ConnectionLifecycle::states()
    const {
  auto step = [self = shared_from_this()](
                  ConnectionRegistry& store) -> Result<std::vector<lifecycle::ConnectionState>> {
    auto listed = store.list();
    if (!listed) return fail(listed.error());
    return self->with_sessions(
        [&](SessionMap& map) -> Result<std::vector<lifecycle::ConnectionState>> {
          std::vector<lifecycle::ConnectionState> out;
          out.reserve(listed->size());
          for (const auto& summary : *listed) {
            auto found = map.find(summary.id);
            out.push_back({summary.id, found != map.end() && found->second.client});
          }
          return out;
        });
  };
  co_return co_await on_store(std::move(step));
}

asio::awaitable<Result<std::vector<ConnectionSummary>>> ConnectionLifecycle::list() const {
  auto step = [](ConnectionRegistry& store) -> Result<std::vector<ConnectionSummary>> {
    return store.list();
  };
  co_return co_await on_store(std::move(step));
}

asio::awaitable<Result<ConnectionSummary>> ConnectionLifecycle::insert_protected_with_color(
    ConnectionDraft draft, ConnectionUriInfo uri_info, std::optional<std::string> color,
    bool protect) const {
  auto step = [draft = std::move(draft), uri_info = std::move(uri_info), color = std::move(color),
               protect, policy = policy_](ConnectionRegistry& store) -> Result<ConnectionSummary> {
    const std::string id = ids::new_uuid_v4();
    // Saved before the connection exists, so that it is never unprotected.
    if (protect) {
      if (auto set = policy.set(id, Protection{true, {}, {}}); !set) {
        return std::move(set).take_error();
      }
    }
    return store.insert_with_id(draft, uri_info, id, color);
  };
  co_return co_await on_store(std::move(step));
}

asio::awaitable<Result<ConnectionSummary>> ConnectionLifecycle::update_with_color(
    std::string id, std::string name, std::optional<CredentialChange> credential,
    ColorChange color) const {
  auto step = [self = shared_from_this(), id, name = std::move(name),
               credential = std::move(credential),
               color = std::move(color)](ConnectionRegistry& store) -> Result<ConnectionSummary> {
    if (credential) {
      // A new connection string: nothing taken or granted under the old one
      // may outlive it.
      if (auto revoked = self->policy_.revoke(id); !revoked) return std::move(revoked).take_error();
      self->sessions_->invalidate(id);
      self->drop_session(id);
    }
    const StoredConnection* before = saved_connection(store, id);
    const std::string old_key = before != nullptr ? before->credential_key() : std::string();
    auto updated = store.update_with_color(id, name, credential, color);
    if (!updated && credential && before != nullptr && !store.failed() &&
        connections::is(updated.error(), ConnectionError::kCredentials)) {
      // The new string is saved and only the old secret's deletion failed:
      // its key stays listed for deletion at the next start, and the change
      // stands.
      const StoredConnection* after = saved_connection(store, id);
      if (after != nullptr && after->credential_key() != old_key) return after->summary();
    }
    return updated;
  };
  co_return co_await on_store(std::move(step));
}

asio::awaitable<Result<ConnectionSummary>> ConnectionLifecycle::set_connection_color(
    std::string id, std::optional<std::string> color) const {
  auto step = [id = std::move(id),
               color = std::move(color)](ConnectionRegistry& store) -> Result<ConnectionSummary> {
    return store.set_color(id, color);
  };
  co_return co_await on_store(std::move(step));
}

asio::awaitable<Result<bool>> ConnectionLifecycle::remove(std::string id) const {
  if (auto revoked = policy_.revoke(id); !revoked) co_return revoked.take_error();
  sessions_->invalidate(id);
  auto step = [self = shared_from_this(), id](ConnectionRegistry& store) -> Result<bool> {
    // A query session claimed between the first invalidation and this step.
    self->sessions_->invalidate(id);
    self->drop_session(id);
    const bool existed = saved_connection(store, id) != nullptr;
    auto removed = store.remove(id);
    if (!removed && existed && !store.failed() && saved_connection(store, id) == nullptr &&
        connections::is(removed.error(), ConnectionError::kCredentials)) {
      // The connection is gone; only its secret's deletion failed, and its
      // key stays listed for deletion at the next start.
      return true;
    }
    return removed;
  };
  co_return co_await on_store(std::move(step));
}

asio::awaitable<Result<std::string>> ConnectionLifecycle::saved_uri(
    std::string id, const char* missing, const char* changed,
    std::function<Status(ConnectionRegistry&)> confirm) const {
  auto find_key = [id, missing](ConnectionRegistry& store) -> Result<std::string> {
    if (store.failed()) return connections::error(ConnectionError::kStorage);
    const StoredConnection* found = saved_connection(store, id);
    if (found == nullptr) return fail(missing);
    return found->credential_key();
  };
  auto key = co_await on_store(std::move(find_key));
  if (!key) co_return key.take_error();
  auto read = co_await read_secret(access_->credentials, *key);
  if (!read) co_return fail(lifecycle::kRegistryUnavailable);
  // The string read must still be the saved one; the TLS flag follows it.
  auto confirm_step =
      [id, missing, changed, confirm = std::move(confirm), key = std::move(*key),
       read = std::move(*read)](ConnectionRegistry& store) mutable -> Result<std::string> {
    if (confirm) {
      if (Status confirmed = confirm(store); !confirmed) return confirmed.take_error();
    }
    if (store.failed()) return connections::error(ConnectionError::kStorage);
    const StoredConnection* current = saved_connection(store, id);
    if (current == nullptr) return fail(missing);
    if (current->credential_key() != key) return fail(changed);
    if (!read) return read.take_error();
    auto tls = connections::uri_uses_tls(*read);
    if (!tls) return tls.take_error();
    if (Status aligned = align_tls(store, id, *tls); !aligned) return aligned.take_error();
    return std::move(*read);
  };
  co_return co_await on_store(std::move(confirm_step));
}

asio::awaitable<Result<std::string>> ConnectionLifecycle::connection_uri(std::string id) const {
  co_return co_await saved_uri(std::move(id), lifecycle::kNotFound, lifecycle::kSuperseded, {});
}

asio::awaitable<Result<lifecycle::JobClient>> ConnectionLifecycle::job_client(
    std::string id) const {
  if (Status open = co_await ensure_open(); !open) co_return open.take_error();
  co_return with_sessions([&](SessionMap& sessions) -> Result<lifecycle::JobClient> {
    auto found = sessions.find(id);
    if (found == sessions.end() || !found->second.client) return fail(lifecycle::kJobNotConnected);
    // A job outlives every operation limit: its socket must too.
    return lifecycle::JobClient{found->second.client->long_lived(), found->second.generation};
  });
}

asio::awaitable<Result<lifecycle::JobCredentials>> ConnectionLifecycle::backup_credentials(
    std::string id) const {
  if (Status open = co_await ensure_open(); !open) co_return open.take_error();
  auto token = with_sessions([&](SessionMap& sessions) -> Result<Token> {
    auto found = sessions.find(id);
    if (found == sessions.end() || !found->second.client) {
      return fail(lifecycle::kToolsNotConnected);
    }
    return found->second.generation;
  });
  if (!token) co_return token.take_error();
  // The secret is read under no lock (a locked keyring may wait for the
  // user); the second store step then finds the same session and the same
  // saved string, or answers as if the change had come first.
  auto unchanged = [self = shared_from_this(), id, held = *token](ConnectionRegistry&) -> Status {
    return self->with_sessions([&](SessionMap& sessions) -> Status {
      auto found = sessions.find(id);
      if (found == sessions.end() || !found->second.client || found->second.generation != held) {
        return fail(lifecycle::kToolsNotConnected);
      }
      return {};
    });
  };
  auto uri = co_await saved_uri(id, lifecycle::kNoLongerExists, lifecycle::kNoLongerExists,
                                std::move(unchanged));
  if (!uri) co_return uri.take_error();
  co_return lifecycle::JobCredentials{std::move(*uri), std::move(*token)};
}

bool ConnectionLifecycle::is_current(const std::string& id, const Token& token) const {
  if (!shared_->opened) return false;
  auto current = with_sessions([&](SessionMap& sessions) -> Result<bool> {
    auto found = sessions.find(id);
    return found != sessions.end() && found->second.client && found->second.generation == token;
  });
  return current && *current;
}

asio::awaitable<bool> ConnectionLifecycle::backup_target_current(std::string id,
                                                                 Token token) const {
  try {
    if (Status open = co_await ensure_open(); !open) co_return false;
    auto current = with_sessions([&](SessionMap& sessions) -> Result<bool> {
      auto found = sessions.find(id);
      return found != sessions.end() && found->second.client && found->second.generation == token;
    });
    co_return current&&* current;
  } catch (const boost::system::system_error& cancelled) {
    // A cancelled wait unwinds its task as before.
    if (cancelled.code() == asio::error::operation_aborted) throw;
    co_return false;
  } catch (...) {
    co_return false;
  }
}

asio::awaitable<Result<std::optional<std::string>>> ConnectionLifecycle::matching_connection_uri(
    std::string candidate) const {
  using Keys = std::vector<std::pair<std::string, std::string>>;
  // From the store only the saved list is read; the secrets are read after,
  // since this runs at every window focus and must never hold up other store
  // work behind the secret store.
  auto step = [candidate](ConnectionRegistry& store) -> Result<Keys> {
    const std::string invalid(connections::error_text(ConnectionError::kInvalidUri));
    if (candidate.size() > ConnectionRegistry::kMaxCandidateBytes) return fail(invalid);
    if (!connections::uri_uses_tls(candidate)) return fail(invalid);
    auto listed = store.list();
    if (!listed) return std::move(listed).take_error();
    Keys keys;
    for (const auto& summary : *listed) {
      if (const StoredConnection* connection = saved_connection(store, summary.id)) {
        keys.emplace_back(summary.id, connection->credential_key());
      }
    }
    return keys;
  };
  auto keys = co_await on_store(std::move(step));
  if (!keys) co_return keys.take_error();
  if (keys->empty()) co_return std::optional<std::string>();
  auto search = [credentials = access_->credentials, candidate = std::move(candidate),
                 keys = std::move(*keys)] { return first_match(*credentials, candidate, keys); };
  auto found = co_await runtime::try_on(runtime::blocking_pool(), std::move(search));
  if (!found) co_return fail(lifecycle::kRegistryUnavailable);
  co_return std::move(*found);
}

asio::awaitable<Result<std::vector<std::string>>> ConnectionLifecycle::metadata(
    std::string id, Listing listing) const {
  auto body = [listing = std::move(listing)](
                  Client client) -> asio::awaitable<Result<std::vector<std::string>>> {
    auto job = [listing, client = std::move(client)] { return sorted_listing(listing, client); };
    co_return co_await runtime::on_driver(std::move(job));
  };
  co_return co_await operation<std::vector<std::string>>(
      std::move(id), lifecycle::kMetadataLimit, lifecycle::kMetadataTimedOut, std::move(body));
}

asio::awaitable<Result<std::vector<std::string>>> ConnectionLifecycle::list_databases(
    std::string id) const {
  Listing listing = [](const Client& client) -> Result<std::vector<std::string>, driver::Error> {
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
                        const Client& client) -> Result<std::vector<std::string>, driver::Error> {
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
    co_return co_await runtime::on_driver(std::move(job));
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
