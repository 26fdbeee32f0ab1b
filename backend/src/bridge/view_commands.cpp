// The view commands: the names of a database's views, a view's stored
// definition, and creating, redefining or dropping a view.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/lifecycle.hpp"
#include "db/views.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

using Call = std::shared_ptr<Invocation>;

}  // namespace

void register_view_commands(Bodies& bodies) {
  // The lambda captures nothing and takes `call` by value, so the coroutine's frame keeps the
  // invocation alive over the wait. The same holds for the two commands below.
  bodies["list_view_names"].async = [](Call call) -> asio::awaitable<Answer> {
    auto names =
        co_await call->state().registry->list_view_names(call->text("id"), call->text("database"));
    if (!names) co_return error_text(names.error());
    co_return ok_json(lifecycle::to_json(*names));
  };

  // The definition is answered through the value model's own JSON form, not as a plain string; a
  // failed lookup answers the registry's text.
  bodies["get_view"].async = [](Call call) -> asio::awaitable<Answer> {
    auto view = co_await call->state().registry->get_view(call->text("id"), call->text("database"),
                                                          call->text("name"));
    if (!view) co_return error_text(view.error());
    co_return ok_json(bson_value::to_json(*view));
  };

  // Unlike the two reads, a change is also handed the shared claims, and its answer is an outcome
  // with its own JSON form. An error text is left for a change that gave no outcome.
  bodies["change_view"].async = [](Call call) -> asio::awaitable<Answer> {
    auto outcome = co_await call->state().registry->change_view(
        *call->state().claims, call->record<views::ViewChangeRequest>("request"));
    if (!outcome) co_return error_text(outcome.error());
    co_return ok_json(outcome->to_json());
  };
}

}  // namespace velnor::bridge
