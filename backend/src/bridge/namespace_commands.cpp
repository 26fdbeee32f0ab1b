// The namespace commands: creating and dropping databases and collections,
// and renaming a collection. The drops and the rename take a job claim so
// that no background job works on the namespace meanwhile.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/lifecycle.hpp"
#include "db/namespaces.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

using Call = std::shared_ptr<Invocation>;

Answer outcome_answer(const Result<WriteOutcome>& result) {
  if (!result) return error_text(result.error());
  return ok_json(result->to_json());
}

// A drop: the names are checked before the claim is taken, and a refused
// claim is a successful answer ("blocked"). The claim ends once the answer
// is formed.
asio::awaitable<Answer> drop(Call call, std::optional<std::string> collection,
                             NamespaceMutation kind) {
  const std::string& id = call->text("id");
  const std::string& database = call->text("database");
  const std::string& confirmation = call->text("confirmation");
  if (auto valid = namespaces::validate(database, collection, confirmation); !valid) {
    co_return ok_json(WriteOutcome::not_sent(valid.error()).to_json());
  }
  auto held = namespaces::claim_drop(*call->state().claims, id, database, collection);
  if (!held) co_return ok_json(WriteOutcome::blocked(held.error()).to_json());
  auto result = co_await call->state().registry->mutate_namespace(id, database, collection,
                                                                  confirmation, kind);
  co_return outcome_answer(result);
}

asio::awaitable<Answer> create(Call call, NamespaceMutation kind) {
  auto result = co_await call->state().registry->mutate_namespace(
      call->text("id"), call->text("database"), call->text("collection"), std::nullopt, kind);
  co_return outcome_answer(result);
}

}  // namespace

void register_namespace_commands(Bodies& bodies) {
  bodies["create_collection"].async = [](Call call) {
    return create(std::move(call), NamespaceMutation::CreateCollection);
  };
  bodies["create_database"].async = [](Call call) {
    return create(std::move(call), NamespaceMutation::CreateDatabase);
  };
  bodies["drop_collection"].async = [](Call call) {
    std::optional<std::string> collection = call->text("collection");
    return drop(std::move(call), std::move(collection), NamespaceMutation::DropCollection);
  };
  bodies["drop_database"].async = [](Call call) {
    return drop(std::move(call), std::nullopt, NamespaceMutation::DropDatabase);
  };
  bodies["rename_collection"].async = [](Call call) -> asio::awaitable<Answer> {
    auto result = co_await call->state().registry->rename_collection(
        *call->state().claims, call->text("id"), call->text("database"), call->text("collection"),
        call->text("newName"));
    co_return outcome_answer(result);
  };
}

}  // namespace velnor::bridge
