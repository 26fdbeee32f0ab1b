// indexes: the index editor's description of one index and its rules, the
// small checks every index command shares, and the sending of one index
// command with its verdict: a definite refusal (a text for the user), a
// reply, or a change that may have taken effect ("unknown").
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/driver.hpp"
#include "db/query_dates.hpp"
#include "result.hpp"

namespace velnor {

enum class IndexKind { Asc, Desc, Text, TwoDSphere, TwoD, Hashed };

struct IndexKey {
  std::string field;
  IndexKind kind = IndexKind::Asc;
};

struct IndexDefinition {
  std::string name;
  std::vector<IndexKey> keys;
  bool unique = false;
  bool sparse = false;
  bool hidden = false;
  bool background = false;
  std::optional<std::int64_t> expire_after_seconds;
  std::string partial_filter;
  std::string collation;
  std::string options;
};

enum class IndexOutcome { Applied, Partial, Unknown };

// The answer of every index change: {"status", "message"}.
struct IndexChange {
  IndexOutcome status = IndexOutcome::Unknown;
  std::string message;
  std::string to_json() const;
  friend bool operator==(const IndexChange&, const IndexChange&) = default;
};

namespace indexes {

inline constexpr std::string_view kNoKeys = "Add at least one property to the index.";
inline constexpr std::size_t kMaxKeys = 32;
inline constexpr std::string_view kBadName = "Choose a different index name.";
inline constexpr std::string_view kBadTtl =
    "Expire after must be between 0 and 2147483647 seconds.";
inline constexpr std::string_view kBadPartialFilter =
    "The partial filter is not a valid query document.";
inline constexpr std::string_view kCollationLabel = "The collation";
inline constexpr std::string_view kOptionsLabel = "Other options";
inline constexpr std::string_view kPickIndex = "Choose an index from the list.";
inline constexpr std::string_view kIdIndex = "The _id index cannot be changed or dropped.";
inline constexpr std::string_view kBadTarget =
    "Indexes cannot be changed in the admin, local or config databases or on system collections.";
inline constexpr std::size_t kMaxPathBytes = 1024;
inline constexpr std::size_t kMaxSourceBytes = 1048576;
inline constexpr std::size_t kShortLength = 400;

// The `definition` argument: every member but expireAfterSeconds required
// with its type, an integral TTL, a known key kind; other members ignored.
// The error is the argument reader's reason.
Result<IndexDefinition> read_definition(const boost::json::value& value);

// The createIndexes specification of one index, checked and built in a
// fixed order; the first broken rule is the answer.
Result<driver::Document> index_spec(const IndexDefinition& definition);
Result<driver::Document> index_spec_at(const IndexDefinition& definition, query_dates::Instant now);
// "a_1_b_-1": each key's path and value joined by "_".
std::string default_name(const bson_t& key);
// An existing index named by the user: not empty, "*", NUL or "_id_".
Status validate_name(std::string_view name);
// The namespace rules, with one sentence for every broken one.
Status validate_target(std::string_view database, std::string_view collection);
Result<std::int32_t> ttl(std::int64_t seconds);
// At most 400 code points, then "…". (`short` itself is a keyword.)
std::string short_(std::string_view message);
// The collation or the other options: a query expression that is a document.
Result<driver::Document> parse_document(std::string_view source, std::string_view label,
                                        query_dates::Instant now);

// Server codes after which a refused command may still have taken effect
// (time limits, write-concern failures, step-downs, interruptions, and the
// network failures a router relays).
bool uncertain_code(std::int64_t code);

// What one sent index command came to.
struct Reply {
  driver::Document reply;
};
struct Rejected {
  std::string message;
  std::int32_t code = 0;
};
struct Unknown {};
using Step = std::variant<Reply, Rejected, Unknown>;

inline constexpr std::int32_t kIdenticalCode = -1;
inline constexpr std::string_view kIdentical = "An identical index already exists.";

// The client-side limits of one change and of its commands; tests shorten
// them.
struct Limits {
  std::chrono::steady_clock::duration change = std::chrono::seconds(660);
  std::chrono::steady_clock::duration build = std::chrono::seconds(300);
  std::chrono::steady_clock::duration command = std::chrono::seconds(60);
};

// The handle of one database on a live connection, as a change's step gets
// it. `closed` is set once the change's operation is over, after which no
// command is sent any more.
struct Database {
  driver::ClientHandle client;
  std::string name;
  Limits limits;
  std::shared_ptr<const std::atomic<bool>> closed;
};

// {w: "majority", wtimeout: 10000}.
driver::Document majority();
// Sends `command` on the database under a client-side limit and judges the
// answer. No maxTimeMS: the server is never asked to give up a build.
boost::asio::awaitable<Step> command(Database database, driver::Document command,
                                     std::chrono::steady_clock::duration limit);
// createIndexes with the one specification; equal index counts before and
// after are the identical-index refusal.
boost::asio::awaitable<Step> create(Database database, std::string collection,
                                    driver::Document spec);
boost::asio::awaitable<Step> drop(Database database, std::string collection, std::string name);
// The verdict of a createIndexes reply.
Step judge_created(driver::Document reply);

}  // namespace indexes

}  // namespace velnor
