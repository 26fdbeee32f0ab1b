// The database administration commands beside namespaces, indexes and
// views: the schema analysis of a sample, the storage statistics of a
// collection, and the users and custom roles of an authentication database.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/access.hpp"
#include "db/bson_value.hpp"
#include "db/lifecycle.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

using Call = std::shared_ptr<Invocation>;

}  // namespace

void register_admin_commands(Bodies& bodies) {
  bodies["analyze_schema"].async = [](Call call) -> asio::awaitable<Answer> {
    co_return from_result(co_await call->state().registry->analyze_schema(
        call->text("id"), call->text("database"), call->text("collection"),
        call->u32("sampleSize")));
  };

  bodies["access_info"].async = [](Call call) -> asio::awaitable<Answer> {
    auto listed = co_await call->state().registry->access_info(
        call->text("id"), call->text("database"), call->record<AccessKind>("kind"),
        call->opt_text("name"));
    if (!listed) co_return error_text(listed.error());
    std::string out = "[";
    for (const auto& entry : *listed) {
      if (out.size() > 1) out += ",";
      out += bson_value::to_json(entry);
    }
    co_return ok_json(out + "]");
  };

  bodies["change_access"].async = [](Call call) -> asio::awaitable<Answer> {
    auto change = co_await call->state().registry->change_access(
        call->text("id"), call->text("database"), call->record<AccessEdit>("edit"));
    co_return ok_json(change.to_json());
  };

  bodies["collection_statistics"].async = [](Call call) -> asio::awaitable<Answer> {
    co_return from_result(co_await call->state().registry->collection_statistics(
        call->text("id"), call->text("database"), call->text("collection")));
  };
}

}  // namespace velnor::bridge
