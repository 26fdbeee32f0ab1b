// The namespace changes of ConnectionLifecycle: creating and dropping
// databases and collections, and renaming a collection. Each is one
// connection operation whose command is handed to the driver at most once;
// from that moment on its answer is an outcome, and the connection's query
// sessions are ended unless the server refused it outright, since loaded
// results may no longer match the server.
#include <algorithm>
#include <boost/asio.hpp>

#include "db/lifecycle.hpp"
#include "db/namespaces.hpp"
#include "ids.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;

namespace {

using lifecycle::Client;
using lifecycle::WriteAttempt;

// The operation's limit, also sent as maxTimeMS so that the server gives up
// no later than we stop waiting; the majority wait is capped well inside it.
constexpr std::chrono::seconds kLimit{10};
constexpr std::int32_t kMaxTimeMs = 10000;
constexpr std::int32_t kWriteConcernTimeoutMs = 5000;

const std::string kFailed(namespaces::kFailed);

// What the operation's body found: an outcome, or its own refusal text
// before the send. Kept apart from the operation's own failures, whose
// time-out text is the same words.
struct Verdict {
  std::optional<WriteOutcome> outcome;
  std::string refusal;
};

Verdict decided(WriteOutcome outcome) { return Verdict{std::move(outcome), {}}; }
Verdict refused(std::string text) { return Verdict{std::nullopt, std::move(text)}; }

// A lookup before the send failed: the server's definite refusal of it is
// the change's refusal, in its words; anything else is a refusal of ours.
Verdict looked_up(const driver::Error& error) {
  WriteOutcome read = write_outcome::read(error);
  if (read.is(WriteOutcome::State::Rejected)) return decided(std::move(read));
  return refused(kFailed);
}

// After its first member: {w: "majority", wtimeout: 5000} and maxTimeMS,
// both numbers 32-bit.
void append_limits(bson_t* command) {
  bson_t concern;
  BSON_APPEND_DOCUMENT_BEGIN(command, "writeConcern", &concern);
  BSON_APPEND_UTF8(&concern, "w", "majority");
  BSON_APPEND_INT32(&concern, "wtimeout", kWriteConcernTimeoutMs);
  bson_append_document_end(command, &concern);
  BSON_APPEND_INT32(command, "maxTimeMS", kMaxTimeMs);
}

driver::Document mutation_command(NamespaceMutation kind, const std::string& collection) {
  driver::Document command;
  switch (kind) {
    case NamespaceMutation::CreateCollection:
    case NamespaceMutation::CreateDatabase:
      BSON_APPEND_UTF8(command.mut(), "create", collection.c_str());
      break;
    case NamespaceMutation::DropCollection:
      BSON_APPEND_UTF8(command.mut(), "drop", collection.c_str());
      break;
    case NamespaceMutation::DropDatabase:
      BSON_APPEND_INT32(command.mut(), "dropDatabase", 1);
      break;
  }
  append_limits(command.mut());
  return command;
}

std::vector<std::string> take_names(char** names) {
  std::vector<std::string> out;
  for (char** name = names; *name != nullptr; ++name) out.emplace_back(*name);
  bson_strfreev(names);
  return out;
}

// Whether the target of `kind` exists now. The listings are filtered by name
// and carry nothing else: no time limit of their own, no write concern.
Result<bool, driver::Error> exists(mongoc_client_t* client, NamespaceMutation kind,
                                   const std::string& database, const std::string& collection) {
  const bool whole = namespaces::whole_database(kind);
  bson_t opts = BSON_INITIALIZER;
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(&opts, "filter", &filter);
  BSON_APPEND_UTF8(&filter, "name", whole ? database.c_str() : collection.c_str());
  bson_append_document_end(&opts, &filter);
  bson_error_t error;
  char** names = nullptr;
  if (whole) {
    names = mongoc_client_get_database_names_with_opts(client, &opts, &error);
  } else {
    mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
    names = mongoc_database_get_collection_names_with_opts(db, &opts, &error);
    mongoc_database_destroy(db);
  }
  bson_destroy(&opts);
  if (names == nullptr) return driver::Error::from(error);
  const auto listed = take_names(names);
  if (!whole) return !listed.empty();
  return std::find(listed.begin(), listed.end(), database) != listed.end();
}

// The source's listCollections entry: {listCollections: 1, filter: {name},
// cursor: {batchSize: 2}}, of whose reply only the first element of the
// first batch is read.
driver::Document lookup_command(const std::string& collection) {
  driver::Document command;
  BSON_APPEND_INT32(command.mut(), "listCollections", 1);
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(command.mut(), "filter", &filter);
  BSON_APPEND_UTF8(&filter, "name", collection.c_str());
  bson_append_document_end(command.mut(), &filter);
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(command.mut(), "cursor", &cursor);
  BSON_APPEND_INT32(&cursor, "batchSize", 2);
  bson_append_document_end(command.mut(), &cursor);
  return command;
}

// What the lookup found out about the source.
enum class Source { Missing, Unsupported, Plain };

Result<Source> read_lookup(const bson_t& reply) {
  bson_iter_t it;
  bson_iter_t batch;
  if (!bson_iter_init_find(&it, &reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &batch) || !bson_iter_find(&batch, "firstBatch") ||
      !BSON_ITER_HOLDS_ARRAY(&batch)) {
    return fail(kFailed);
  }
  bson_iter_t element;
  if (!bson_iter_recurse(&batch, &element) || !bson_iter_next(&element) ||
      !BSON_ITER_HOLDS_DOCUMENT(&element)) {
    return Source::Missing;
  }
  std::uint32_t size = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&element, &size, &data);
  bson_t entry;
  if (!bson_init_static(&entry, data, size)) return fail(kFailed);
  return namespaces::rename_supported(entry) ? Source::Plain : Source::Unsupported;
}

driver::Document rename_command(const std::string& database, const std::string& collection,
                                const std::string& new_name) {
  driver::Document command;
  BSON_APPEND_UTF8(command.mut(), "renameCollection", (database + "." + collection).c_str());
  BSON_APPEND_UTF8(command.mut(), "to", (database + "." + new_name).c_str());
  BSON_APPEND_BOOL(command.mut(), "dropTarget", false);
  append_limits(command.mut());
  return command;
}

// Sends `command` on `database` if every permit still holds and the
// operation has not given up, and maps what comes back.
Verdict send(const driver::PooledClient& client, const std::string& database,
             const driver::Document& command, const std::vector<const WritePermit*>& permits,
             WriteAttempt& attempt, const std::function<void()>& pause) {
  if (pause) pause();
  for (const WritePermit* permit : permits) {
    if (auto permitted = permit->check(); !permitted) {
      return decided(WriteOutcome::blocked(permitted.error()));
    }
  }
  // Past this point the command may reach the server.
  if (!attempt.begin()) return refused(kFailed);
  return decided(namespaces::outcome(client.command(database.c_str(), command.get())));
}

// Runs a change's body as one connection operation under the 10-second
// limit and ends the connection's query sessions when the command was handed
// to the driver and may have run: a refusal the server answered by its code
// leaves them running.
struct Ran {
  Result<Verdict> result;
  bool sent;
};

template <typename Body>
asio::awaitable<Ran> run_change(const ConnectionLifecycle& lifecycle, std::string id, Body body,
                                std::shared_ptr<WriteAttempt> attempt) {
  auto result =
      co_await lifecycle.operation<Verdict>(id, kLimit, kFailed, std::move(body), attempt);
  const WriteOutcome* answered = result && result->outcome ? &*result->outcome : nullptr;
  if (lifecycle::may_have_run(*attempt, answered)) lifecycle.query_sessions()->invalidate(id);
  co_return Ran{std::move(result), attempt->attempted()};
}

}  // namespace

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::mutate_namespace(
    std::string id, std::string database, std::optional<std::string> collection,
    std::optional<std::string> confirmation, NamespaceMutation kind) const {
  const bool whole = namespaces::whole_database(kind);
  const bool creates =
      kind == NamespaceMutation::CreateCollection || kind == NamespaceMutation::CreateDatabase;
  // A drop of a whole database names no collection; every other kind needs one.
  if (whole && !creates) collection.reset();
  if (!whole || creates) {
    if (!collection) co_return WriteOutcome::not_sent(kFailed);
  }
  if (auto valid = namespaces::validate(database, collection, confirmation); !valid) {
    co_return WriteOutcome::not_sent(kFailed);
  }
  auto permit = whole ? policy_.permit(id, database) : policy_.permit(id, database, *collection);
  if (!permit) co_return WriteOutcome::blocked(permit.error());

  auto attempt = std::make_shared<WriteAttempt>();
  std::function<void()> pause;
  {
    std::lock_guard lock(connect_mutex_);
    pause = write_pause_;
  }
  auto body = [kind, database, collection = collection.value_or(std::string()),
               permit = std::move(*permit), attempt,
               pause = std::move(pause)](Client client) -> asio::awaitable<Result<Verdict>> {
    auto job = [kind, database, collection, permit, attempt, pause,
                client = std::move(client)]() -> Result<Verdict> {
      auto popped = client->pop();
      if (!popped) return refused(kFailed);
      auto found = exists((*popped)->get(), kind, database, collection);
      if (!found) return looked_up(found.error());
      switch (kind) {
        case NamespaceMutation::CreateCollection:
          if (*found) return decided(WriteOutcome::conflict());
          break;
        case NamespaceMutation::CreateDatabase:
          // A database that exists is not the user's to "create": an error,
          // not a conflict.
          if (*found) return refused(kFailed);
          break;
        case NamespaceMutation::DropCollection:
        case NamespaceMutation::DropDatabase:
          if (!*found) return decided(WriteOutcome::conflict());
          break;
      }
      const auto command = mutation_command(kind, collection);
      return send(**popped, database, command, {&permit}, *attempt, pause);
    };
    co_return co_await runtime::on_driver(std::move(job));
  };
  auto ran = co_await run_change(*this, id, std::move(body), attempt);
  auto& result = ran.result;
  const bool sent = ran.sent;
  if (!result) {
    if (sent) co_return WriteOutcome::unknown();
    co_return WriteOutcome::not_sent(kFailed);
  }
  if (result->outcome) co_return std::move(*result->outcome);
  // A refusal of the body's own is always one before the send: once the
  // command is handed over, the answer is an outcome.
  co_return WriteOutcome::not_sent(kFailed);
}

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::rename_collection(
    JobClaims claims, std::string id, std::string database, std::string collection,
    std::string new_name) const {
  // Write protection first: a protected target is told so even when the
  // names would be refused.
  auto source_permit = policy_.permit(id, database, collection);
  if (!source_permit) co_return WriteOutcome::blocked(source_permit.error());
  auto target_permit = policy_.permit(id, database, new_name);
  if (!target_permit) co_return WriteOutcome::blocked(target_permit.error());
  if (!namespaces::validate(database, collection, std::nullopt) ||
      !namespaces::validate(database, new_name, std::nullopt)) {
    co_return WriteOutcome::not_sent(kFailed);
  }
  if (new_name == collection) {
    co_return WriteOutcome::not_sent(std::string(namespaces::kRenameSameName));
  }
  Claim claim;
  claim.writes.push_back(Resource::namespace_(id, database, collection));
  claim.writes.push_back(Resource::namespace_(id, database, new_name));
  // Released once the answer is formed, on every path.
  auto held = claims.acquire(ids::new_uuid_v4(), std::move(claim));
  if (!held) co_return WriteOutcome::blocked(held.error());

  auto attempt = std::make_shared<WriteAttempt>();
  std::function<void()> pause;
  {
    std::lock_guard lock(connect_mutex_);
    pause = write_pause_;
  }
  auto body = [database, collection, new_name, source = std::move(*source_permit),
               target = std::move(*target_permit), attempt,
               pause = std::move(pause)](Client client) -> asio::awaitable<Result<Verdict>> {
    auto job = [database, collection, new_name, source, target, attempt, pause,
                client = std::move(client)]() -> Result<Verdict> {
      auto popped = client->pop();
      if (!popped) return refused(kFailed);
      const auto lookup = lookup_command(collection);
      auto listed = (*popped)->command(database.c_str(), lookup.get());
      if (!listed) return looked_up(listed.error());
      auto found = read_lookup(listed->get());
      if (!found) return refused(kFailed);
      if (*found == Source::Missing) return decided(WriteOutcome::conflict());
      if (*found == Source::Unsupported) {
        return decided(WriteOutcome::not_sent(std::string(namespaces::kRenameUnsupported)));
      }
      const auto command = rename_command(database, collection, new_name);
      return send(**popped, "admin", command, {&source, &target}, *attempt, pause);
    };
    co_return co_await runtime::on_driver(std::move(job));
  };
  auto ran = co_await run_change(*this, id, std::move(body), attempt);
  auto& result = ran.result;
  const bool sent = ran.sent;
  if (!result) {
    if (sent) co_return WriteOutcome::unknown();
    co_return WriteOutcome::not_sent(kFailed);
  }
  if (result->outcome) co_return std::move(*result->outcome);
  co_return WriteOutcome::not_sent(kFailed);
}

}  // namespace velnor
