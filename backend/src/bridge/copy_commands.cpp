// The collection copy commands: start a copy job, list the copy jobs, stop
// one, forget a finished one. The job itself lives in db/collection_copy.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/collection_copy.hpp"
#include "db/lifecycle.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

void register_copy_commands(Bodies& bodies) {
  bodies["start_collection_copy"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    const ManagedState& state = call->state();
    auto request = call->record<collection_copy::CopyRequest>("request");
    auto started = co_await state.copy_jobs->start(state.registry, std::move(request));
    co_return from_result(std::move(started));
  };
  bodies["collection_copy_status"].sync = [](Invocation& call) {
    auto listed = call.state().copy_jobs->status();
    if (!listed) return error_text(listed.error());
    return ok_json(collection_copy::to_json(*listed));
  };
  bodies["cancel_collection_copy"].sync = [](Invocation& call) {
    return from_status(call.state().copy_jobs->cancel(call.text("jobId")));
  };
  bodies["forget_collection_copy"].sync = [](Invocation& call) {
    return from_status(call.state().copy_jobs->forget(call.text("jobId")));
  };
}

}  // namespace velnor::bridge
