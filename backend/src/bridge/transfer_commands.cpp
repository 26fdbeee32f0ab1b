// The document transfer commands: start a job, list, cancel and forget; pick
// a transfer's file; save the documents an aggregation tab has loaded.
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "bridge/transfer_chooser.hpp"
#include "db/aggregation_export.hpp"
#include "db/transfers.hpp"
#include "runtime.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

// A cancelled dialog answers a JSON null and a chosen path a JSON string. Serializing through a
// JSON value does the escaping, so a path with a quote or a backslash still gives valid JSON.
Answer path_answer(const std::optional<std::string>& path) {
  if (!path) return ok_null();
  return ok_json(boost::json::serialize(boost::json::value(*path)));
}

}  // namespace

void register_transfer_commands(Bodies& bodies) {
  bodies["start_document_transfer"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    auto jobs = call->state().transfer_jobs;
    // The job start gets shared ownership of the registry, through a pointer to const, so it can
    // outlast this call's own use of it.
    std::shared_ptr<const ConnectionLifecycle> lifecycle = call->state().registry;
    auto started = co_await jobs->start(std::move(lifecycle),
                                        call->record<transfers::TransferRequest>("request"));
    if (!started) co_return error_text(started.error());
    co_return ok_json(started->to_json());
  };
  bodies["choose_transfer_file"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    auto request = transfer_chooser::dialog_request(
        call->boolean("importing"), call->record<transfer_format::Format>("format"));
    auto chosen = co_await transfer_chooser::choose(call->app(), std::move(request));
    if (!chosen) co_return error_text(chosen.error());
    co_return path_answer(*chosen);
  };
  // The dialog runs first and the write follows on the blocking pool, so a cancelled or failed
  // choice ends the command before any document is read or written.
  bodies["export_aggregation_results"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    const auto format = call->record<transfer_format::Format>("format");
    auto request = transfer_chooser::dialog_request(false, format);
    // The file named here is replaced: let the dialog ask first.
    request.confirm_overwrite = true;
    auto chosen = co_await transfer_chooser::choose(call->app(), std::move(request));
    if (!chosen) co_return error_text(chosen.error());
    // Two layers are tested: `chosen` holds a failure or an answer, and the answer itself is empty
    // when the user cancelled. Only after both tests may `**chosen` be read.
    if (!*chosen) co_return ok_null();
    // The closure holds `call` because the documents and columns are read from it on the pool's
    // thread. Path and format are copied in.
    auto write = [call, path = **chosen, format] {
      return aggregation_export::write_snapshot(
          path, call->record<std::vector<BsonValue>>("documents"), format,
          call->boolean("typedCsv"), call->text_list("columns"));
    };
    auto written = co_await runtime::try_on(runtime::blocking_pool(), std::move(write));
    // The outer test covers a job that gave no result at all, the inner one a write that ran and
    // reported its own failure.
    if (!written) co_return error_text(std::string(aggregation_export::kUnfinished));
    if (!*written) co_return error_text(written->error());
    co_return path_answer(*chosen);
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
