// The document-editing commands: the live check of typed document text, and
// saving, deleting and inserting one document.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/document_edit.hpp"
#include "db/lifecycle.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

using Call = std::shared_ptr<Invocation>;

template <typename T>
Answer outcome_answer(const Result<T>& result) {
  if (!result) return error_text(result.error());
  return ok_json(result->to_json());
}

}  // namespace

void register_document_commands(Bodies& bodies) {
  // Runs on the GTK thread while the user types: bounded by the 4 MiB source
  // limit, and the value is written once, straight into the answer.
  bodies["parse_document_edit"].sync = [](Invocation& call) -> Answer {
    std::string json;
    auto value = document_edit::parse_document_edit(call.text("source"), json);
    if (!value) return error_text(value.error());
    return ok_json(std::move(json));
  };

  bodies["save_document"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->save_document(
        call->text("id"), call->text("database"), call->text("collection"),
        call->record<BsonValue>("original").clone(),
        call->record<BsonValue>("replacement").clone());
    co_return outcome_answer(result);
  };

  bodies["delete_document"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->delete_document(
        call->text("id"), call->text("database"), call->text("collection"),
        call->record<BsonValue>("original").clone());
    co_return outcome_answer(result);
  };

  bodies["insert_document"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->insert_document(
        call->text("id"), call->text("database"), call->text("collection"), call->text("source"));
    co_return outcome_answer(result);
  };
}

}  // namespace velnor::bridge
