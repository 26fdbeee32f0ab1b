// The backup commands: start a Database Tools job, list the jobs, stop one,
// forget a finished one.
#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/backups.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

// The keys must match the names in the command table. The three bodies without a wait fill the
// `sync` slot, as their table rows are marked sync. Each row also lists BackupJobs, so
// read_arguments has refused the call before `backup_jobs` could be dereferenced as null.
void register_backup_commands(Bodies& bodies) {
  bodies["start_backup"].async = [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    // backups::read_request has already converted the record.
    auto started = co_await call->state().backup_jobs->start(
        call->state().registry, call->record<backups::Request>("request"));
    if (!started) co_return error_text(started.error());
    co_return ok_json(started->to_json());
  };
  bodies["backup_status"].sync = [](Invocation& call) {
    auto listed = call.state().backup_jobs->status();
    if (!listed) return error_text(listed.error());
    return ok_json(to_json(*listed));
  };
  bodies["cancel_backup"].sync = [](Invocation& call) {
    return from_status(call.state().backup_jobs->cancel(call.text("jobId")));
  };
  bodies["forget_backup"].sync = [](Invocation& call) {
    return from_status(call.state().backup_jobs->forget(call.text("jobId")));
  };
}

}  // namespace velnor::bridge
