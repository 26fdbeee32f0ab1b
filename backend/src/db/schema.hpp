// schema: the analysis of a sample of documents into field paths, their BSON
// types, occurrence and missing counts and array lengths, under fixed budgets
// that end the sample early with a stop reason instead of failing; and the
// find that feeds it (ConnectionLifecycle::analyze_schema).
#pragma once

#include <bson/bson.h>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "result.hpp"

namespace velnor {
class ConnectionLifecycle;
}

namespace velnor::schema {

inline constexpr const char* kSampleSize = "Choose a sample size between 1 and 5,000 documents.";
inline constexpr const char* kTimedOut = "Schema analysis timed out. Try a smaller sample.";
inline constexpr const char* kPermission =
    "Permission denied. Schema analysis needs read access to this collection or view.";
inline constexpr const char* kFailed =
    "Could not analyze the schema. Check the connection, namespace and read permissions, then "
    "try again.";
inline constexpr const char* kTooLarge =
    "Schema summary exceeds the 4 MiB display limit. Try a smaller sample.";

inline constexpr std::uint32_t kMaxSample = 5'000;
inline constexpr std::uint64_t kByteBudget = 33'554'432;
inline constexpr std::uint64_t kValueBudget = 250'000;
inline constexpr std::size_t kPathBudget = 2'000;
inline constexpr std::size_t kPathTextBudget = 262'144;
inline constexpr std::size_t kNameBytesBudget = 2'048;
inline constexpr std::size_t kMaxSteps = 32;
inline constexpr std::chrono::seconds kLimit{15};
// The find's batches and its server-side limit.
inline constexpr std::int32_t kBatchSize = 25;
inline constexpr std::int32_t kServerLimitMs = 5'000;

enum class StopReason { SampleLimit, Exhausted, ByteLimit, NodeLimit, FieldLimit, PathLimit };
// The word of the reply's "stopReason".
std::string_view stop_word(StopReason reason);

// The analysis name of a BSON type ("int32", "dbPointer", …); empty for a
// code that is no BSON type.
std::string_view type_name(bson_type_t type);
inline constexpr std::size_t kTypeCount = 21;

// The user text of a failed find, cursor advance or document read.
std::string describe(const driver::Error& error);

struct Node;

// The state of one analysis: a trie of the paths seen so far, whose
// depth-first order (field children by the bytes of their names, then the
// element child) is the order of the reply. Each document is walked into its
// own observations first and merged only when every budget still holds, so a
// refused document leaves nothing behind.
class Analyzer {
 public:
  Analyzer();
  ~Analyzer();
  Analyzer(const Analyzer&) = delete;
  Analyzer& operator=(const Analyzer&) = delete;

  // Adds one document of `size` BSON bytes: nothing when it was counted, the
  // stop reason that refused it, or kFailed for a malformed document.
  Result<std::optional<StopReason>> add(const bson_t& document, std::uint64_t size);

  std::uint32_t documents() const { return documents_; }
  std::uint64_t bytes() const { return bytes_; }
  std::size_t paths() const { return paths_; }

  // The compact JSON of the reply; kTooLarge when it would pass `limit` bytes.
  Result<std::string> reply(std::uint32_t requested, StopReason stop,
                            std::size_t limit = bson_value::kReplyByteLimit) const;

 private:
  friend class Observations;
  Node& root() { return *nodes_.front(); }
  const Node& root() const { return *nodes_.front(); }
  // Removes what a refused document added to the trie.
  void discard(std::size_t first_new);

  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<Node*> touched_;
  std::uint64_t stamp_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t values_ = 0;
  std::size_t paths_ = 0;
  std::size_t text_ = 0;
  std::uint32_t documents_ = 0;
  bool depth_limited_ = false;
};

// The analysis on a driver thread: one find and its cursor, the budgets,
// the reply text. `abandoned` is checked between documents: a cursor call
// cannot be interrupted, so once the operation gave up the job stops at the
// next document and closes its cursor itself.
Result<std::string> analyze_now(const driver::ClientHandle& client, const std::string& database,
                                const std::string& collection, std::uint32_t sample_size,
                                const std::atomic<bool>& abandoned);

// The checks, then the analysis as a connection operation under `limit`.
boost::asio::awaitable<Result<std::string>> analyze(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, std::string id, std::string database,
    std::string collection, std::uint32_t sample_size, std::chrono::steady_clock::duration limit);

}  // namespace velnor::schema
