// Document transfers: the request a transfer is started with and its
// preparation (checked names, path and parsed query), the registry of
// transfer jobs with their status records, the context through which the
// export and import workers check for a stop and report confirmed
// documents, and the two workers.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/import_constructors.hpp"
#include "db/job_claims.hpp"
#include "db/job_model.hpp"
#include "db/lifecycle.hpp"
#include "db/native.hpp"
#include "db/transfer_format.hpp"
#include "db/write_outcome.hpp"
#include "db/write_policy.hpp"
#include "result.hpp"

namespace velnor::transfers {

inline constexpr std::string_view kUnavailable = "Document transfers are unavailable.";
inline constexpr std::string_view kNotFound = "Document transfer not found.";
inline constexpr std::string_view kIdUsed = "This transfer ID has already been used.";
inline constexpr std::string_view kTooMany =
    "Wait for a document transfer to finish before starting another.";
inline constexpr std::string_view kPrepareFailed = "Could not prepare the file transfer.";
inline constexpr std::string_view kStoppedUnexpectedly =
    "The document transfer stopped unexpectedly.";
inline constexpr std::string_view kCancelled = "Transfer cancelled.";
inline constexpr std::string_view kConnectionChanged = "The connection changed or disconnected.";
inline constexpr std::string_view kPreparing = "Preparing document transfer\u2026";
inline constexpr std::string_view kTransferring = "Transferring documents\u2026";

// Preparation.
inline constexpr std::string_view kInvalidJobId = "Invalid transfer job ID.";
inline constexpr std::string_view kInternalNamespace =
    "Documents cannot be imported into internal namespaces.";
inline constexpr std::string_view kExcelImport =
    "Excel import is not supported. Choose JSON or CSV.";
inline constexpr std::string_view kAggregationImport = "Aggregation is only supported for exports.";
inline constexpr std::string_view kAbsolutePath = "Choose an absolute file path.";
inline constexpr std::string_view kInputMissing = "The input file cannot be found or accessed.";
inline constexpr std::string_view kNotRegularInput = "Choose a regular input file.";
inline constexpr std::string_view kNoParent =
    "Choose an output file beneath an existing directory.";
inline constexpr std::string_view kNoFileName = "Choose an output file name.";
inline constexpr std::string_view kOutputExists =
    "The output already exists. Choose a new file name.";

inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxActive = 8;

enum class Direction : std::uint8_t { Import, Export };

struct AggregationExport {
  std::string pipeline;
  std::optional<std::uint64_t> through;
};

struct TransferRequest {
  std::string job_id;
  std::string id;
  std::string database;
  std::string collection;
  Direction direction = Direction::Export;
  transfer_format::Format format = transfer_format::Format::Json;
  std::string path;
  bool typed_csv = false;
  import_constructors::LegacyRepresentation legacy_uuid =
      import_constructors::LegacyRepresentation::CSharp;
  std::vector<std::string> columns;
  std::string filter;
  std::string sort;
  std::string projection;
  std::optional<AggregationExport> aggregation;
};

// The request's JSON object: every key known, of its type; the refusal is
// the reason the command bridge reports for the argument.
Result<TransferRequest> read_request(const boost::json::value& value);

// A format word ("json", "jsonLines", "csv" or "xlsx") as the bridge reads
// a record argument.
Result<transfer_format::Format> read_format(const boost::json::value& value);

std::string_view direction_word(Direction direction);
std::string_view format_word(transfer_format::Format format);

// What the workers need, checked.
struct Prepared {
  // Canonical: an import's input with every link resolved; an export's
  // canonical parent joined with the requested name.
  std::string path;
  native::Document filter;
  native::Document sort;
  native::Document projection;
  // Only for an export of an aggregation.
  std::optional<std::vector<native::Document>> pipeline;
};

// The request's checks in their fixed order; reads file-system metadata
// only, so it runs on the blocking pool.
Result<Prepared> prepare(const TransferRequest& request);

// A transfer job's status record as the front end sees it.
struct TransferStatus {
  std::string job_id;
  std::string connection_id;
  std::string database;
  std::string collection;
  Direction direction = Direction::Export;
  transfer_format::Format format = transfer_format::Format::Json;
  std::string path;
  std::string status;
  std::string message;
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t documents = 0;
  bool target_changed = false;
  // How an import's batch that ended it came to: "not_sent", "rejected" or
  // "partial" with the server's code and words, or "unknown"; none while
  // the job runs, and none for an end of any other kind.
  std::optional<WriteOutcome> outcome;

  std::string to_json() const;
};
std::string to_json(const std::vector<TransferStatus>& statuses);

// The client-side limits of the workers' steps; tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration export_step = std::chrono::seconds(30);
  std::chrono::steady_clock::duration insert = std::chrono::seconds(15);
  // Benchmarks only, to price these two choices against other settings: the
  // export cursor's batch size, and CSV records flushed one at a time.
  std::int32_t export_batch = 100;
  bool csv_record_flush = true;
};

class TransferJobs;

// What a worker checks between steps and where it reports progress.
class Context {
 public:
  Context(std::shared_ptr<TransferJobs> jobs, std::shared_ptr<const ConnectionLifecycle> lifecycle,
          std::shared_ptr<const TransferRequest> request, lifecycle::Token token,
          std::shared_ptr<job_model::StopSignal> stop, std::shared_ptr<const WritePermit> permit);

  // The stop flag, then whether the connection still holds the session the
  // job started on, then (imports) the write permit.
  Status check() const;
  // Adds `n` to the job's documents.
  void confirmed(std::uint64_t n) const;
  // Marks that the import may have changed its target.
  void target_changed() const;
  // Records what the batch that ends the import came to.
  void ended_by(WriteOutcome outcome) const;

  const TransferRequest& request() const { return *request_; }
  const std::atomic<bool>& stop_flag() const { return stop_->flag(); }
  bool stopped() const { return stop_->requested(); }
  Limits limits() const;

 private:
  std::shared_ptr<TransferJobs> jobs_;
  std::shared_ptr<const ConnectionLifecycle> lifecycle_;
  std::shared_ptr<const TransferRequest> request_;
  lifecycle::Token token_;
  std::shared_ptr<job_model::StopSignal> stop_;
  std::shared_ptr<const WritePermit> permit_;
};

// The two workers: nothing, or the error text of the job's end.
Status export_(Context& context, const lifecycle::Client& client, const Prepared& prepared);
Status import_(Context& context, const lifecycle::Client& client, const Prepared& prepared);

using Worker =
    std::function<Status(Context& context, const lifecycle::Client& client, const Prepared&)>;

class TransferJobs : public std::enable_shared_from_this<TransferJobs> {
 public:
  explicit TransferJobs(std::shared_ptr<JobClaims> claims);

  // Permit (imports), job client, preparation, claim, then the registry;
  // answers the first status and leaves the job running as a task.
  boost::asio::awaitable<Result<TransferStatus>> start(
      std::shared_ptr<const ConnectionLifecycle> lifecycle, TransferRequest request);
  // Every job's status in start order, active jobs' elapsed time fresh.
  Result<std::vector<TransferStatus>> status() const;
  // Sets the job's stop flag whatever its state.
  Status cancel(std::string_view job_id) const;
  // Removes a finished job; an active or unknown one is kept silently.
  Status forget(std::string_view job_id) const;

  // Changes of one job's record; nothing on a damaged registry or a missing
  // job.
  void set_running(std::string_view job_id) const;
  void finish(std::string_view job_id, const Status& result) const;
  void add_documents(std::string_view job_id, std::uint64_t n) const;
  void mark_target_changed(std::string_view job_id) const;
  void record_outcome(std::string_view job_id, WriteOutcome outcome) const;

  Limits limits() const;
  void set_limits(Limits limits);
  // Tests: a worker in place of export and import, and a hook run under the
  // registry lock by every operation (a throw there damages the registry).
  void set_worker(Worker worker);
  void set_lock_hook(std::function<void()> hook);
  // Tests: runs on the worker's thread before its first check.
  void set_worker_gate(std::function<void()> gate);
  // Tests: the clock of the jobs' start times and elapsed seconds.
  void set_clock(std::function<job_model::Clock::time_point()> now);
  // Tests: resolves once the job's task has written its final status.
  bool wait_finished(std::string_view job_id, std::chrono::milliseconds timeout) const;

 private:
  struct State;

  Worker worker() const;
  std::function<void()> worker_gate() const;

  std::shared_ptr<JobClaims> claims_;
  std::shared_ptr<State> state_;
};

}  // namespace velnor::transfers
