// The shell commands: start one MongoDB Shell run, read its status, stop it,
// and list the replica-set members a run may target.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/lifecycle.hpp"
#include "db/shell.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

using Call = std::shared_ptr<Invocation>;

Answer from_status(Result<ShellStatus> status) {
  if (!status) return error_text(status.error());
  return ok_json(status->to_json());
}

}  // namespace

void register_shell_commands(Bodies& bodies) {
  bodies["start_shell"].sync = [](Invocation& call) {
    return from_status(call.state().shell_jobs->start(call.state().registry,
                                                      call.record<ShellRequest>("request")));
  };

  // Without an id: the latest run, whichever page started it, with where it
  // works (a reloaded page no longer knows the id, and shows the run on the
  // tab it belongs to), or null when there is none.
  bodies["shell_status"].sync = [](Invocation& call) {
    const auto request_id = call.opt_text("requestId");
    if (request_id) return from_status(call.state().shell_jobs->status(*request_id));
    auto current = call.state().shell_jobs->current();
    if (!current) return error_text(current.error());
    if (!*current) return ok_null();
    return ok_json((*current)->to_json());
  };

  bodies["cancel_shell"].sync = [](Invocation& call) {
    Status cancelled = call.state().shell_jobs->cancel(call.text("requestId"));
    if (!cancelled) return error_text(cancelled.error());
    return ok_null();
  };

  bodies["shell_targets"].async = [](Call call) -> asio::awaitable<Answer> {
    auto targets = co_await call->state().registry->shell_targets(call->text("id"));
    if (!targets) co_return error_text(targets.error());
    co_return ok_json(targets->to_json());
  };
}

}  // namespace velnor::bridge
