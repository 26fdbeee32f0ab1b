// The connection lifecycle's commands: connect, reconnect, test and
// disconnect a saved connection, the connection states, the listings of
// databases and collections, server information and replica-set status.
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/collection_copy.hpp"
#include "db/lifecycle.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

using Call = std::shared_ptr<Invocation>;

// Hands out an owning copy of the pointer. Used as a temporary inside a co_await expression, it
// lives until that whole expression ends, so the lifecycle outlasts the suspended call.
std::shared_ptr<ConnectionLifecycle> registry(const Call& call) { return call->state().registry; }

// Makes the body of a command that needs only an id and answers only success or an error. `method`
// has to be a ConnectionLifecycle member that takes the id and whose awaited result is a Status.
template <typename Method>
AsyncBody status_command(Method method) {
  // `method` is a capture, so it lives in the closure and not in the coroutine frame: the stored
  // body has to stay in place until the coroutine has read it.
  return [method](Call call) -> asio::awaitable<Answer> {
    auto lifecycle = registry(call);
    Status done = co_await ((*lifecycle).*method)(call->text("id"));
    co_return from_status(done);
  };
}

// Shared by the database and collection listings. An empty list is still a success; only a failed
// Result gives an error text.
Answer names_answer(const Result<std::vector<std::string>>& names) {
  if (!names) return error_text(names.error());
  return ok_json(lifecycle::to_json(*names));
}

}  // namespace

void register_lifecycle_commands(Bodies& bodies) {
  bodies["connect_connection"].async = status_command(&ConnectionLifecycle::connect);
  // The same operation as connect: the commands differ only in name.
  bodies["reconnect_connection"].async = status_command(&ConnectionLifecycle::connect);
  bodies["test_connection"].async = status_command(&ConnectionLifecycle::test);
  bodies["disconnect_connection"].async = status_command(&ConnectionLifecycle::disconnect);

  bodies["list_connection_states"].async = [](Call call) -> asio::awaitable<Answer> {
    auto states = co_await registry(call)->states();
    if (!states) co_return error_text(states.error());
    co_return ok_json(lifecycle::to_json(*states));
  };
  bodies["list_databases"].async = [](Call call) -> asio::awaitable<Answer> {
    co_return names_answer(co_await registry(call)->list_databases(call->text("id")));
  };
  bodies["list_collections"].async = [](Call call) -> asio::awaitable<Answer> {
    co_return names_answer(
        co_await registry(call)->list_collections(call->text("id"), call->text("database")));
  };
  // identity_of is a free function that takes the lifecycle by reference, so the local `lifecycle`
  // holds an owner across the co_await.
  bodies["collection_identity"].async = [](Call call) -> asio::awaitable<Answer> {
    auto lifecycle = registry(call);
    auto identity = co_await collection_copy::identity_of(
        *lifecycle, call->text("id"), call->text("database"), call->text("collection"));
    if (!identity) co_return error_text(identity.error());
    // The Result holds an optional: the first dereference passes the error check, the second takes
    // the identity. A collection without one is answered with a successful JSON null, not an
    // error.
    co_return ok_json(boost::json::serialize(*identity ? boost::json::value(**identity)
                                                       : boost::json::value(nullptr)));
  };
  bodies["server_info"].async = [](Call call) -> asio::awaitable<Answer> {
    auto info = co_await registry(call)->server_info(call->text("id"));
    if (!info) co_return error_text(info.error());
    co_return ok_json(info->to_json());
  };
  bodies["replica_set_status"].async = [](Call call) -> asio::awaitable<Answer> {
    auto status = co_await registry(call)->replica_set_status(call->text("id"));
    if (!status) co_return error_text(status.error());
    co_return ok_json(status->to_json());
  };
}

}  // namespace velnor::bridge
