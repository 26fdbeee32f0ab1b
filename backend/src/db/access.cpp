// Users and custom roles: the readers of the editor's input, the commands
// built from it, and ConnectionLifecycle's two operations on them. A change
// may commit although its reply is lost: it is sent once, right after the
// last checks that the connection and the permission are unchanged, and
// never again.
#include "db/access.hpp"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>

#include "db/indexes.hpp"
#include "db/lifecycle.hpp"
#include "db/native.hpp"
#include "db/query.hpp"
#include "db/read_failures.hpp"
#include "db/write_outcome.hpp"
#include "json_strict.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;

namespace access {

namespace {

constexpr std::chrono::seconds kReadLimit{20};
// Kept below the 20 seconds of kReadLimit: the server gives up after 15, which leaves 5 seconds
// for its own error to arrive before the caller's wait ends.
constexpr std::int32_t kInfoMaxTimeMs = 15000;
// Bounds only the wait for a majority to confirm. A change whose wait runs out is not rolled back
// by the server.
constexpr std::int32_t kWriteConcernTimeoutMs = 10000;

std::string text(std::string_view literal) { return std::string(literal); }

bool has_nul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

// 1 to `most` bytes, no NUL.
bool bounded(std::string_view value, std::size_t most) {
  return !value.empty() && value.size() <= most && !has_nul(value);
}

// The array's name in the server's reply, which differs from the name of the command that asks for
// it.
const char* list_field(AccessKind kind) { return kind == AccessKind::User ? "users" : "roles"; }

const char* command_name(AccessKind kind, AccessAction action) {
  const bool user = kind == AccessKind::User;
  switch (action) {
    case AccessAction::Create:
      return user ? "createUser" : "createRole";
    case AccessAction::Update:
      return user ? "updateUser" : "updateRole";
    case AccessAction::Drop:
      return user ? "dropUser" : "dropRole";
  }
  // Reached only by a value outside the enumeration; each named action returns above.
  return "";
}

// A closed list per kind. It keeps a definition from carrying fields that build_command_at writes
// itself: `pwd` or `writeConcern` typed into the editor is refused instead of appearing twice in
// the command.
bool allowed_field(AccessKind kind, std::string_view name) {
  static constexpr std::string_view kUser[] = {"roles", "customData", "authenticationRestrictions",
                                               "mechanisms"};
  static constexpr std::string_view kRole[] = {"roles", "privileges", "authenticationRestrictions"};
  if (kind == AccessKind::User)
    return std::find(std::begin(kUser), std::end(kUser), name) != std::end(kUser);
  return std::find(std::begin(kRole), std::end(kRole), name) != std::end(kRole);
}

// The view points into the document's own bytes, so it must not outlive the document the iterator
// walks.
std::string_view key_of(const bson_iter_t& it) {
  return std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
}

// The length comes from the document and not from a terminator, so a NUL inside the text stays
// visible to bounded(). The view borrows the document's bytes.
std::optional<std::string_view> utf8_of(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
  std::uint32_t length = 0;
  const char* value = bson_iter_utf8(&it, &length);
  return std::string_view(value, length);
}

// {role: <text>, db: <text>} and nothing else, each text 1 to 1024 bytes.
bool valid_role_entry(const bson_iter_t& entry) {
  bson_iter_t member;
  if (!BSON_ITER_HOLDS_DOCUMENT(&entry) || !bson_iter_recurse(&entry, &member)) return false;
  bool role = false;
  bool db = false;
  // BSON allows a key to appear twice, so the two flags alone are not enough: {role, db, role}
  // sets both but counts 3, and {role, role} counts 2 but leaves `db` unset. Both are refused.
  int count = 0;
  while (bson_iter_next(&member)) {
    ++count;
    const auto key = key_of(member);
    const auto value = utf8_of(member);
    if (!value || !bounded(*value, kMaxNameBytes)) return false;
    if (key == "role") {
      role = true;
    } else if (key == "db") {
      db = true;
    } else {
      return false;
    }
  }
  return count == 2 && role && db;
}

// An empty list is valid. One bad entry refuses the whole list, and so does a role given as a bare
// name. That `roles` is an array at all is checked by build_command_at before it calls this.
bool valid_roles(const bson_iter_t& roles) {
  bson_iter_t entry;
  if (!bson_iter_recurse(&roles, &entry)) return false;
  while (bson_iter_next(&entry)) {
    if (!valid_role_entry(entry)) return false;
  }
  return true;
}

// The field of a bridge argument; its value is never part of a refusal.
Result<std::string> edit_text(const json::object& object, std::string_view key) {
  const json::value* member = object.if_contains(key);
  if (member == nullptr) return fail(json_strict::missing_field(key));
  if (!member->is_string())
    return fail("invalid type for `" + std::string(key) + "`, expected a string");
  return std::string(member->get_string());
}

}  // namespace

Result<AccessKind> read_kind(const json::value& value) {
  if (!value.is_string()) return fail(json_strict::type_mismatch(value, "enum AccessKind"));
  const json::string_view word = value.get_string();
  if (word == "user") return AccessKind::User;
  if (word == "role") return AccessKind::Role;
  return fail("unknown variant `" + std::string(word) + "`, expected `user` or `role`");
}

// Unknown fields are refused first, then the known ones are read in a fixed order and the first
// failure is returned. `definition` must be present even for a drop, although build_command_at
// does not look at it then.
Result<AccessEdit> read_edit(const json::value& value) {
  if (!value.is_object()) return fail(json_strict::type_mismatch(value, "struct AccessEdit"));
  const json::object& object = value.get_object();
  for (const auto& member : object) {
    const std::string_view key = member.key();
    if (key != "kind" && key != "action" && key != "name" && key != "definition" &&
        key != "password") {
      return fail(
          json_strict::unknown_field(key, {"kind", "action", "name", "definition", "password"}));
    }
  }
  AccessEdit edit;
  const json::value* kind = object.if_contains("kind");
  if (kind == nullptr) return fail(json_strict::missing_field("kind"));
  auto read = read_kind(*kind);
  if (!read) return std::move(read).take_error();
  edit.kind = *read;
  const json::value* action = object.if_contains("action");
  if (action == nullptr) return fail(json_strict::missing_field("action"));
  if (!action->is_string()) return fail(json_strict::type_mismatch(*action, "enum AccessAction"));
  const json::string_view word = action->get_string();
  if (word == "create") {
    edit.action = AccessAction::Create;
  } else if (word == "update") {
    edit.action = AccessAction::Update;
  } else if (word == "drop") {
    edit.action = AccessAction::Drop;
  } else {
    return fail("unknown variant `" + std::string(word) +
                "`, expected one of `create`, `update`, `drop`");
  }
  auto name = edit_text(object, "name");
  if (!name) return std::move(name).take_error();
  edit.name = std::move(*name);
  auto definition = edit_text(object, "definition");
  if (!definition) return std::move(definition).take_error();
  edit.definition = std::move(*definition);
  // An absent password and a null one both mean that none was given. An empty string counts as
  // given, and build_command_at refuses it later.
  if (const json::value* password = object.if_contains("password");
      password != nullptr && !password->is_null()) {
    if (!password->is_string()) return fail("invalid type for `password`, expected a string");
    edit.password = std::string(password->get_string());
  }
  return edit;
}

Status validate_database(std::string_view database) {
  // The length 6 is spelled out because the last forbidden character is a NUL, at which a plain
  // literal would end: space, quote, dot, slash, backslash, NUL. `$external` passes here and gets
  // its own rules in build_command_at.
  const bool valid =
      !database.empty() && database.size() <= 63 &&
      database.find_first_of(std::string_view(" \"./\\\0", 6)) == std::string_view::npos &&
      database != "local";
  if (!valid) return fail(text(kBadDatabase));
  return {};
}

// With a name, user `ann` on `shop` gives {usersInfo: {user: "ann", db: "shop"}, maxTimeMS: 15000,
// showCredentials: false, ...}; without one the first field is usersInfo: 1, which lists the
// database's users. That field must come first, because the server takes a command's name from its
// first key.
driver::Document info_command(AccessKind kind, std::string_view database,
                              const std::optional<std::string>& name) {
  const bool user = kind == AccessKind::User;
  driver::Document command;
  const char* field = user ? "usersInfo" : "rolesInfo";
  if (name) {
    // `target` writes into the parent's buffer, so nothing else may be appended to `command` until
    // the nested document is ended.
    bson_t target;
    BSON_APPEND_DOCUMENT_BEGIN(command.mut(), field, &target);
    bson_append_utf8(&target, user ? "user" : "role", -1, name->data(),
                     static_cast<int>(name->size()));
    bson_append_utf8(&target, "db", 2, database.data(), static_cast<int>(database.size()));
    bson_append_document_end(command.mut(), &target);
  } else {
    BSON_APPEND_INT32(command.mut(), field, 1);
  }
  BSON_APPEND_INT32(command.mut(), "maxTimeMS", kInfoMaxTimeMs);
  if (user) {
    BSON_APPEND_BOOL(command.mut(), "showCredentials", false);
  } else {
    BSON_APPEND_BOOL(command.mut(), "showBuiltinRoles", true);
  }
  // Privileges and authentication restrictions are asked for only when a single user or role is
  // named; a listing goes without them.
  if (name) {
    BSON_APPEND_BOOL(command.mut(), "showPrivileges", true);
    BSON_APPEND_BOOL(command.mut(), "showAuthenticationRestrictions", true);
  }
  return command;
}

namespace {

// What a server code of an access command means, where it says more than
// the code; nothing otherwise.
const char* reason_of(std::uint32_t code) {
  // The sentences carry no final stop because server_error adds the code and the stop: code 11
  // reads "The user does not exist (code 11)." A null result tells read_error to use the server's
  // own words instead.
  switch (code) {
    case 2:
    case 9:
    case 14:
    case 72:
      return "MongoDB rejected the definition or an unsupported option";
    case 11:
      return "The user does not exist";
    case 13:
      return "Not authorized. The connection needs MongoDB user/role administration privileges";
    case 31:
      return "The role does not exist";
    case 51002:
      return "The role already exists";
    case 51003:
      return "The user already exists";
    default:
      return nullptr;
  }
}

}  // namespace

// An error that did not come from the server has no code worth showing and gets one fixed
// sentence. An unlisted server code still gets a general sentence with its number.
std::string server_error(const driver::Error& error) {
  if (error.kind != driver::Error::Kind::Server) return text(kReadFailed);
  const char* reason = reason_of(error.code);
  if (reason == nullptr) reason = "MongoDB rejected the access-management command";
  return std::string(reason) + " (code " + std::to_string(error.code) + ").";
}

std::string read_error(const driver::Error& error) {
  // A code that says why on its own keeps its sentence; any other refusal
  // is shown in the server's words.
  if (error.kind == driver::Error::Kind::Server && reason_of(error.code) != nullptr)
    return server_error(error);
  return read_failures::describe(error,
                                 {kReadFailed, "Could not read users and roles", kReadTimedOut});
}

// All or nothing: one entry that is no document or cannot be converted fails the whole call, so
// the page never shows a shortened list as if it were complete.
Result<std::vector<BsonValue>> info_list(const bson_t& reply, AccessKind kind) {
  bson_iter_t list;
  bson_iter_t entry;
  // A reply without the array is a failure, while an empty array is a valid answer and gives an
  // empty list.
  if (!bson_iter_init_find(&list, &reply, list_field(kind)) || !BSON_ITER_HOLDS_ARRAY(&list) ||
      !bson_iter_recurse(&list, &entry)) {
    return fail(text(kNoList));
  }
  std::vector<BsonValue> out;
  while (bson_iter_next(&entry)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&entry)) return fail(text(kInvalid));
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&entry, &length, &data);
    bson_t document;
    // `document` borrows the reply's bytes without copying them; the reply has to stay alive
    // through the loop.
    if (!bson_init_static(&document, data, length)) return fail(text(kInvalid));
    // The stored credentials are never shown, whatever the server sent.
    bson_t kept = BSON_INITIALIZER;
    // This variant appends to a document that is already initialised, hence the initialiser above.
    // The names to leave out end at the nullptr.
    bson_copy_to_excluding_noinit(&document, &kept, "credentials", nullptr);
    auto value = native::from_native(kept);
    // Freed before the conversion's result is tested, so that the early return does not leak it.
    bson_destroy(&kept);
    if (!value) return fail(text(kUnsupported));
    out.push_back(std::move(*value));
  }
  return out;
}

// Reads a rolesInfo reply. Only a boolean `isBuiltin` that is true counts; a reply with no list,
// an empty list or a flag of another type answers false, and change_access then goes on with the
// change.
bool builtin(const bson_t& reply) {
  bson_iter_t roles;
  bson_iter_t entry;
  if (!bson_iter_init_find(&roles, &reply, "roles") || !BSON_ITER_HOLDS_ARRAY(&roles) ||
      !bson_iter_recurse(&roles, &entry)) {
    return false;
  }
  while (bson_iter_next(&entry)) {
    bson_iter_t flag;
    if (BSON_ITER_HOLDS_DOCUMENT(&entry) && bson_iter_recurse(&entry, &flag) &&
        bson_iter_find(&flag, "isBuiltin") && BSON_ITER_HOLDS_BOOL(&flag) &&
        bson_iter_bool(&flag)) {
      return true;
    }
  }
  return false;
}

// Reads the clock once and passes it on, so the whole definition is parsed against a single
// instant. build_command_at does all the work and gives a repeatable result for a given instant.
Result<driver::Document> build_command(std::string_view database, const AccessEdit& edit) {
  return build_command_at(
      database, edit,
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Result<driver::Document> build_command_at(std::string_view database, const AccessEdit& edit,
                                          query_dates::Instant now) {
  // Every refusal from here on is a fixed text, so neither the definition nor the password is
  // echoed in an error. The checks run before anything is sent.
  if (auto valid = validate_database(database); !valid) return valid.take_error();
  if (!bounded(edit.name, kMaxNameBytes)) return fail(text(kBadName));
  const bool user = edit.kind == AccessKind::User;
  const bool external = database == "$external";
  if (!user && external) return fail(text(kExternalRole));
  driver::Document command;
  // The command's name goes in first, since the server reads it from the first key; the
  // definition's fields follow behind it.
  bson_append_utf8(command.mut(), command_name(edit.kind, edit.action), -1, edit.name.data(),
                   static_cast<int>(edit.name.size()));
  // A drop needs only the name: its definition and password are neither checked nor sent.
  if (edit.action != AccessAction::Drop) {
    if (edit.definition.size() > kMaxDefinitionBytes) return fail(text(kDefinitionTooLarge));
    auto parsed = query::parse_query_expression_at(edit.definition, now);
    if (!parsed) return fail(text(kBadDefinition));
    auto value = native::to_native(*parsed);
    // The text may parse as a value that is no document, such as a number or an array; only a
    // document can supply the command's fields.
    if (!value || value->type() != BSON_TYPE_DOCUMENT) return fail(text(kBadDefinition));
    const auto& raw = value->get().value.v_doc;
    bson_t definition;
    // `definition` is a view into the bytes owned by `value`, which therefore has to stay in scope
    // until the fields are copied below.
    if (!bson_init_static(&definition, raw.data, raw.data_len)) return fail(text(kBadDefinition));
    bson_iter_t field;
    if (!bson_iter_init(&field, &definition)) return fail(text(kBadDefinition));
    while (bson_iter_next(&field)) {
      if (!allowed_field(edit.kind, key_of(field))) return fail(text(kUnsupportedOptions));
    }
    // The first pass used the iterator up, so it is started again on the same document.
    bson_iter_init(&field, &definition);
    while (bson_iter_next(&field)) {
      // Of the fields allowed for either kind, only `customData` is a document; the others are
      // arrays. `roles: "read"` is refused here, before valid_roles steps into it.
      const bool document = key_of(field) == "customData";
      if (document ? !BSON_ITER_HOLDS_DOCUMENT(&field) : !BSON_ITER_HOLDS_ARRAY(&field)) {
        return fail(text(kBadTypes));
      }
    }
    // An update may leave `roles` out and so keep the stored ones. A create must name them, though
    // the list may be empty, and a new role must name `privileges` as well.
    bson_iter_t roles;
    const bool has_roles = bson_iter_init_find(&roles, &definition, "roles");
    if (has_roles && !valid_roles(roles)) return fail(text(kBadRole));
    if (edit.action == AccessAction::Create &&
        (!has_roles || (!user && !bson_has_field(&definition, "privileges")))) {
      return fail(text(kMissingOnCreate));
    }
    // The copy waits until every field has passed. Values are appended as they stand in the parsed
    // document, with their BSON types unchanged.
    bson_iter_init(&field, &definition);
    while (bson_iter_next(&field)) {
      bson_append_iter(command.mut(), bson_iter_key(&field),
                       static_cast<int>(bson_iter_key_len(&field)), &field);
    }
    // A password is accepted only for a user outside `$external`, whose users are authenticated
    // elsewhere. For a role it is refused rather than dropped silently.
    if (edit.password) {
      if (!user || external || edit.password->empty() ||
          edit.password->size() > kMaxPasswordBytes) {
        return fail(text(kBadPassword));
      }
      bson_append_utf8(command.mut(), "pwd", 3, edit.password->data(),
                       static_cast<int>(edit.password->size()));
    } else if (user && edit.action == AccessAction::Create && !external) {
      // Only a create insists on a password; an update without one leaves `pwd` out of the
      // command.
      return fail(text(kNeedsPassword));
    }
    // A count of 1 means that only the command's name is there, as for an update with `{}` and no
    // password. The test has to stand before the write concern is appended, which would raise the
    // count to 2.
    if (bson_count_keys(&command.get()) == 1) return fail(text(kNothingToSave));
  }
  bson_t concern;
  BSON_APPEND_DOCUMENT_BEGIN(command.mut(), "writeConcern", &concern);
  BSON_APPEND_UTF8(&concern, "w", "majority");
  BSON_APPEND_INT32(&concern, "wtimeout", kWriteConcernTimeoutMs);
  bson_append_document_end(command.mut(), &concern);
  return command;
}

}  // namespace access

namespace {

// One command on a database with a client popped for it.
Result<driver::Document, driver::Error> run_command(const driver::ClientHandle& client,
                                                    const std::string& database,
                                                    const driver::Document& command) {
  // Popping a client and running the command both block, so callers run this through
  // runtime::on_driver. A failed pop comes back as the same error type as a failed command.
  auto popped = client->pop();
  if (!popped) return popped.take_error();
  return (*popped)->command(database.c_str(), command.get());
}

// What the one send of a change came to.
struct Sent {
  // Three cases: `answer` is set when the command ran or no client could be popped, `blocked` when
  // the permission had ended, and neither when the caller had already given up.
  std::optional<Result<driver::Document, driver::Error>> answer;
  // Write protection's refusal on the driver's thread, right before the send.
  std::optional<std::string> blocked;
};

}  // namespace

asio::awaitable<Result<std::vector<BsonValue>>> ConnectionLifecycle::access_info(
    std::string id, std::string database, AccessKind kind, std::optional<std::string> name) const {
  // The database name is checked and the command built before a connection is involved, so bad
  // input fails without using a client.
  if (auto valid = access::validate_database(database); !valid) co_return valid.take_error();
  auto command = access::info_command(kind, database, name);
  auto body = [database, kind, command = std::move(command)](
                  lifecycle::Client client) -> asio::awaitable<Result<std::vector<BsonValue>>> {
    // The blocking work is a job for the driver's threads, and the coroutine only waits for it.
    // The reply is turned into values inside the job, while the driver's document is still alive.
    auto job = [client = std::move(client), database, kind,
                command]() -> Result<std::vector<BsonValue>> {
      auto reply = run_command(client, database, command);
      if (!reply) return fail(access::read_error(reply.error()));
      return access::info_list(reply->get(), kind);
    };
    co_return co_await runtime::on_driver(std::move(job));
  };
  co_return co_await operation<std::vector<BsonValue>>(
      std::move(id), access::kReadLimit, std::string(access::kReadTimedOut), std::move(body));
}

void ConnectionLifecycle::set_access_limits(access::Limits limits) {
  // The same mutex guards the copy taken in change_access, so a change sees either the old limits
  // or the new ones, never a mixture.
  std::lock_guard lock(connect_mutex_);
  access_limits_ = limits;
}

asio::awaitable<WriteOutcome> ConnectionLifecycle::change_access(std::string id,
                                                                 std::string database,
                                                                 AccessEdit edit) const {
  access::Limits limits;
  {
    // The lock covers only the copy and is released before the first co_await. A later
    // set_access_limits does not affect a change already under way.
    std::lock_guard lock(connect_mutex_);
    limits = access_limits_;
  }
  // Asked for first, so a protected connection answers "blocked" even when the definition is bad
  // too. The same permit is checked twice more: before the job is queued, and on the driver's
  // thread.
  auto permit = policy_.permit(id);
  if (!permit) co_return WriteOutcome::blocked(permit.error());
  auto command = access::build_command(database, edit);
  if (!command) co_return WriteOutcome::not_sent(command.error());
  // The token stands for the connection as it is now. It is compared before the send and again
  // after it to notice a reconnect.
  auto job_client = co_await this->job_client(id);
  if (!job_client) co_return WriteOutcome::not_sent(job_client.error());
  const lifecycle::Client client = job_client->client;

  // Users have no built-in ones and a create has no stored role to protect, so only updating or
  // dropping a role costs this extra read.
  if (edit.kind == AccessKind::Role && edit.action != AccessAction::Create) {
    // Built-in roles are the server's own: never sent a change.
    auto check = [client, database,
                  info = access::info_command(AccessKind::Role, database, edit.name)]() {
      return run_command(client, database, info);
    };
    auto checking = runtime::on_driver(std::move(check));
    std::optional<Result<driver::Document, driver::Error>> checked;
    try {
      // Empty when the limit ran out. A timeout or an exception here can safely answer "not sent",
      // because the check only reads and the change has not been queued.
      checked = co_await runtime::race_deadline(std::move(checking), limits.check);
    } catch (const std::exception&) {
      co_return WriteOutcome::not_sent(std::string(access::kReadFailed));
    }
    if (!checked) co_return WriteOutcome::not_sent(std::string(access::kCheckTimedOut));
    if (!*checked) {
      // The server refused the check outright: the change was never sent,
      // and the server's words say why.
      WriteOutcome read = write_outcome::read(checked->error());
      if (read.is(WriteOutcome::State::Rejected)) co_return read;
      co_return WriteOutcome::not_sent(access::server_error(checked->error()));
    }
    if (access::builtin((*checked)->get())) {
      co_return WriteOutcome::not_sent(std::string(access::kBuiltin));
    }
  }

  // The last checks come right before the send: a reconnect or a change of
  // permission meanwhile stops the change.
  if (!co_await backup_target_current(id, job_client->token)) {
    co_return WriteOutcome::not_sent(std::string(access::kConnectionChanged));
  }
  if (auto permitted = permit->check(); !permitted) {
    co_return WriteOutcome::blocked(permitted.error());
  }

  // Shared between this coroutine and the job, because the job may still be waiting for a client
  // after the deadline has ended the wait here. It settles which came first: begin() in the job or
  // abandon() below.
  auto attempt = std::make_shared<lifecycle::WriteAttempt>();
  auto send = [client, database, command = std::move(*command), attempt, permit = *permit,
               pause = write_pause()]() -> Sent {
    // The client is popped before the permission is checked, since the pop may wait and the
    // permission could end meanwhile. When the pop fails the attempt never began, so the outcome
    // below is "not sent" and not the driver's error.
    auto popped = client->pop();
    if (!popped) {
      return Sent{Result<driver::Document, driver::Error>(popped.take_error()), std::nullopt};
    }
    // Tests hold the send here, as they hold other writes before their
    // permit check.
    if (pause) pause();
    // A permission that ended while the change waited for the driver stops it.
    if (auto permitted = permit.check(); !permitted) return Sent{std::nullopt, permitted.error()};
    // Once the caller stopped waiting, the change is never sent.
    if (!attempt->begin()) return Sent{};
    return Sent{(*popped)->command(database.c_str(), command.get()), std::nullopt};
  };
  auto sending = runtime::on_driver(std::move(send));
  std::optional<Sent> sent;
  try {
    sent = co_await runtime::race_deadline(std::move(sending), limits.send);
  } catch (const std::exception&) {
    // An exception is treated like a passed deadline: it does not tell whether the command went
    // out, so the attempt's state decides.
    sent.reset();
  }
  // Abandoned before the send began (no client, or the limit ran out first):
  // nothing reached the server.
  const bool never_sent = attempt->abandon();
  // Asked again after the send, because the check before it cannot see a reconnect that happened
  // while the command was running.
  const bool current = co_await backup_target_current(id, job_client->token);
  // Tested before `never_sent`, which is also true for a blocked change because its attempt never
  // began; the other order would hide the refusal's reason.
  if (sent && sent->blocked) co_return WriteOutcome::blocked(*sent->blocked);
  if (never_sent) co_return WriteOutcome::not_sent(std::string(access::kNotSent));
  // The send had begun but no answer came in time, so the change may or may not stand on the
  // server. It is reported as unknown and not repeated.
  if (!sent || !sent->answer) co_return WriteOutcome::unknown();
  WriteOutcome outcome = write_outcome::read(*sent->answer);
  // An answer that arrived after a reconnect proves nothing about the
  // connection the change was meant for.
  if (outcome.is(WriteOutcome::State::Applied) && !current) co_return WriteOutcome::unknown();
  // Outcomes other than Applied are returned as read, even after a reconnect.
  co_return outcome;
}

}  // namespace velnor
