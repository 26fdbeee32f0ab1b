// collection_stats: the storage statistics of one collection, one row per
// shard as the $collStats stage returns them, with every count and size as
// decimal text; bounded to 128 rows, 1 MiB of row JSON and 1,024 index sizes
// a row, refused whole beyond that (ConnectionLifecycle::collection_statistics).
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "result.hpp"

namespace velnor::collection_stats {

inline constexpr const char* kPermission =
    "Permission denied. The connected user needs permission to read collection statistics.";
inline constexpr const char* kNamespaceGone =
    "This collection no longer exists. Refresh Explorer and choose a collection.";
inline constexpr const char* kTimedOut = "Reading collection statistics timed out. Try refreshing.";
inline constexpr const char* kView =
    "Views do not have their own storage statistics. Open statistics for the source collection.";
inline constexpr const char* kCouldNotRead =
    "Could not read collection statistics. Check the connection, collection and permissions, "
    "then refresh.";
inline constexpr const char* kIndexLimit = "Collection statistics exceed the index display limit.";
inline constexpr const char* kDisplayLimit =
    "Collection statistics exceed the display limit (128 shard rows / 1 MiB). No partial totals "
    "are shown.";
inline constexpr const char* kNoRows =
    "No collection statistics were returned. Refresh Explorer and check the collection and "
    "permissions.";

inline constexpr std::size_t kMaxRows = 128;
inline constexpr std::size_t kMaxRowBytes = 1'048'576;
inline constexpr std::size_t kMaxIndexes = 1'024;
inline constexpr std::int32_t kBatchSize = 16;
inline constexpr std::int32_t kServerLimitMs = 5'000;
inline constexpr std::chrono::seconds kLimit{10};

struct IndexSize {
  std::string name;
  std::optional<std::string> size;
};

// One row of the reply.
struct StorageStatistics {
  std::optional<std::string> shard;
  std::optional<std::string> host;
  std::optional<std::string> local_time;
  std::optional<std::string> count;
  std::optional<std::string> size;
  std::optional<std::string> storage_size;
  std::optional<std::string> free_storage_size;
  std::optional<std::string> total_index_size;
  std::optional<std::string> total_size;
  std::optional<std::string> nindexes;
  std::optional<bool> capped;
  bool timeseries = false;
  std::optional<std::vector<IndexSize>> indexes;

  // The row's compact JSON, members always all present and in reply order.
  void write_json(bson_value::JsonWriter& out) const;
  std::string to_json() const;
};

// A whole non-negative number as decimal text: int32 and int64 of 0 or more,
// a finite double without fraction from 0 to 2^53 - 1; nothing otherwise
// (also when `member` is absent).
std::optional<std::string> integer(const bson_t& document, const char* member);

// One document of the stage as a row; fails without an embedded
// "storageStats" or with more than 1,024 index sizes.
Result<StorageStatistics> parse(const bson_t& row);

// The user text of a failed aggregate, cursor advance or document read.
std::string describe(const driver::Error& error);

// The two stages sent to the server.
driver::Document pipeline();

// Reads the cursor to its end into {"rows": [...]}, each row measured as it
// arrives.
Result<std::string> read_rows(mongoc_cursor_t* cursor);

// The aggregate on a driver thread.
Result<std::string> read_now(const driver::ClientHandle& client, const std::string& database,
                             const std::string& collection);

}  // namespace velnor::collection_stats
