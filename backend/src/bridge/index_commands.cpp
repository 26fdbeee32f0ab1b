// The index commands: list a collection's indexes; create, drop, modify and
// rebuild one index. Each change answers an outcome (write protection's
// refusal is "blocked"); the definition is read, with its rules for shape,
// before the command runs.
#include "bridge/index_commands.hpp"

#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/indexes.hpp"
#include "db/lifecycle.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

using Call = std::shared_ptr<Invocation>;

// The four commands that change an index end here. Only a failed Result becomes an error answer;
// whatever WriteOutcome came back is sent as a success, so a caller reads the outcome itself to
// learn what happened to the index.
Answer change_answer(const Result<WriteOutcome>& result) {
  if (!result) return error_text(result.error());
  return ok_json(result->to_json());
}

}  // namespace

// The bodies of create_index and rebuild_index take the parsed argument out as `IndexDefinition`,
// so the type read_definition yields and the type named there have to stay the same.
RecordReader index_definition_reader() { return record_reader(&indexes::read_definition); }

void register_index_commands(Bodies& bodies) {
  // `call` is taken by value, which keeps the Invocation and its arguments alive in the coroutine
  // frame while the registry works.
  bodies["create_index"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->create_index(
        call->text("id"), call->text("database"), call->text("collection"),
        call->record<IndexDefinition>("definition"));
    co_return change_answer(result);
  };
  bodies["drop_index"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->drop_index(
        call->text("id"), call->text("database"), call->text("collection"), call->text("name"));
    co_return change_answer(result);
  };
  // Answers a list instead of a WriteOutcome, so it bypasses change_answer and forms both answers
  // itself.
  bodies["list_indexes"].async = [](Call call) -> asio::awaitable<Answer> {
    auto listed = co_await call->state().registry->list_indexes(
        call->text("id"), call->text("database"), call->text("collection"));
    if (!listed) co_return error_text(listed.error());
    co_return ok_json(indexes::to_json(*listed));
  };
  bodies["rebuild_index"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->rebuild_index(
        call->text("id"), call->text("database"), call->text("collection"), call->text("name"),
        call->record<IndexDefinition>("definition"));
    co_return change_answer(result);
  };
  bodies["modify_index"].async = [](Call call) -> asio::awaitable<Answer> {
    // The two settings are optional and no default is filled in here: an absent expireAfterSeconds
    // stays distinct from 0, and an absent hidden from false.
    auto result = co_await call->state().registry->modify_index(
        call->text("id"), call->text("database"), call->text("collection"), call->text("name"),
        call->opt_boolean("hidden"), call->opt_i64("expireAfterSeconds"));
    co_return change_answer(result);
  };
}

}  // namespace velnor::bridge
