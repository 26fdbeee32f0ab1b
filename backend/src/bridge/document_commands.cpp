// The document-editing commands: the live check of typed document text;
// saving, deleting and inserting one document; and the bulk set and rename
// of one property with their counts.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/document_edit.hpp"
#include "db/lifecycle.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

using Call = std::shared_ptr<Invocation>;

// Works for a result whose value type has a `to_json()` member returning what `ok_json` accepts.
// The error is tested first, since a failed result has no value to dereference.
template <typename T>
Answer outcome_answer(const Result<T>& result) {
  if (!result) return error_text(result.error());
  return ok_json(result->to_json());
}

// Counts go through `bulk_update::count_json` instead of a `to_json()` member, hence a separate
// helper next to `outcome_answer`.
Answer count_answer(const Result<ConnectionLifecycle::Count>& result) {
  if (!result) return error_text(result.error());
  return ok_json(bulk_update::count_json(*result));
}

}  // namespace

void register_document_commands(Bodies& bodies) {
  // Runs on the GTK thread while the user types: bounded by the 4 MiB source
  // limit, and the value is written once, straight into the answer.
  bodies["parse_document_edit"].sync = [](Invocation& call) -> Answer {
    // Filled by the parser through its reference parameter. The returned `value` only tells
    // success from failure, and on failure this text is discarded.
    std::string json;
    auto value = document_edit::parse_document_edit(call.text("source"), json);
    if (!value) return error_text(value.error());
    return ok_json(std::move(json));
  };

  // `call` is taken by value, so the coroutine frame holds a share of the invocation and its
  // arguments outlive the suspension at `co_await`. The other async bodies here rely on the same
  // rule.
  bodies["save_document"].async = [](Call call) -> asio::awaitable<Answer> {
    // Both the document as the page knew it and its replacement are handed over, as clones,
    // leaving the invocation's own values in place.
    auto result = co_await call->state().registry->save_document(
        call->text("id"), call->text("database"), call->text("collection"),
        call->record<BsonValue>("original").clone(),
        call->record<BsonValue>("replacement").clone());
    co_return outcome_answer(result);
  };

  // The caller passes the whole original document, not just an identifier.
  bodies["delete_document"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->delete_document(
        call->text("id"), call->text("database"), call->text("collection"),
        call->record<BsonValue>("original").clone());
    co_return outcome_answer(result);
  };

  // Unlike saving, this passes the typed source text on unparsed, so a parse error comes back
  // through the result like any other failure.
  bodies["insert_document"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->insert_document(
        call->text("id"), call->text("database"), call->text("collection"), call->text("source"));
    co_return outcome_answer(result);
  };

  // Takes the same target, filter and path as `bulk_update` but no value, so the page can ask for
  // the count with the arguments it will later send.
  bodies["count_bulk_update"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->count_bulk_update(
        call->text("id"), call->text("database"), call->text("collection"),
        call->opt_text("filter"), call->text_list("path"));
    co_return count_answer(result);
  };

  // The new name is part of the count's input too, matching the arguments of `bulk_rename` one for
  // one.
  bodies["count_bulk_rename"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->count_bulk_rename(
        call->text("id"), call->text("database"), call->text("collection"),
        call->opt_text("filter"), call->text_list("path"), call->text("name"));
    co_return count_answer(result);
  };

  // `filter` is optional and is forwarded as it came; `path` is a list of texts, not one joined
  // string.
  bodies["bulk_update"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->bulk_update(
        call->text("id"), call->text("database"), call->text("collection"),
        call->opt_text("filter"), call->text_list("path"),
        call->record<BsonValue>("value").clone());
    co_return outcome_answer(result);
  };

  bodies["bulk_rename"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->bulk_rename(
        call->text("id"), call->text("database"), call->text("collection"),
        call->opt_text("filter"), call->text_list("path"), call->text("name"));
    co_return outcome_answer(result);
  };
}

}  // namespace velnor::bridge
