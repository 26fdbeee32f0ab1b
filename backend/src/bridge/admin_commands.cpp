// The database administration commands that only read: the schema analysis
// of a sample and the storage statistics of a collection.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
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

  bodies["collection_statistics"].async = [](Call call) -> asio::awaitable<Answer> {
    co_return from_result(co_await call->state().registry->collection_statistics(
        call->text("id"), call->text("database"), call->text("collection")));
  };
}

}  // namespace velnor::bridge
