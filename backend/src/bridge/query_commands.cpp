// The query commands: paged find and aggregation sessions, their next batch
// and cancellation, counts, one-shot document queries and query equivalence.
#include "bridge/query_commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/aggregation_diagnostics.hpp"
#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "db/query_batches.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Call = std::shared_ptr<Invocation>;

constexpr const char* kCompareFailed = "could not compare query drafts";

std::shared_ptr<const ConnectionLifecycle> registry(const Call& call) {
  return call->state().registry;
}

// The error of start_aggregation and next_query_batch: a diagnostic as its
// JSON object, any other text as a JSON string.
Answer failure_answer(std::string text) {
  return error_json(QueryFailure::from(std::move(text)).to_json());
}

Answer batch_answer(Result<query_sessions::QueryBatch> batch) {
  if (!batch) return failure_answer(batch.take_error().message);
  return ok_json(std::move(batch->json));
}

}  // namespace

RecordReader query_definition_reader() {
  return [](const json::value& value) -> Result<std::any> {
    const auto* object = value.if_object();
    if (object == nullptr) return fail(type_mismatch(value, "struct QueryDefinition"));
    query_sessions::QueryDefinition out;
    const std::pair<const char*, std::string*> texts[] = {
        {"filter", &out.filter}, {"sort", &out.sort}, {"projection", &out.projection}};
    for (const auto& [key, slot] : texts) {
      const auto* member = object->if_contains(key);
      if (member == nullptr) return fail(std::string("missing field `") + key + "`");
      if (!member->is_string()) return fail(type_mismatch(*member, "a string"));
      *slot = std::string(member->get_string());
    }
    const auto* limit = object->if_contains("limit");
    if (limit == nullptr) return fail(std::string("missing field `limit`"));
    std::optional<std::uint64_t> number;
    if (limit->is_uint64()) number = limit->get_uint64();
    if (limit->is_int64() && limit->get_int64() >= 0) number = limit->get_int64();
    if (!number || *number > 0xFFFFFFFFull) return fail(type_mismatch(*limit, "u32"));
    out.limit = static_cast<std::uint32_t>(*number);
    return std::any(std::move(out));
  };
}

void register_query_commands(Bodies& bodies) {
  // One job on the command threads checks, claims and parses; the cursor is
  // opened and the first batch collected on a driver thread, which answers.
  bodies["start_query"].plain = [](Call call, Reply reply) {
    query_sessions::FindRequest request;
    request.id = call->text("id");
    request.database = call->text("database");
    request.collection = call->text("collection");
    request.filter = call->text("filter");
    request.sort = call->text("sort");
    request.projection = call->text("projection");
    request.limit = call->u32("limit");
    request.skip = call->u64("skip");
    request.from_end = call->boolean("fromEnd");
    request.budget_mib = call->u32("budgetMib");
    request.request_id = call->text("requestId");
    request.boundary = call->opt_text("boundary");
    query_sessions::start_query(
        registry(call), std::move(request),
        [reply = std::move(reply)](Result<query_sessions::QueryBatch> batch) {
          // A find's failures are always plain texts.
          if (!batch) {
            reply(error_text(batch.error()));
            return;
          }
          reply(ok_json(std::move(batch->json)));
        });
  };

  bodies["start_aggregation"].plain = [](Call call, Reply reply) {
    query_sessions::AggregationRequest request;
    request.id = call->text("id");
    request.database = call->text("database");
    request.collection = call->text("collection");
    request.pipeline = call->text("pipeline");
    request.through = call->opt_u64("through");
    request.limit = call->u32("limit");
    request.budget_mib = call->u32("budgetMib");
    request.request_id = call->text("requestId");
    query_sessions::start_aggregation(
        registry(call), std::move(request),
        [reply = std::move(reply)](Result<query_sessions::QueryBatch> batch) {
          reply(batch_answer(std::move(batch)));
        });
  };

  // Takes the session's progress here (one short lock, like cancel_query)
  // and answers from the driver thread that collects the batch.
  bodies["next_query_batch"].handoff = [](Call call, Reply reply) {
    query_sessions::next(registry(call)->query_sessions(), call->text("queryId"),
                         [reply = std::move(reply)](Result<query_sessions::QueryBatch> batch) {
                           reply(batch_answer(std::move(batch)));
                         });
  };

  // Runs on the GTK thread: the store hands the cursor of the ended session
  // to the blocking pool and never waits for a running batch.
  bodies["cancel_query"].sync = [](Invocation& call) -> Answer {
    return from_status(call.state().registry->query_sessions()->cancel(call.text("queryId")));
  };

  bodies["count_query"].async = [](Call call) -> asio::awaitable<Answer> {
    co_return from_result(
        co_await documents::count_query(registry(call), call->text("id"), call->text("database"),
                                        call->text("collection"), call->text("filter")));
  };

  bodies["query_documents"].async = [](Call call) -> asio::awaitable<Answer> {
    co_return from_result(co_await documents::query_documents(
        registry(call), call->text("id"), call->text("database"), call->text("collection"),
        call->text("filter"), call->u32("limit")));
  };

  bodies["equivalent_queries"].async = [](Call call) -> asio::awaitable<Answer> {
    auto job = [original = call->record<query_sessions::QueryDefinition>("original"),
                current = call->record<query_sessions::QueryDefinition>(
                    "current")]() -> Result<std::string> {
      auto same = query_sessions::equivalent_queries(original, current);
      if (!same) return same.take_error();
      return std::string(*same ? "true" : "false");
    };
    auto done = co_await runtime::try_on(runtime::blocking_pool(), std::move(job));
    if (!done) co_return error_text(kCompareFailed);
    co_return from_result(std::move(*done));
  };
}

}  // namespace velnor::bridge
