// The writes of ConnectionLifecycle: save, delete and insert of one
// document, and the bulk set and rename over a scope with their counts. Each
// write is one connection operation whose write may be attempted at most
// once and never after the caller was told it was not.
#include <boost/asio.hpp>

#include "db/bulk_update.hpp"
#include "db/document_edit.hpp"
#include "db/document_insert.hpp"
#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "db/write_policy.hpp"
#include "runtime.hpp"

// Every job, and every answer handed to one, is bound to a name before it is
// awaited: GCC 12 destroys a temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;

namespace {

using lifecycle::Client;
using lifecycle::may_have_run;
using lifecycle::WriteAttempt;

constexpr auto kWriteWait =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(document_edit::kWriteLimit);

// What a write needs on the driver's thread besides its collection.
struct WriteContext {
  Client client;
  std::string database;
  std::string collection;
  WritePermit permit;
  std::shared_ptr<WriteAttempt> attempt;
  std::function<void()> pause;
  std::string timeout_text;
  bool needs_unchanged_filter;
  // How long the write is awaited once queued for the driver.
  std::chrono::steady_clock::duration wait = kWriteWait;
  // Whether a refusal before the attempt answers as an outcome ("not sent",
  // or "blocked" by write protection) instead of as its error text.
  bool refusals_as_outcomes = false;
};

// The outcome an answer carries.
WriteOutcome& outcome_of(WriteOutcome& outcome) { return outcome; }
template <typename Answer>
WriteOutcome& outcome_of(Answer& answer) {
  return answer.outcome;
}

// A refusal before the attempt: its outcome when the caller answers those
// as outcomes, else its text.
template <typename T>
Result<T> refused(bool as_outcome, WriteOutcome outcome, std::string text) {
  if (!as_outcome) return fail(std::move(text));
  T out{};
  outcome_of(out) = std::move(outcome);
  return out;
}

// A refusal before anything was sent, with its reason.
template <typename T>
Result<T> not_sent(bool as_outcome, std::string text) {
  return refused<T>(as_outcome, WriteOutcome::not_sent(text), text);
}

// Runs one write on the driver's blocking thread. The permit check, the
// start of the attempt and the driver call follow each other there with
// nothing that waits in between: a check made before the hop to the pool
// could lapse while the job waits in its queue. Once handed to the driver the
// write is awaited at most the context's wait; a job still short of its
// attempt by then is abandoned and may never write.
template <typename T, typename Write>
asio::awaitable<Result<T>> write_once(WriteContext context, T unknown, Write write) {
  auto attempt = context.attempt;
  std::string timeout_text = context.timeout_text;
  const auto wait = context.wait;
  const bool as_outcome = context.refusals_as_outcomes;
  auto job = [context = std::move(context), write = std::move(write)]() mutable -> Result<T> {
    const bool as_outcome = context.refusals_as_outcomes;
    auto popped = context.client->pop();
    if (!popped) return not_sent<T>(as_outcome, context.timeout_text);
    mongoc_client_t* client = (*popped)->get();
    if (context.needs_unchanged_filter) {
      auto checked = document_edit::check_unchanged_filter(client);
      if (!checked) return not_sent<T>(as_outcome, checked.error());
      // No server to send it to: the write would find none either.
      if (*checked) {
        T out{};
        outcome_of(out) = std::move(**checked);
        return out;
      }
    }
    if (context.pause) context.pause();
    if (auto permitted = context.permit.check(); !permitted) {
      return refused<T>(as_outcome, WriteOutcome::blocked(permitted.error()), permitted.error());
    }
    if (!context.attempt->begin()) return not_sent<T>(as_outcome, context.timeout_text);
    mongoc_collection_t* collection =
        mongoc_client_get_collection(client, context.database.c_str(), context.collection.c_str());
    T outcome = write(collection);
    mongoc_collection_destroy(collection);
    return outcome;
  };
  auto raced = co_await runtime::race_deadline(runtime::on_driver(std::move(job)), wait);
  if (raced) co_return std::move(*raced);
  if (attempt->abandon()) co_return not_sent<T>(as_outcome, timeout_text);
  co_return unknown;
}

// A write whose operation failed: unknown once its attempt began, since it
// may have committed; else it never left (no client, not connected, the
// connection changed, or the time ran out first), and the failure says why.
// Read once the operation is over, when the attempt can no longer begin.
WriteOutcome unsent_or_unknown(const WriteAttempt& attempt, const std::string& failure) {
  if (attempt.attempted()) return WriteOutcome::unknown();
  return WriteOutcome::not_sent(failure);
}

}  // namespace

void ConnectionLifecycle::set_write_pause(std::function<void()> pause) {
  std::lock_guard lock(connect_mutex_);
  write_pause_ = std::move(pause);
}

// The bulk requests are checked on the blocking pool, off the runtime's
// threads: up to 1 MiB of filter text and 4 MiB of value. Date shortcuts in
// the filter resolve against the time of the check.

asio::awaitable<Result<ConnectionLifecycle::Count>> ConnectionLifecycle::count_bulk_update(
    std::string id, std::string database, std::string collection, std::optional<std::string> filter,
    std::vector<std::string> path) const {
  auto check = [database, collection, filter = std::move(filter), path = std::move(path)] {
    return bulk_update::request(database, collection, filter, path, std::nullopt,
                                std::chrono::system_clock::now());
  };
  auto request = co_await runtime::on_blocking(std::move(check));
  if (!request) co_return request.take_error();
  co_return co_await count_matching(std::move(id), std::move(database), std::move(collection),
                                    std::move(request->filter));
}

asio::awaitable<Result<ConnectionLifecycle::Count>> ConnectionLifecycle::count_bulk_rename(
    std::string id, std::string database, std::string collection, std::optional<std::string> filter,
    std::vector<std::string> path, std::string name) const {
  auto check = [database, collection, filter = std::move(filter), path = std::move(path),
                name = std::optional<std::string>(std::move(name))] {
    return bulk_update::request(database, collection, filter, path, name,
                                std::chrono::system_clock::now());
  };
  auto request = co_await runtime::on_blocking(std::move(check));
  if (!request) co_return request.take_error();
  co_return co_await count_matching(std::move(id), std::move(database), std::move(collection),
                                    std::move(request->filter));
}

asio::awaitable<Result<bulk_update::BulkAnswer>> ConnectionLifecycle::bulk_update(
    std::string id, std::string database, std::string collection, std::optional<std::string> filter,
    std::vector<std::string> path, BsonValue value) const {
  using Prepared = std::pair<native::Document, native::Document>;
  auto check = [database, collection, filter = std::move(filter), path = std::move(path),
                value = std::move(value)]() mutable -> Result<Prepared> {
    auto request = bulk_update::request(database, collection, filter, path, std::nullopt,
                                        std::chrono::system_clock::now());
    if (!request) return request.take_error();
    auto update = bulk_update::update(request->path, std::move(value));
    if (!update) return update.take_error();
    return Prepared{std::move(request->filter), std::move(*update)};
  };
  auto prepared = co_await runtime::on_blocking(std::move(check));
  // A name, path, value or filter refused: nothing was sent.
  if (!prepared) co_return bulk_update::BulkAnswer{WriteOutcome::not_sent(prepared.error())};
  co_return co_await update_matching(std::move(id), std::move(database), std::move(collection),
                                     std::move(prepared->first), std::move(prepared->second));
}

asio::awaitable<Result<bulk_update::BulkAnswer>> ConnectionLifecycle::bulk_rename(
    std::string id, std::string database, std::string collection, std::optional<std::string> filter,
    std::vector<std::string> path, std::string name) const {
  using Prepared = std::pair<native::Document, native::Document>;
  auto check = [database, collection, filter = std::move(filter), path = std::move(path),
                name = std::move(name)]() -> Result<Prepared> {
    auto request = bulk_update::request(database, collection, filter, path, name,
                                        std::chrono::system_clock::now());
    if (!request) return request.take_error();
    // Passes again, since the request passed: only the new path is wanted.
    auto new_path = bulk_update::rename_path(path, name);
    if (!new_path) return new_path.take_error();
    return Prepared{std::move(request->filter), bulk_update::rename(request->path, *new_path)};
  };
  auto prepared = co_await runtime::on_blocking(std::move(check));
  // A name, path, value or filter refused: nothing was sent.
  if (!prepared) co_return bulk_update::BulkAnswer{WriteOutcome::not_sent(prepared.error())};
  co_return co_await update_matching(std::move(id), std::move(database), std::move(collection),
                                     std::move(prepared->first), std::move(prepared->second));
}

asio::awaitable<Result<ConnectionLifecycle::Count>> ConnectionLifecycle::count_matching(
    std::string id, std::string database, std::string collection, native::Document filter) const {
  auto shared = std::make_shared<const native::Document>(std::move(filter));
  auto body = [database = std::move(database), collection = std::move(collection),
               shared](Client client) {
    auto job = [client = std::move(client), database, collection, shared]() -> Result<Count> {
      auto popped = client->pop();
      if (!popped) return fail(bulk_update::kCountFailed);
      mongoc_collection_t* coll =
          mongoc_client_get_collection((*popped)->get(), database.c_str(), collection.c_str());
      auto counted = bulk_update::count_matching(coll, *shared->get());
      mongoc_collection_destroy(coll);
      return counted;
    };
    return runtime::on_driver(std::move(job));
  };
  co_return co_await operation<Count>(std::move(id), bulk_limits().count,
                                      bulk_update::kCountTimedOut, std::move(body));
}

asio::awaitable<Result<bulk_update::BulkAnswer>> ConnectionLifecycle::update_matching(
    std::string id, std::string database, std::string collection, native::Document filter,
    native::Document update) const {
  using bulk_update::BulkAnswer;
  auto permit = policy_.permit(id, database, collection);
  if (!permit) co_return BulkAnswer{WriteOutcome::blocked(permit.error())};
  const lifecycle::BulkLimits limits = bulk_limits();
  auto attempt = std::make_shared<WriteAttempt>();
  auto shared = std::make_shared<const std::pair<native::Document, native::Document>>(
      std::move(filter), std::move(update));
  auto body = [context = WriteContext{{},
                                      std::move(database),
                                      std::move(collection),
                                      std::move(*permit),
                                      attempt,
                                      write_pause(),
                                      bulk_update::kTimedOut,
                                      false,
                                      limits.write_wait},
               shared](Client client) mutable -> asio::awaitable<Result<BulkAnswer>> {
    context.client = std::move(client);
    auto write = [shared](mongoc_collection_t* coll) {
      return bulk_update::update_matching(coll, *shared->first.get(), *shared->second.get());
    };
    BulkAnswer unknown{WriteOutcome::unknown()};
    co_return co_await write_once(std::move(context), std::move(unknown), std::move(write));
  };
  auto result = co_await operation<BulkAnswer>(id, limits.write, bulk_update::kTimedOut,
                                               std::move(body), attempt);
  // Loaded pages may show values that are gone, unless the server refused it.
  if (may_have_run(*attempt, result ? &result->outcome : nullptr)) sessions_->invalidate(id);
  if (attempt->attempted() && !result) co_return BulkAnswer{WriteOutcome::unknown()};
  // Never handed to the driver: the permit ended on the driver's thread, or
  // no client, no connection or no time was left for it.
  if (!result) {
    if (result.error().starts_with(write_policy::kMarker)) {
      co_return BulkAnswer{WriteOutcome::blocked(result.error())};
    }
    co_return BulkAnswer{WriteOutcome::not_sent(result.error())};
  }
  co_return result;
}

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::save_document(
    std::string id, std::string database, std::string collection, BsonValue original,
    BsonValue replacement) const {
  auto permit = policy_.permit(id, database, collection);
  if (!permit) co_return WriteOutcome::blocked(permit.error());
  if (auto valid = documents::validate_request(database, collection, 1); !valid) {
    co_return WriteOutcome::not_sent(valid.error());
  }
  auto prepared = document_edit::prepare(std::move(original), std::move(replacement));
  if (!prepared) co_return WriteOutcome::not_sent(prepared.error());

  auto attempt = std::make_shared<WriteAttempt>();
  std::function<void()> pause = write_pause();
  auto shared = std::make_shared<document_edit::PreparedSave>(std::move(*prepared));
  auto body = [context = WriteContext{{},
                                      std::move(database),
                                      std::move(collection),
                                      std::move(*permit),
                                      attempt,
                                      std::move(pause),
                                      document_edit::kSaveTimedOut,
                                      true,
                                      kWriteWait,
                                      true},
               shared](Client client) mutable -> asio::awaitable<Result<WriteOutcome>> {
    context.client = std::move(client);
    auto write = [shared](mongoc_collection_t* coll) {
      return document_edit::write_outcome(coll, *shared->filter.get(), *shared->replacement.get());
    };
    WriteOutcome unknown = WriteOutcome::unknown();
    co_return co_await write_once(std::move(context), std::move(unknown), std::move(write));
  };
  auto result = co_await operation<WriteOutcome>(
      id, document_edit::kSaveLimit, document_edit::kSaveTimedOut, std::move(body), attempt);
  if (!result) co_return unsent_or_unknown(*attempt, result.error());
  co_return result;
}

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::delete_document(
    std::string id, std::string database, std::string collection, BsonValue original) const {
  auto permit = policy_.permit(id, database, collection);
  if (!permit) co_return WriteOutcome::blocked(permit.error());
  if (auto valid = documents::validate_request(database, collection, 1); !valid) {
    co_return WriteOutcome::not_sent(valid.error());
  }
  auto document = document_edit::document(std::move(original));
  if (!document) co_return WriteOutcome::not_sent(document.error());
  auto filter = document_edit::original_filter(*document->get());
  if (!filter) co_return WriteOutcome::not_sent(filter.error());

  auto attempt = std::make_shared<WriteAttempt>();
  std::function<void()> pause = write_pause();
  auto shared = std::make_shared<native::Document>(std::move(*filter));
  auto body = [context = WriteContext{{},
                                      std::move(database),
                                      std::move(collection),
                                      std::move(*permit),
                                      attempt,
                                      std::move(pause),
                                      document_edit::kDeleteTimedOut,
                                      true,
                                      kWriteWait,
                                      true},
               shared](Client client) mutable -> asio::awaitable<Result<WriteOutcome>> {
    context.client = std::move(client);
    auto write = [shared](mongoc_collection_t* coll) {
      return document_edit::delete_outcome(coll, *shared->get());
    };
    WriteOutcome unknown = WriteOutcome::unknown();
    co_return co_await write_once(std::move(context), std::move(unknown), std::move(write));
  };
  auto result = co_await operation<WriteOutcome>(
      id, document_edit::kDeleteLimit, document_edit::kDeleteTimedOut, std::move(body), attempt);
  // The loaded pages may now show a document that is gone, unless the
  // server refused the delete.
  if (may_have_run(*attempt, result ? &*result : nullptr)) sessions_->invalidate(id);
  if (!result) co_return unsent_or_unknown(*attempt, result.error());
  co_return result;
}

asio::awaitable<Result<document_insert::InsertAnswer>> ConnectionLifecycle::insert_document(
    std::string id, std::string database, std::string collection, std::string source) const {
  using document_insert::InsertAnswer;
  // The permit comes first: a protected target is refused before any name is
  // looked at.
  auto permit = policy_.permit(id, database, collection);
  if (!permit) co_return InsertAnswer{WriteOutcome::blocked(permit.error()), {}};
  if (auto allowed = document_insert::check_namespace(database, collection); !allowed) {
    co_return InsertAnswer{WriteOutcome::not_sent(allowed.error()), {}};
  }
  // Up to 4 MiB of text: parsed off the runtime's threads.
  auto parse = [source = std::move(source)] { return document_insert::prepare(source); };
  auto prepared = co_await runtime::on_blocking(std::move(parse));
  if (!prepared) co_return InsertAnswer{WriteOutcome::not_sent(prepared.error()), {}};

  const BsonValue inserted_id = prepared->inserted_id.clone();
  auto attempt = std::make_shared<WriteAttempt>();
  std::function<void()> pause = write_pause();
  auto shared = std::make_shared<document_insert::Prepared>(std::move(*prepared));
  auto body = [context = WriteContext{{},
                                      std::move(database),
                                      std::move(collection),
                                      std::move(*permit),
                                      attempt,
                                      std::move(pause),
                                      document_insert::kTimedOut,
                                      false,
                                      kWriteWait,
                                      true},
               shared](Client client) mutable -> asio::awaitable<Result<InsertAnswer>> {
    context.client = std::move(client);
    auto write = [shared](mongoc_collection_t* coll) {
      return InsertAnswer{document_insert::insert_outcome(coll, *shared->document.get()),
                          shared->inserted_id.clone()};
    };
    InsertAnswer unknown{WriteOutcome::unknown(), shared->inserted_id.clone()};
    co_return co_await write_once(std::move(context), std::move(unknown), std::move(write));
  };
  auto result = co_await operation<InsertAnswer>(
      id, document_insert::kOperationLimit, document_insert::kTimedOut, std::move(body), attempt);
  // The loaded pages may now miss the document, unless the server refused it.
  if (may_have_run(*attempt, result ? &result->outcome : nullptr)) sessions_->invalidate(id);
  if (!result)
    co_return InsertAnswer{unsent_or_unknown(*attempt, result.error()), inserted_id.clone()};
  co_return result;
}

}  // namespace velnor
