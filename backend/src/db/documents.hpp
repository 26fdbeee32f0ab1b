// documents: the shared checks of database and collection names, result
// limits and filter text that every command naming a namespace runs first;
// the one-shot document query and the count of matches.
#pragma once

#include <mongoc/mongoc.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/bson_value.hpp"
#include "db/native.hpp"
#include "db/query.hpp"
#include "db/read_failures.hpp"
#include "result.hpp"

namespace velnor {
class ConnectionLifecycle;
}

namespace velnor::documents {

inline constexpr const char* kInvalidDatabase = "invalid MongoDB database name";
inline constexpr const char* kInvalidCollection = "invalid MongoDB collection name";
inline constexpr const char* kInvalidFilter = "invalid MongoDB query filter";
inline constexpr const char* kFilterTooLarge = "MongoDB query filter exceeds the 1 MiB limit";
inline constexpr const char* kServerJavaScript =
    "server-side JavaScript is not allowed in query filters";
inline constexpr const char* kFilterNotDocument = "query filter must be a document";
inline constexpr const char* kCouldNotQuery = "could not query MongoDB documents";
inline constexpr const char* kUnsupportedValues =
    "MongoDB document contains unsupported BSON values";
inline constexpr const char* kResponseTooLarge = "MongoDB query response exceeds the 4 MiB limit";
inline constexpr const char* kQueryTimedOut = "MongoDB query operation timed out";
inline constexpr const char* kCouldNotCount = "could not count MongoDB documents";
inline constexpr const char* kCountTimedOut = "MongoDB count timed out";
inline constexpr const char* kFindTimeLimit =
    "The query reached the server's 5-second time limit before its documents were read. Narrow "
    "the filter, or sort by an indexed field.";
// How a failed find says why: the server's time limit, or its refusal.
inline constexpr read_failures::Texts kFindFailure{kCouldNotQuery, kCouldNotQuery, kFindTimeLimit};
inline constexpr std::size_t kMaxFilterBytes = 1'048'576;

// After trimming not empty, shorter than 64 bytes, and free of space, double
// quote, "$", ".", "/", "\" and NUL.
Status validate_database(std::string_view name);

// The database check, then the collection (not empty after trimming, no NUL
// or "$", the namespace "database.collection" under 256 bytes) and a limit of
// 1 to 100.
Status validate_request(std::string_view database, std::string_view collection,
                        std::uint32_t limit);

// A checked filter: the parsed value (always an object) and its BSON form.
struct Filter {
  BsonValue value;
  native::Document document;
};

// Filter text at most 1 MiB, parsed at `now` (date shortcuts), free of
// "$where", "$function" and "$accumulator" field names at any depth, and a
// document once converted.
Result<Filter> parse_filter_value_at(std::string_view source, query::Instant now);
Result<native::Document> parse_filter_at(std::string_view source, query::Instant now);
Result<native::Document> parse_filter(std::string_view source);

// Advances a driver cursor: `*document` is the next document, or null when
// the cursor is exhausted; a failure says why (kFindFailure).
// The document stays owned by the cursor until it advances again.
Status next_document(mongoc_cursor_t* cursor, const bson_t** document);

// Reads at most `limit` documents into the compact JSON of
// {"documents": [...], "hasMore": bool}, each written once straight from its
// BSON; the whole reply stays within 4 MiB. One more document tells hasMore.
Result<std::string> collect_documents(mongoc_cursor_t* cursor, std::uint32_t limit);

// The query_documents command: checks, then one find of limit + 1 documents
// in natural order under the 10-second operation limit.
boost::asio::awaitable<Result<std::string>> query_documents(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, std::string id, std::string database,
    std::string collection, std::string filter, std::uint32_t limit);

// How a count that failed is answered: the server's time limit (code 50)
// gives an unknown count, a refusal "could not count MongoDB documents: " and
// the server's words, anything else "could not count MongoDB documents".
Result<std::optional<std::int64_t>> count_failure(const bson_error_t& error,
                                                  const bson_t* reply = nullptr);

// The count_query command: the estimated count for an empty filter, the
// exact count otherwise, with a 5-second server limit; {"count": n|null}.
boost::asio::awaitable<Result<std::string>> count_query(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, std::string id, std::string database,
    std::string collection, std::string filter);

}  // namespace velnor::documents
