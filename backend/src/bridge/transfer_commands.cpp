// The document transfer commands: start a job, list, cancel and forget.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/transfers.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

void register_transfer_commands(Bodies& bodies) {
  bodies["start_document_transfer"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    auto jobs = call->state().transfer_jobs;
    std::shared_ptr<const ConnectionLifecycle> lifecycle = call->state().registry;
    auto started = co_await jobs->start(std::move(lifecycle),
                                        call->record<transfers::TransferRequest>("request"));
    if (!started) co_return error_text(started.error());
    co_return ok_json(started->to_json());
  };
  bodies["document_transfer_status"].sync = [](Invocation& call) -> Answer {
    auto listed = call.state().transfer_jobs->status();
    if (!listed) return error_text(listed.error());
    return ok_json(transfers::to_json(*listed));
  };
  bodies["cancel_document_transfer"].sync = [](Invocation& call) -> Answer {
    return from_status(call.state().transfer_jobs->cancel(call.text("jobId")));
  };
  bodies["forget_document_transfer"].sync = [](Invocation& call) -> Answer {
    return from_status(call.state().transfer_jobs->forget(call.text("jobId")));
  };
}

}  // namespace velnor::bridge
