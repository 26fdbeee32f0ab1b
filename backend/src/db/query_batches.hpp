// Paged query sessions: filling one batch from a session's cursor under the
// reply and result byte limits, the race of every batch against its
// session's cancellation and the batch time limit, the find and aggregation
// starts, and the checks of sort and projection texts.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/aggregation_diagnostics.hpp"
#include "db/bson_value.hpp"
#include "db/documents.hpp"
#include "db/driver.hpp"
#include "db/query.hpp"
#include "db/query_sessions.hpp"
#include "deleters.hpp"
#include "result.hpp"

namespace velnor {
class ConnectionLifecycle;
}

namespace velnor::query_sessions {

inline constexpr std::size_t kBatchDocuments = 100;
inline constexpr std::uint32_t kMaxBudgetMib = 256;
inline constexpr std::chrono::seconds kBatchLimit{10};

inline constexpr const char* kBatchTimedOut = "MongoDB query batch timed out";
inline constexpr const char* kBatchInProgress = "query batch already in progress";
inline constexpr const char* kDocumentTooLarge = "query document exceeds batch byte budget";
// Shared with the one-shot document queries.
using documents::kCouldNotQuery;
using documents::kUnsupportedValues;
inline constexpr const char* kInvalidLimit = "query limit must be between 1 and 10000";
inline constexpr const char* kInvalidSkip = "query skip must be between 0 and 9223372036854775807";
inline constexpr const char* kInvalidBoundary =
    "query boundary must be \"before\" (with a skip of at least 1) or \"after\"";
inline constexpr const char* kInvalidOptionField = "invalid query option field";
inline constexpr const char* kInvalidOptionValue = "invalid query option value";
inline constexpr const char* kSortDirection = "sort directions must be 1 or -1";
inline constexpr const char* kProjectionFlags = "projection requires inclusion or exclusion flags";
inline constexpr const char* kProjectionMix = "cannot mix projection inclusion and exclusion";
inline constexpr const char* kInvalidQueryLimit = "invalid query limit";
inline constexpr const char* kInvalidQuery = "invalid query";
inline constexpr const char* kAggregationBudget = "invalid aggregation result budget";
inline constexpr const char* kAggregationTimedOut = "MongoDB aggregation timed out";

// "query result budget must be between 1 and 256".
std::string budget_text();

// The paging state of one session. Its members are destroyed cursor first,
// then the popped client, then (through the client) the pool reference, all
// on a driver thread: a Progress is only ever made by create(), whose handle
// moves its destruction there wherever the last owner lets go.
struct Progress {
  static std::shared_ptr<Progress> create() {
    return std::shared_ptr<Progress>(new Progress(), runtime::OnDriverThread<Progress>{});
  }
  ~Progress() { runtime::expect_driver_thread("a query session's progress"); }

  driver::PooledClientPtr client;
  SessionCursor cursor;
  // Failed advances of an aggregation are reported as diagnostics.
  bool aggregate = false;
  // The cursor's current document was read when the cursor was opened and
  // is not delivered yet.
  bool primed = false;
  bool exhausted = false;
  // A find asks the server for one document more than its page, so that the
  // batch that completes the page can say whether any follow it.
  bool peek = false;
  // The page's boundary with the page the reader came from: the document
  // just before the page (read with it, never delivered as one of its
  // documents), as the value of the first reply's "before"; and whether the
  // reply that completes the page names the document after it ("after").
  std::optional<std::string> before;
  bool after = false;
  // A document's compact JSON that did not fit into the previous reply.
  std::optional<std::string> carried;
  std::uint64_t delivered = 0;
  std::uint64_t budget = 0;
  std::uint32_t remaining = 0;

 private:
  Progress() = default;
};

// One reply: its compact JSON {"queryId"[, "before"], "documents", "hasMore"[,
// "stopReason" | "beyondPage"[, "after"]]} and what it says. "beyondPage"
// (true) stands on the reply that completes a find's page when at least one
// more document matches after it: a total counted earlier may no longer hold.
// "before" and "after" name the documents at a page's edges when the find
// asked for its boundary: `{_id}` alone when the document has one, else the
// document as projected; "before" is null when no document stands before the
// page. They let the page check that it begins where the page it came from
// ended (documents added or removed before the reader's place shift a page
// read by skip and limit) without a count.
struct QueryBatch {
  std::string json;
  std::size_t documents = 0;
  bool has_more = false;
  bool byte_limit = false;
  bool beyond_page = false;
};

struct Collected {
  QueryBatch batch;
  std::shared_ptr<Progress> progress;
};

// Fills one reply from the progress (blocking: it advances the cursor).
// Each document is written once, straight from its BSON, into the reply.
// On failure the progress is dropped here.
Result<Collected> collect_now(const std::string& id, std::shared_ptr<Progress> progress);

// Reads the cursor's first document (or its failure) so that a start can
// tell a refused command from a failed batch; an aggregation's failure is
// a diagnostic of phase "start".
Status prime(Progress& progress);

// The checked sort (projection false) or projection (true) document.
Result<BsonValue> options(std::string_view text, bool projection);
Result<BsonValue> options_at(std::string_view text, bool projection, query::Instant now);
// The sort sent to the server: "_id" as the last key of a non-empty sort,
// every direction reversed for a page counted from the end.
BsonValue page_sort(const BsonValue& sort, bool from_end);

struct QueryDefinition {
  std::string filter;
  std::string sort;
  std::string projection;
  std::uint32_t limit = 0;
};
Result<bool> equivalent_queries(const QueryDefinition& original, const QueryDefinition& current);

// Every batch races its work against its session's cancellation and the
// 10-second batch limit, then keeps the progress for the next batch or
// removes the session. No coroutine takes part: the work runs on a driver
// thread, which gives the progress back and answers from there; a
// cancellation answers from a command thread, a time limit likewise.
// `answer` is called exactly once, possibly before the call returns.
using BatchAnswer = std::function<void(Result<QueryBatch>)>;

// next_query_batch: takes the session's progress on the calling thread (one
// short lock) and collects on a driver thread.
void next(std::shared_ptr<QuerySessions> store, std::string id, BatchAnswer answer);

struct FindRequest {
  std::string id;
  std::string database;
  std::string collection;
  std::string filter;
  std::string sort;
  std::string projection;
  std::uint32_t limit = 0;
  std::uint64_t skip = 0;
  bool from_end = false;
  std::uint32_t budget_mib = 0;
  std::string request_id;
  // "before" or "after": the page's edge with the page the reader came from
  // is named in the replies (see QueryBatch).
  std::optional<std::string> boundary;
};
// The first batch of a find or an aggregation: the checks, the claim and the
// arguments' parsing on the calling thread; then the connection operation
// (under its own 10-second limit, whose text is looked at before the
// batch's when both are reached at once) and the first collection in one
// job on a driver thread.
void start_query(std::shared_ptr<const ConnectionLifecycle> lifecycle, FindRequest request,
                 BatchAnswer answer);

struct AggregationRequest {
  std::string id;
  std::string database;
  std::string collection;
  std::string pipeline;
  std::optional<std::uint64_t> through;
  std::uint32_t limit = 0;
  std::uint32_t budget_mib = 0;
  std::string request_id;
};
void start_aggregation(std::shared_ptr<const ConnectionLifecycle> lifecycle,
                       AggregationRequest request, BatchAnswer answer);

}  // namespace velnor::query_sessions
