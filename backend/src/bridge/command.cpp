/*
 * Turns the JSON arguments of a call into typed values that a command body fetches by key, and
 * builds the answers it gives back. read_arguments first checks the declared managed objects, then
 * passes each argument in declared order through convert and stores the result in the Invocation
 * as a std::any; the first failure ends the reading. The accessors cast the stored value back, so
 * the type that convert yields for an ArgType and the type its accessor asks for have to change
 * together. An optional argument that is missing or null is not stored at all, which the opt_
 * accessors report as nullopt.
 */
#include "bridge/command.hpp"

#include <limits>

#include "bridge/managed_state.hpp"

namespace velnor::bridge {

namespace json = boost::json;

// Passes the text through unchanged, so the caller must hand over finished JSON; error_text, in
// contrast, takes plain text and quotes and escapes it.
Answer ok_json(std::string json) { return Answer{true, std::move(json)}; }
Answer ok_null() { return Answer{true, "null"}; }
Answer error_text(const std::string& text) {
  return Answer{false, json::serialize(json::value(text))};
}
Answer error_json(std::string json) { return Answer{false, std::move(json)}; }
Answer from_result(Result<std::string> result) {
  if (result) return ok_json(std::move(*result));
  return error_text(result.error());
}
Answer from_status(const Status& status) { return status ? ok_null() : error_text(status.error()); }

// Throws for a key that was not stored: one the table row does not declare, but also an optional
// argument the call left out. Optional ones therefore go through an opt_ accessor or after has().
const std::any& Invocation::find(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("argument not declared: " + std::string(key));
  return it->second;
}

// The reference points into the invocation's map, so it holds only while the invocation lives and
// the key is not set again.
const std::string& Invocation::text(std::string_view key) const {
  return std::any_cast<const std::string&>(find(key));
}
std::optional<std::string> Invocation::opt_text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::any_cast<const std::string&>(it->second);
}
bool Invocation::boolean(std::string_view key) const { return std::any_cast<bool>(find(key)); }
std::optional<bool> Invocation::opt_boolean(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::any_cast<bool>(it->second);
}
// any_cast wants the exact type and does not widen: reading a U32 argument through u64() throws
// std::bad_any_cast.
std::uint32_t Invocation::u32(std::string_view key) const {
  return std::any_cast<std::uint32_t>(find(key));
}
std::uint64_t Invocation::u64(std::string_view key) const {
  return std::any_cast<std::uint64_t>(find(key));
}
std::optional<std::uint64_t> Invocation::opt_u64(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::any_cast<std::uint64_t>(it->second);
}
std::optional<std::int64_t> Invocation::opt_i64(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::any_cast<std::int64_t>(it->second);
}
const std::vector<std::string>& Invocation::text_list(std::string_view key) const {
  return std::any_cast<const std::vector<std::string>&>(find(key));
}
std::uint64_t Invocation::channel(std::string_view key) const {
  return std::any_cast<std::uint64_t>(find(key));
}

namespace {

std::string invalid_args(const std::string& key, const std::string& command,
                         const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Several objects share a key, so a text naming `jobs` can stand for four different registries;
// the command name beside it narrows that down.
const char* managed_key(Managed managed) {
  switch (managed) {
    case Managed::App:
      return "app";
    case Managed::Registry:
      return "registry";
    case Managed::Claims:
      return "claims";
    case Managed::TransferJobs:
    case Managed::BackupJobs:
    case Managed::CopyJobs:
    case Managed::ShellJobs:
      return "jobs";
    case Managed::Pending:
      return "pending";
    case Managed::Diagnostics:
    case Managed::Kept:
      return "state";
  }
  return "";
}

// App counts as present even with a null state; for the other kinds a null state means not
// managed.
bool is_managed(Managed managed, const ManagedState* state) {
  if (managed == Managed::App) return true;
  if (state == nullptr) return false;
  switch (managed) {
    case Managed::App:
      return true;
    case Managed::Registry:
      return state->registry != nullptr;
    case Managed::Claims:
      return state->claims != nullptr;
    case Managed::TransferJobs:
      return state->transfer_jobs != nullptr;
    case Managed::BackupJobs:
      return state->backup_jobs != nullptr;
    case Managed::CopyJobs:
      return state->copy_jobs != nullptr;
    case Managed::ShellJobs:
      return state->shell_jobs != nullptr;
    case Managed::Pending:
      return state->pending != nullptr;
    case Managed::Diagnostics:
      return state->diagnostics != nullptr;
    case Managed::Kept:
      return state->kept_outcomes != nullptr;
  }
  return false;
}

// Integer conversions: only numbers written without fraction or exponent.
std::optional<std::uint64_t> as_unsigned(const json::value& v) {
  // The integer 5 held as int64 gives 5; -1 gives nothing, and neither does 5.0, which is a double
  // and matches neither test.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

Result<std::any> convert(const ArgSpec& spec, const json::value& value) {
  switch (spec.type) {
    case ArgType::Text:
      if (!value.is_string()) return fail(type_mismatch(value, "a string"));
      return std::any(std::string(value.get_string()));
    case ArgType::Channel: {
      if (!value.is_string()) return fail(type_mismatch(value, "a string"));
      return std::any(std::string(value.get_string()));
    }
    case ArgType::Boolean:
      if (!value.is_bool()) return fail(type_mismatch(value, "a boolean"));
      return std::any(value.get_bool());
    case ArgType::U32: {
      auto n = as_unsigned(value);
      if (n && *n <= std::numeric_limits<std::uint32_t>::max())
        return std::any(static_cast<std::uint32_t>(*n));
      // An integer out of range, such as 4294967296 or -1, is told apart from a value of the wrong
      // kind, such as 1.5 or a string.
      if (value.is_int64() || value.is_uint64())
        return fail("invalid value: integer `" + json::serialize(value) + "`, expected u32");
      return fail(type_mismatch(value, "u32"));
    }
    case ArgType::U64: {
      auto n = as_unsigned(value);
      if (n) return std::any(*n);
      // as_unsigned has taken the non-negative ones, so an int64 that gets here is negative.
      if (value.is_int64())
        return fail("invalid value: integer `" + json::serialize(value) + "`, expected u64");
      return fail(type_mismatch(value, "u64"));
    }
    case ArgType::I64:
      if (value.is_int64()) return std::any(value.get_int64());
      // Boost.JSON parses an integer as int64 when it fits, so a parsed uint64 is above
      // 9223372036854775807.
      if (value.is_uint64())
        return fail("invalid value: integer `" + json::serialize(value) + "`, expected i64");
      return fail(type_mismatch(value, "i64"));
    case ArgType::TextList: {
      if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
      std::vector<std::string> out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) {
        // One wrong item refuses the whole list, and the text describes that item, not the array.
        if (!item.is_string()) return fail(type_mismatch(item, "a string"));
        out.emplace_back(item.get_string());
      }
      return std::any(std::move(out));
    }
    case ArgType::Record:
      if (!spec.reader) return fail("no reader for this argument");
      return spec.reader(value);
  }
  return fail("unknown argument type");
}

}  // namespace

Result<std::shared_ptr<Invocation>> read_arguments(const CommandSpec& spec,
                                                   const json::object& args, ManagedState* state,
                                                   platform::AppHandle* app) {
  for (Managed managed : spec.managed) {
    if (!is_managed(managed, state))
      return fail(std::string("state not managed for field `") + managed_key(managed) +
                  "` on command `" + spec.name +
                  "`. Make the object available at start-up before the command is used.");
  }
  auto invocation = std::make_shared<Invocation>(spec.name, state, app);
  for (const ArgSpec& arg : spec.args) {
    const json::value* value = args.if_contains(arg.key);
    // Null stands for absent only when the argument is optional; for a required one it goes on to
    // convert, where a Text argument, for example, fails as a type mismatch.
    if (value == nullptr || (arg.optional && value->is_null())) {
      if (arg.optional) continue;
      return fail(invalid_args(arg.key, spec.name,
                               "command " + spec.name + " missing required key " + arg.key));
    }
    auto converted = convert(arg, *value);
    if (!converted) return fail(invalid_args(arg.key, spec.name, converted.error()));
    if (arg.type == ArgType::Channel) {
      const std::string& text = std::any_cast<const std::string&>(*converted);
      static constexpr std::string_view kPrefix = "__CHANNEL__:";
      std::uint64_t id = 0;
      // At least one digit must follow the prefix, and at most 19 may: 9999999999999999999 still
      // fits in 64 bits, so the sum below cannot overflow.
      bool valid = text.size() > kPrefix.size() && text.compare(0, kPrefix.size(), kPrefix) == 0 &&
                   text.size() - kPrefix.size() <= 19;
      // For `__CHANNEL__:42` the id goes from 0 to 4 and then to 4 * 10 + 2 = 42; the first
      // character that is not a digit ends the loop.
      for (std::size_t i = kPrefix.size(); valid && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
          valid = false;
        else
          id = id * 10 + static_cast<std::uint64_t>(text[i] - '0');
      }
      if (!valid)
        return fail("invalid channel value `" + text +
                    "`, expected a string in the `__CHANNEL__:ID` format");
      // Stores the number in place of the text, as Invocation::channel casts to std::uint64_t.
      invocation->set(arg.key, id);
      continue;
    }
    invocation->set(arg.key, std::move(*converted));
  }
  return invocation;
}

}  // namespace velnor::bridge
