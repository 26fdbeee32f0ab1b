// bulk_update: what the bulk set and rename commands share before any
// connection is used: the check of a property path and of a new name, the
// "$set" update of one value, and the scoped filter that a count and its
// write both send, so that the count the user confirms is taken with exactly
// the filter the write then uses; and the count and update-many driver calls
// with their outcomes. No connection state, no shared state.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "db/native.hpp"
#include "db/query.hpp"
#include "db/write_attempt.hpp"
#include "db/write_outcome.hpp"
#include "result.hpp"

namespace velnor::bulk_update {

inline constexpr const char* kChooseProperty = "choose a property to update";
inline constexpr const char* kIdReadOnly = "_id and its descendants are read-only";
inline constexpr const char* kBadSegment =
    "properties with empty names, dots or a leading $ cannot be updated in bulk";
inline constexpr const char* kSameName = "enter a different property name";
inline constexpr const char* kInvalidNewName = "invalid new name: ";
inline constexpr const char* kCountFailed = "could not count matching documents";
inline constexpr const char* kCountTimedOut = "counting documents timed out";
inline const std::string kTimedOut = lifecycle::gave_up_waiting("bulk update");

// The server stops a count after this long, inside the client's own limit.
inline constexpr std::int64_t kCountServerLimitMs = 15000;

inline constexpr std::size_t kMaxSegments = 100;

// The dotted form of a path of 1 to 100 field names, outermost first; "_id"
// is refused only as the first segment.
Result<std::string> field_path(const std::vector<std::string>& segments);

// The dotted path of the property renamed to `name` in place.
Result<std::string> rename_path(const std::vector<std::string>& segments, std::string_view name);

// {"$set": {dotted: value}}, the value held to every rule of a document edit.
Result<native::Document> update(const std::string& dotted, BsonValue value);

// {"$rename": {dotted: new dotted}}.
native::Document rename(const std::string& dotted, const std::string& new_dotted);

// The scoped filter and the property's dotted path.
struct Request {
  native::Document filter;
  std::string path;
};

// Names, path, new name (renames only) and filter text (none for the whole
// collection) checked in that order, the filter's date shortcuts resolved at
// `now`.
Result<Request> request(std::string_view database, std::string_view collection,
                        const std::optional<std::string>& filter,
                        const std::vector<std::string>& segments,
                        const std::optional<std::string>& name, query::Instant now);

// The user's filter narrowed to documents in which every ancestor of the
// property is an embedded document, the property exists and, for a rename,
// nothing holds the new name yet. A filter without fields adds nothing.
native::Document scoped_filter(const bson_t& user_filter, const std::vector<std::string>& segments,
                               const std::optional<std::string>& new_dotted);

// What a bulk write came to, with the server's own matched and modified
// counts when it was applied: {"status", "code"?, "codeName"?, "message"?,
// "matched"?, "modified"?}.
struct BulkAnswer {
  WriteOutcome outcome;
  std::uint64_t matched = 0;
  std::uint64_t modified = 0;
  std::string to_json() const;
};

// A count: a number, or null when the server's own time limit ran out.
std::string count_json(const std::optional<std::uint64_t>& count);

// The exact count of the documents `filter` matches, stopped by the server
// after kCountServerLimitMs (null then); any other failure is kCountFailed.
// Blocking.
Result<std::optional<std::uint64_t>> count_matching(mongoc_collection_t* collection,
                                                    const bson_t& filter);

// Updates every document `filter` matches: upsert off, {w: "majority",
// wtimeout: 10000}. Applied with the server's own matched and modified
// counts. A failure is what the one reader makes of a write over many
// documents (write_outcome::read_many): rejected only for a refusal given
// before anything ran, unknown with the server's words for one given after
// it may have changed some (write errors included), not sent. Blocking.
BulkAnswer update_matching(mongoc_collection_t* collection, const bson_t& filter,
                           const bson_t& update);

}  // namespace velnor::bulk_update
