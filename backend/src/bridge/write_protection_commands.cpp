// The write-protection commands: replace a connection's rules, report the
// protection state, grant or renew a temporary allowance, end allowances.
// Each is a thin call into the policy held by ConnectionLifecycle.
#include "bridge/write_protection_commands.hpp"

#include <boost/json.hpp>
#include <exception>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/lifecycle.hpp"
#include "db/write_policy.hpp"
#include "runtime.hpp"

namespace velnor::bridge {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr const char* kConnectionNotFound = "Connection not found.";
constexpr const char* kSaveFailed = "Could not save write protection.";
constexpr const char* kLoadFailed = "Could not load write protection.";

// Whether a saved connection has the id; the listing's error text when the
// saved connections cannot be listed.
asio::awaitable<Result<bool>> saved_connection_exists(const ConnectionLifecycle& registry,
                                                      const std::string& id) {
  auto listed = co_await registry.list();
  if (!listed) co_return std::move(listed).take_error();
  for (const auto& summary : *listed) {
    if (summary.id == id) co_return true;
  }
  co_return false;
}

Result<Scope> read_scope(const json::value& value) {
  if (!value.is_object()) return fail(type_mismatch(value, "struct Scope"));
  Scope scope;
  bool has_id = false;
  for (const auto& member : value.get_object()) {
    const std::string_view key = member.key();
    if (key == "id") {
      auto id = json_strict::read_text(member.value());
      if (!id) return std::move(id).take_error();
      scope.id = std::move(*id);
      has_id = true;
    } else if (key == "database" || key == "collection") {
      auto text = json_strict::read_optional_text(member.value());
      if (!text) return std::move(text).take_error();
      (key == "database" ? scope.database : scope.collection) = std::move(*text);
    } else {
      return fail(unknown_field(key, {"id", "database", "collection"}));
    }
  }
  if (!has_id) return fail(missing_field("id"));
  return scope;
}

Result<std::vector<Scope>> read_scopes(const json::value& value) {
  if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
  std::vector<Scope> scopes;
  scopes.reserve(value.get_array().size());
  for (const auto& item : value.get_array()) {
    auto scope = read_scope(item);
    if (!scope) return std::move(scope).take_error();
    scopes.push_back(std::move(*scope));
  }
  return scopes;
}

// Runs a job of the policy. Once the rules file was read its work is all in
// memory and runs here; only the first use, which reads the file, goes to the
// blocking pool. Nothing when that job threw.
template <typename Job>
asio::awaitable<std::optional<std::invoke_result_t<Job&>>> on_policy(const WritePolicy& policy,
                                                                     Job job) {
  if (policy.loaded()) co_return job();
  try {
    co_return co_await runtime::on_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// The policy's refusals in the user's words: the marker that opens them
// inside the program never reaches the page.
Answer refused(const std::string& text) { return error_text(write_policy::reason(text)); }
Answer from_policy(const Status& status) {
  if (!status) return refused(status.error());
  return from_status(status);
}

}  // namespace

RecordReader scope_reader() { return record_reader(&read_scope); }
RecordReader scope_list_reader() { return record_reader(&read_scopes); }
RecordReader protection_reader() { return record_reader(&write_policy::read_protection); }

void register_write_protection_commands(Bodies& bodies) {
  bodies["set_write_protection"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    const ConnectionLifecycle& registry = *call->state().registry;
    const std::string id = call->text("id");
    auto exists = co_await saved_connection_exists(registry, id);
    if (!exists) co_return error_text(exists.error());
    if (!*exists) co_return error_text(kConnectionNotFound);
    // The job is a named local: g++ 12 mishandles the captures of a lambda
    // written inside a co_await expression (they were freed twice).
    auto save = [policy = registry.write_policy(), id,
                 protection = call->record<Protection>("protection"),
                 replace = call->opt_boolean("replaceUnreadable").value_or(false)]() mutable {
      return policy.set(id, std::move(protection), replace);
    };
    std::optional<Result<void>> saved;
    try {
      saved.emplace(co_await runtime::on_blocking(std::move(save)));
    } catch (const std::exception&) {
    }
    if (!saved) co_return error_text(kSaveFailed);
    co_return from_policy(*saved);
  };

  bodies["write_protection_status"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    const auto* asked = call->opt_record<std::vector<Scope>>("scopes");
    auto report_job = [policy = call->state().registry->write_policy(),
                       scopes = asked != nullptr ? *asked
                                                 : std::vector<Scope>{}]() -> Result<std::string> {
      auto status = policy.status_for(scopes);
      if (!status) return std::move(status).take_error();
      return status->to_json();
    };
    auto report = co_await on_policy(call->state().registry->write_policy(), std::move(report_job));
    if (!report) co_return error_text(kLoadFailed);
    if (!*report) co_return refused(report->error());
    co_return from_result(std::move(*report));
  };

  bodies["allow_writes_temporarily"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    const ConnectionLifecycle& registry = *call->state().registry;
    Scope scope = call->record<Scope>("scope");
    auto exists = co_await saved_connection_exists(registry, scope.id);
    if (!exists) co_return error_text(exists.error());
    if (!*exists) co_return error_text(kConnectionNotFound);
    auto grant = [policy = registry.write_policy(), scope = std::move(scope),
                  minutes = call->u32("minutes")]() mutable {
      return policy.allow(std::move(scope), minutes);
    };
    auto granted = co_await on_policy(registry.write_policy(), std::move(grant));
    if (!granted) co_return refused(std::string(write_policy::kUnavailable));
    co_return from_policy(*granted);
  };

  // Runs on the thread that delivered the call (the GTK thread): the policy
  // never holds its lock across a file write, so this never waits for one.
  bodies["revoke_write_allowance"].sync = [](Invocation& call) {
    const WritePolicy& policy = call.state().registry->write_policy();
    const std::string& id = call.text("id");
    if (auto allowance = call.opt_text("allowanceId")) {
      return from_policy(policy.revoke_one(id, *allowance));
    }
    return from_policy(policy.revoke(id));
  };
}

}  // namespace velnor::bridge
