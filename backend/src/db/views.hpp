// views: reading the names and stored definitions of views, and creating,
// redefining or dropping a view. A change of an existing view acts only
// while its stored definition is still the one the user loaded and edited,
// and answers an outcome, since a change handed to the driver may have taken
// effect although its reply never came.
#pragma once

#include <bson/bson.h>

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "db/native.hpp"
#include "db/write_outcome.hpp"
#include "result.hpp"

namespace velnor::views {

inline constexpr std::string_view kReadFailed =
    "Could not read the view definition. Check the connection and listCollections permission.";
inline constexpr std::string_view kListingTooLarge = "View listing exceeds the display limit.";
inline constexpr std::string_view kMissing = "The view no longer exists.";
inline constexpr std::string_view kNotAView =
    "This namespace is not a standard view. Refresh Explorer.";
inline constexpr std::string_view kUnsupportedValues =
    "The view definition contains unsupported BSON values.";
inline constexpr std::string_view kDefinitionTooLarge =
    "View definition exceeds the 1 MiB display limit.";

inline constexpr std::string_view kInvalidName = "Use a valid, non-system view name and database.";
inline constexpr std::string_view kInvalidSource =
    "Use a valid source collection or view in this database.";
inline constexpr std::string_view kOwnSource = "A view cannot use itself as its source.";
inline constexpr std::string_view kUnknownAction = "Unknown view action.";
inline constexpr std::string_view kInvalidExpected = "Invalid original view definition.";
inline constexpr std::string_view kExpectedRequired =
    "Load the original view definition before changing it.";
// Why a change was not sent when the namespace could not be inspected.
inline constexpr std::string_view kNotSent =
    "Could not inspect the current namespace; check the connection and permissions.";
// Why a sent change is unknown when no answer came at all.
inline constexpr std::string_view kLostAfterDispatch =
    "The connection changed or the request timed out after it was sent.";
inline constexpr std::string_view kExists =
    "The destination already exists. Choose a different view name.";
inline constexpr std::string_view kChanged =
    "The namespace or view definition changed. Reload and review before another request.";

// Listings and definitions are bounded for display.
inline constexpr std::size_t kMaxNames = 10'000;
inline constexpr std::size_t kMaxNameBytes = 1'048'576;
inline constexpr std::size_t kMaxDefinitionBytes = 1'048'576;

struct ViewChangeRequest {
  std::string id;
  std::string database;
  std::string name;
  std::string action;
  std::string source;
  std::string pipeline;
  std::string collation;
  std::optional<BsonValue> expected;
};

// The command argument: every text member required, `expected` absent or
// null for none; unknown members are ignored.
Result<ViewChangeRequest> read_request(const boost::json::value& value);
// The same from JSON text, refusing a member given twice in one object.
Result<ViewChangeRequest> parse_request(std::string_view text);

// A conflict found before sending, with its reason.
WriteOutcome conflict(std::string_view reason);

// The one-name listCollections entry of `name` on `database`: none when the
// first batch holds no entry.
// `failure`, when given, receives the driver's error of a failed lookup.
Result<std::optional<driver::Document>> info(const driver::PooledClient& client,
                                             const std::string& database, const std::string& name,
                                             std::optional<driver::Error>* failure = nullptr);

// The stored definition of a listCollections entry, as get_view answers it.
Result<BsonValue> definition(const bson_t& entry);

// The stages as BSON documents, stopping at the first that cannot convert.
Result<std::vector<native::Document>> pipeline(const std::vector<BsonValue>& stages);

// The view command of a request, without its write concern and time limit.
Result<driver::Document> command(const ViewChangeRequest& request);

// The outcome of a sent view command, as the one reader decides it with 26
// and 48 as a conflict.
WriteOutcome write_outcome(const Result<driver::Document, driver::Error>& reply);

// BSON value equality: documents as sets of fields at every depth, arrays in
// order, never equal across types; strings by bytes, doubles numerically.
bool equal(const bson_t& a, const bson_t& b);

}  // namespace velnor::views
