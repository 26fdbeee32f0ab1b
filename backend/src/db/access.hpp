// access: the users and custom roles of an authentication database. Reading
// them, and building the one command that creates, updates or drops a user
// or a role from the editor's input, with every rule checked first. A
// password lives only in the command document: no text here ever repeats it
// or the definition.
#pragma once

#include <bson/bson.h>

#include <boost/json/fwd.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "db/query_dates.hpp"
#include "result.hpp"

namespace velnor {

enum class AccessKind { User, Role };
enum class AccessAction { Create, Update, Drop };

// The editor's input for one change.
struct AccessEdit {
  AccessKind kind = AccessKind::User;
  AccessAction action = AccessAction::Create;
  std::string name;
  // Query-expression source of the definition document (unused by a drop).
  std::string definition;
  std::optional<std::string> password;
};

namespace access {

inline constexpr std::string_view kBadDatabase =
    "Choose a valid authentication database other than local.";
inline constexpr std::string_view kReadFailed =
    "Could not read access information: server or network error.";
inline constexpr std::string_view kNoList = "MongoDB returned no users/roles list.";
inline constexpr std::string_view kInvalid = "Invalid access information.";
inline constexpr std::string_view kUnsupported = "Unsupported BSON in access information.";
inline constexpr std::string_view kReadTimedOut = "Reading users/roles timed out.";

inline constexpr std::string_view kBadName =
    "Enter a non-empty name without NUL characters (at most 1024 bytes).";
inline constexpr std::string_view kExternalRole = "Custom roles cannot be defined in $external.";
inline constexpr std::string_view kDefinitionTooLarge = "The definition exceeds 1 MiB.";
inline constexpr std::string_view kBadDefinition = "Enter a valid BSON options document.";
inline constexpr std::string_view kUnsupportedOptions =
    "The definition contains unsupported options. Use the separate password field; inherited "
    "permissions and identity fields are read-only.";
inline constexpr std::string_view kBadTypes =
    "roles, privileges, mechanisms and authenticationRestrictions must be arrays; customData must "
    "be a document.";
inline constexpr std::string_view kBadRole =
    "Each role must specify both role and db, for example { role: \"read\", db: \"shop\" }.";
inline constexpr std::string_view kMissingOnCreate =
    "New users need roles; new roles need roles and privileges (empty arrays are allowed).";
inline constexpr std::string_view kBadPassword =
    "A non-empty password is only available for users outside $external (at most 64 KiB).";
inline constexpr std::string_view kNeedsPassword = "Enter a password for the new user.";
inline constexpr std::string_view kNothingToSave = "There are no changes to save.";

inline constexpr std::string_view kCheckTimedOut = "Checking the role timed out.";
inline constexpr std::string_view kBuiltin = "Built-in roles are read-only.";
inline constexpr std::string_view kConnectionChanged =
    "The connection changed. Reload before saving.";
// Why a change was not sent when no connection could be taken for it in
// time.
inline constexpr std::string_view kNotSent = "Check the connection and try again.";

// The client-side limits of a change's role check and of its send; tests
// shorten them.
struct Limits {
  std::chrono::steady_clock::duration check = std::chrono::seconds(20);
  std::chrono::steady_clock::duration send = std::chrono::seconds(30);
};

inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxDefinitionBytes = 1048576;
inline constexpr std::size_t kMaxPasswordBytes = 65536;

// The `kind` argument: "user" or "role".
Result<AccessKind> read_kind(const boost::json::value& value);
// The `edit` argument: unknown members refused, `password` optional. The
// error never repeats a member's value.
Result<AccessEdit> read_edit(const boost::json::value& value);

// 1 to 63 bytes, no space, '"', '.', '/', '\' or NUL, and not "local".
Status validate_database(std::string_view database);
// usersInfo or rolesInfo for every entry of the database or for one name.
driver::Document info_command(AccessKind kind, std::string_view database,
                              const std::optional<std::string>& name);
// The user's text of a failed access command.
std::string server_error(const driver::Error& error);
// A failed users or roles read: the server's time limit, its refusal in its
// own words, or kReadFailed.
std::string read_error(const driver::Error& error);
// The list of an info reply, each entry without its credentials.
Result<std::vector<BsonValue>> info_list(const bson_t& reply, AccessKind kind);
// Whether an info reply for one role marks it built-in.
bool builtin(const bson_t& reply);
// The change's server command, or the first broken rule's text.
Result<driver::Document> build_command(std::string_view database, const AccessEdit& edit);
Result<driver::Document> build_command_at(std::string_view database, const AccessEdit& edit,
                                          query_dates::Instant now);

}  // namespace access

}  // namespace velnor
