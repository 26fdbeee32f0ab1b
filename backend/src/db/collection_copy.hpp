// collection_copy: copies one collection of one connection into a collection
// of the same or another connection as a background job. A new or replacing
// copy carries the source's options and indexes; an append keeps the
// target's and follows a rule for documents whose _id already exists. A
// replace builds the copy in a temporary collection and renames it over the
// target only once it is complete. Documents travel as raw BSON from the
// source cursor to unordered batch inserts; nothing is undone or retried, and
// every early end says what it left behind.
#pragma once

#include <bson/bson.h>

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

#include "db/driver.hpp"
#include "db/job_claims.hpp"
#include "db/job_model.hpp"
#include "db/write_outcome.hpp"
#include "result.hpp"

namespace velnor {

class ConnectionLifecycle;

namespace collection_copy {

inline constexpr std::string_view kUnavailable = "Copy jobs are unavailable.";
inline constexpr std::string_view kJobUnavailable = "Copy job unavailable.";
inline constexpr std::string_view kNotFound = "Copy job not found.";

enum class Mode { New, Replace, Append };
enum class OnDuplicate { Overwrite, Skip, NewId };

std::string_view word(Mode mode);
std::string_view word(OnDuplicate rule);

// What start_collection_copy is asked to do.
struct CopyRequest {
  std::string source_id;
  std::string source_database;
  std::string source_collection;
  std::string target_id;
  std::string target_database;
  std::string target_collection;
  Mode mode = Mode::New;
  std::optional<OnDuplicate> on_duplicate;
};

// Reads the request argument: every listed member but onDuplicate is
// required, an unknown word fails, members not listed are ignored. The error
// is the {reason} of the invalid-args text.
Result<CopyRequest> read_request(const boost::json::value& value);

struct CopyCounts {
  std::uint64_t read = 0;
  std::uint64_t inserted = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t skipped = 0;
  std::uint64_t rekeyed = 0;
  bool operator==(const CopyCounts&) const = default;
};

// A copy job's status record, as the front end receives it.
struct CopyStatus {
  std::string job_id;
  std::string source_id;
  std::string target_id;
  std::string source_namespace;
  std::string target_namespace;
  Mode mode = Mode::New;
  std::optional<OnDuplicate> on_duplicate;
  std::string status;
  std::string message;
  std::uint64_t elapsed_seconds = 0;
  std::optional<std::uint64_t> estimated_total;
  CopyCounts counts;
  bool target_changed = false;
  // Set when write protection stopped the copy, at its start or later: the
  // one outcome of a change stopped so ("blocked" with protection's words).
  std::optional<WriteOutcome> outcome;

  bool active() const { return job_model::is_active(status); }
  boost::json::object to_json() const;
};
std::string to_json(const std::vector<CopyStatus>& statuses);

// Refuses a request before anything runs, with the first of five texts.
Status validate(const CopyRequest& request);
// Reads the source collection, writes the target collection.
Claim claim(const CopyRequest& request);
// The completion message.
std::string summary(const CopyRequest& request, const CopyCounts& counts, std::size_t indexes);

// A driver failure as a copy reports it.
struct Failure {
  enum class Kind {
    Command,      // the server answered a command with a failure
    SingleWrite,  // a write error of a single-document write
    Other,        // write-concern errors, whole insert-many failures, network, time-outs
  };
  Kind kind = Kind::Other;
  std::string message;
  std::string code_name;
  // A failed command, from the driver's error and the server's reply.
  static Failure from(const driver::Error& error);
};
std::string describe(const Failure& failure);
// At most 300 code points, else the first 300 and "…".
std::string short_(std::string_view text);

// Why a copy ended early: a message and "failed" or "cancelled", and the
// outcome when write protection stopped it.
struct Stop {
  std::string message;
  std::string status;
  std::optional<WriteOutcome> outcome;
};
Stop failed(std::string message);
// Stopped by write protection's `refusal`: failed, with protection's words
// and then `note` (when there is one) as the message.
Stop blocked(std::string_view refusal, std::string_view note = {});

// The documents of a command reply's cursor.firstBatch; anything malformed
// reads as an empty list.
std::vector<driver::Document> first_batch(const bson_t& reply);
// An entry's type, "collection" when absent or not a text.
std::string kind(const bson_t& entry);
// Both entries carry info.uuid, equal in type and value.
bool same_collection(const bson_t& a, const bson_t& b);
// The entry's info.uuid as text (its type and value in hexadecimal), equal for
// two entries exactly when `same_collection` holds; none without one.
std::optional<std::string> identity(const bson_t& entry);
// The identity of one collection as the connection's server names it, read
// under the metadata time limit; none when it does not exist or has no uuid.
// Two connections that answer the same identity reach one collection.
boost::asio::awaitable<Result<std::optional<std::string>>> identity_of(
    const ConnectionLifecycle& lifecycle, std::string id, std::string database,
    std::string collection);
// Without the _id index and clustered indexes, and without `ns`.
std::vector<driver::Document> copyable_indexes(const std::vector<driver::Document>& specs);
// A duplicate-_id write error: code 11000 naming the _id index.
bool duplicate_id(std::int64_t code, std::string_view message);
// The document with a fresh ObjectId as _id, in the position of the old one.
Result<driver::Document, Stop> with_new_id(const bson_t& document);

// Time limits; tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration step = std::chrono::seconds(120);
  // The estimated count of the source, which the copy may go on without.
  std::chrono::steady_clock::duration count = std::chrono::seconds(120);
  // The drop of a stopped replace's temporary collection.
  std::chrono::steady_clock::duration drop = std::chrono::seconds(120);
  // Runs as a job begins: a test makes it throw to see the job end failed.
  std::function<void()> fault;
};

// Inserts, re-inserts and overwrites are acknowledged by a majority whatever
// the connection's default: an unacknowledged write would hide duplicates
// and make every count untrue.
inline constexpr std::string_view kStoppedUnexpectedly =
    "The collection copy stopped unexpectedly.";
inline constexpr std::int64_t kWriteTimeoutMs = 100000;
inline constexpr std::size_t kBatchDocuments = 1000;
inline constexpr std::size_t kBatchBytes = 16 * 1024 * 1024;

}  // namespace collection_copy

// The copy job registry: the jobs in start order and the shared claims.
// Copies of the handle share both.
class CopyJobs {
 public:
  explicit CopyJobs(std::shared_ptr<JobClaims> claims);

  // Checks, asks the write permit once, claims, registers and spawns the
  // job; the first status as compact JSON, or the refusal.
  boost::asio::awaitable<Result<std::string>> start(
      std::shared_ptr<const ConnectionLifecycle> lifecycle,
      collection_copy::CopyRequest request) const;
  Result<std::vector<collection_copy::CopyStatus>> status() const;
  Status cancel(const std::string& job_id) const;
  Status forget(const std::string& job_id) const;

  const std::shared_ptr<JobClaims>& claims() const { return claims_; }
  void set_limits(collection_copy::Limits limits) const;
  // Marks the registry damaged, as a thread failing under its lock would.
  void poison_for_test() const;

  struct State;

 private:
  std::shared_ptr<JobClaims> claims_;
  std::shared_ptr<State> state_;
};

}  // namespace velnor
