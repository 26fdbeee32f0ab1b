// The index changes of ConnectionLifecycle: creating, dropping and modifying
// one index. Each sends exactly one command through change_indexes, which
// tells a change never sent ("not_sent", write protection "blocked") and a
// definite refusal ("rejected") from a change that may have taken effect
// ("unknown"): only a change whose command was handed to the driver. Index changes leave
// the query sessions running: loaded results stay right whatever the
// indexes are.
#include <boost/asio.hpp>

#include "db/index_attempt.hpp"
#include "db/indexes.hpp"
#include "db/lifecycle.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;

namespace {

constexpr const char* kTimedOut = "The index change timed out.";
constexpr const char* kChangedUnknown =
    "The connection changed or the request took too long, so the outcome is unknown. Refresh the "
    "list to check.";

using State = WriteOutcome::State;

WriteOutcome unknown(std::string message) {
  return indexes::with_text(State::Unknown, std::move(message));
}
WriteOutcome not_sent(std::string message) {
  return indexes::with_text(State::NotSent, std::move(message));
}

// What the body of the change's operation came to, kept apart from the
// operation's own failures.
struct Verdict {
  Result<WriteOutcome> answer;
};

// The texts of one kind of change for each way its command can end.
struct Texts {
  std::string applied;
  std::string unknown;
  // Code 27 (IndexNotFound) has its own text, except for a create.
  std::optional<std::string> missing;
};

WriteOutcome answer(indexes::Step step, const Texts& texts) {
  if (std::holds_alternative<indexes::Reply>(step)) {
    return indexes::with_text(State::Applied, texts.applied);
  }
  if (auto* uncertain = std::get_if<indexes::Unknown>(&step)) {
    WriteOutcome out = std::move(uncertain->outcome);
    out.message = texts.unknown;
    if (!uncertain->said.empty()) out.message += " MongoDB said: " + uncertain->said;
    return out;
  }
  auto& rejected = std::get<indexes::Rejected>(step);
  if (rejected.code == 27 && texts.missing) {
    // The index is not there: not the state the change needs.
    WriteOutcome out = std::move(rejected.outcome);
    out.state = State::Conflict;
    out.message = *texts.missing;
    return out;
  }
  return std::move(rejected.outcome);
}

}  // namespace

void ConnectionLifecycle::set_index_limits(indexes::Limits limits) {
  std::lock_guard lock(connect_mutex_);
  index_limits_ = limits;
}

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::change_indexes(
    std::string id, std::string database, IndexStep step,
    std::shared_ptr<indexes::Note> note) const {
  indexes::Limits limits;
  {
    std::lock_guard lock(connect_mutex_);
    limits = index_limits_;
  }
  auto change = std::make_shared<indexes::ChangeAttempt>();
  // Closed however this ends, also when the command that awaits it is
  // dropped: a command still waiting for a client is then never sent.
  struct Closer {
    std::shared_ptr<indexes::ChangeAttempt> change;
    ~Closer() { change->close(); }
  } closer{change};
  auto body = [change, database, limits, step = std::move(step)](
                  lifecycle::Client client) -> asio::awaitable<Result<Verdict>> {
    auto ran = step(indexes::Database{std::move(client), database, limits, change});
    Result<WriteOutcome> answer = co_await std::move(ran);
    co_return Verdict{std::move(answer)};
  };
  auto result =
      co_await operation<Verdict>(std::move(id), limits.change, kTimedOut, std::move(body));
  // Whatever the step left running sends nothing more.
  const bool attempted = change->close();
  if (!result) {
    if (attempted) {
      std::string message = kChangedUnknown;
      if (note) {
        if (std::string added = note->get(); !added.empty()) message += " " + added;
      }
      co_return unknown(std::move(message));
    }
    // The connection could not be used, or the limit ran out, before any
    // command of the change was handed to the driver: nothing was sent.
    co_return not_sent(result.error());
  }
  co_return std::move(result->answer);
}

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::create_index(
    std::string id, std::string database, std::string collection,
    IndexDefinition definition) const {
  auto permit = indexes::permit_change(policy_, id, database, collection);
  if (!permit) co_return permit.take_error();
  auto spec = indexes::index_spec(definition);
  if (!spec) co_return not_sent(spec.error());
  const std::string name = indexes::name_of(spec->get());
  Texts texts{"Created index " + name + ".",
              "Index " + name +
                  " is still building on the server, or its outcome is unknown. Refresh the list "
                  "to check.",
              std::nullopt};
  std::function<void()> pause;
  {
    std::lock_guard lock(connect_mutex_);
    pause = write_pause_;
  }
  auto step =
      [permit = std::move(*permit), collection, spec = std::move(*spec), texts = std::move(texts),
       pause = std::move(pause)](indexes::Database db) -> asio::awaitable<Result<WriteOutcome>> {
    if (pause) pause();
    if (auto permitted = permit.check(); !permitted) {
      co_return WriteOutcome::blocked(permitted.error());
    }
    auto sent = indexes::create(std::move(db), collection, spec);
    indexes::Step done = co_await std::move(sent);
    co_return answer(std::move(done), texts);
  };
  auto changed = change_indexes(std::move(id), std::move(database), std::move(step));
  co_return co_await std::move(changed);
}

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::drop_index(std::string id,
                                                                      std::string database,
                                                                      std::string collection,
                                                                      std::string name) const {
  auto permit = indexes::permit_change(policy_, id, database, collection);
  if (!permit) co_return permit.take_error();
  if (auto valid = indexes::validate_name(name); !valid) co_return not_sent(valid.error());
  Texts texts{"Dropped index " + name + ".",
              "Whether index " + name + " was dropped is unknown. Refresh the list to check.",
              indexes::gone(name)};
  std::function<void()> pause;
  {
    std::lock_guard lock(connect_mutex_);
    pause = write_pause_;
  }
  auto step =
      [permit = std::move(*permit), collection, name, texts = std::move(texts),
       pause = std::move(pause)](indexes::Database db) -> asio::awaitable<Result<WriteOutcome>> {
    if (pause) pause();
    if (auto permitted = permit.check(); !permitted) {
      co_return WriteOutcome::blocked(permitted.error());
    }
    auto sent = indexes::drop(std::move(db), collection, name);
    indexes::Step done = co_await std::move(sent);
    co_return answer(std::move(done), texts);
  };
  auto changed = change_indexes(std::move(id), std::move(database), std::move(step));
  co_return co_await std::move(changed);
}

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::modify_index(
    std::string id, std::string database, std::string collection, std::string name,
    std::optional<bool> hidden, std::optional<std::int64_t> expire_after_seconds) const {
  auto permit = indexes::permit_change(policy_, id, database, collection);
  if (!permit) co_return permit.take_error();
  if (auto valid = indexes::validate_name(name); !valid) co_return not_sent(valid.error());
  driver::Document index;
  bson_append_utf8(index.mut(), "name", 4, name.data(), static_cast<int>(name.size()));
  std::string changes;
  if (hidden) {
    BSON_APPEND_BOOL(index.mut(), "hidden", *hidden);
    changes = *hidden ? "hidden" : "visible to queries";
  }
  if (expire_after_seconds) {
    auto seconds = indexes::ttl(*expire_after_seconds);
    if (!seconds) co_return not_sent(seconds.error());
    BSON_APPEND_INT32(index.mut(), "expireAfterSeconds", *seconds);
    if (!changes.empty()) changes += ", ";
    changes += "documents expire after " + std::to_string(*seconds) + " seconds";
  }
  if (changes.empty()) co_return not_sent("Nothing to change.");
  Texts texts{"Index " + name + ": " + changes + ".",
              "Whether index " + name + " changed is unknown. Refresh the list to check.",
              indexes::gone(name)};
  std::function<void()> pause;
  {
    std::lock_guard lock(connect_mutex_);
    pause = write_pause_;
  }
  auto step =
      [permit = std::move(*permit), collection, index = std::move(index), texts = std::move(texts),
       pause = std::move(pause)](indexes::Database db) -> asio::awaitable<Result<WriteOutcome>> {
    driver::Document command;
    BSON_APPEND_UTF8(command.mut(), "collMod", collection.c_str());
    BSON_APPEND_DOCUMENT(command.mut(), "index", &index.get());
    const auto concern = indexes::majority();
    BSON_APPEND_DOCUMENT(command.mut(), "writeConcern", &concern.get());
    if (pause) pause();
    if (auto permitted = permit.check(); !permitted) {
      co_return WriteOutcome::blocked(permitted.error());
    }
    const auto limit = db.limits.command;
    auto sent = indexes::command(std::move(db), std::move(command), limit);
    indexes::Step done = co_await std::move(sent);
    co_return answer(std::move(done), texts);
  };
  auto changed = change_indexes(std::move(id), std::move(database), std::move(step));
  co_return co_await std::move(changed);
}

}  // namespace velnor
