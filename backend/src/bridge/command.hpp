// The command surface: how a command declares its managed objects and
// arguments, how arguments are read from the call's JSON object before the
// command runs, and what a command answers.
#pragma once

#include <any>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json_strict.hpp"
#include "result.hpp"

namespace velnor {
struct ManagedState;
namespace platform {
class AppHandle;
}
}  // namespace velnor

namespace velnor::bridge {

enum class Managed {
  App,
  Registry,
  Claims,
  TransferJobs,
  BackupJobs,
  CopyJobs,
  ShellJobs,
  Pending,
  Diagnostics,
  Kept
};

enum class ArgType {
  Text,
  Boolean,
  U32,
  U64,
  I64,
  TextList,
  Record,   // converted by the ArgSpec's reader
  Channel,  // "__CHANNEL__:<id>"
};

// Converts a record argument; the error text stands as the {reason} of the
// invalid-args text.
using RecordReader = std::function<Result<std::any>(const boost::json::value&)>;

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional = false;
  RecordReader reader = {};
};

// One answer: the compact JSON of the result, or the JSON of the failure (a
// JSON string holding the error text, or a structured failure value).
struct Answer {
  bool ok;
  std::string json;
};

Answer ok_json(std::string json);
Answer ok_null();
Answer error_text(const std::string& text);
Answer error_json(std::string json);
// A Result<std::string> holding compact JSON on success, an error text otherwise.
Answer from_result(Result<std::string> result);
Answer from_status(const Status& status);

// A call whose arguments have all been read and converted.
class Invocation {
 public:
  Invocation(std::string command, ManagedState* state, platform::AppHandle* app)
      : command_(std::move(command)), state_(state), app_(app) {}

  const std::string& command() const { return command_; }
  ManagedState& state() const { return *state_; }
  platform::AppHandle& app() const { return *app_; }

  // Accessors of declared arguments; a required one is always present.
  const std::string& text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  const std::vector<std::string>& text_list(std::string_view key) const;
  // The channel's numeric id.
  std::uint64_t channel(std::string_view key) const;
  template <typename T>
  const T& record(std::string_view key) const {
    return std::any_cast<const T&>(find(key));
  }
  template <typename T>
  const T* opt_record(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &std::any_cast<const T&>(it->second);
  }
  bool has(std::string_view key) const { return values_.find(key) != values_.end(); }

  void set(std::string key, std::any value) {
    values_.insert_or_assign(std::move(key), std::move(value));
  }

 private:
  const std::any& find(std::string_view key) const;

  std::string command_;
  ManagedState* state_;
  platform::AppHandle* app_;
  std::map<std::string, std::any, std::less<>> values_;
};

using SyncBody = std::function<Answer(Invocation&)>;
using AsyncBody = std::function<boost::asio::awaitable<Answer>(std::shared_ptr<Invocation>)>;

struct CommandSpec {
  std::string name;
  bool sync;
  std::vector<Managed> managed;
  std::vector<ArgSpec> args;
  // A change whose outcome is kept until a page confirms it has handled it
  // (bridge/kept_outcomes).
  bool kept = false;
};

// Answers a task's call, once, from any thread.
using Reply = std::function<void(Answer)>;
// A task that needs no coroutine: its body does only short work on the
// calling thread (at most one short lock), hands its blocking work to a
// driver thread itself and answers through the reply from wherever it ends,
// so that an answer costs no hop through the command threads.
using HandoffBody = std::function<void(std::shared_ptr<Invocation>, Reply)>;

// A task without a coroutine: one job on the command threads reads the
// arguments there, like every task, and runs the body, which answers through
// the reply, at once or from the pool it hands its blocking work to. (A
// coroutine that ends without having waited posts itself once more before it
// completes, which wakes a second command thread for every call.)
using PlainBody = std::function<void(std::shared_ptr<Invocation>, Reply)>;

struct CommandBody {
  SyncBody sync;
  AsyncBody async;
  HandoffBody handoff;
  PlainBody plain;
};

// Bodies by command name; a command without a body is not registered.
using Bodies = std::unordered_map<std::string, CommandBody>;

// The declared table of every command of the program, in no particular order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Reads the call's arguments in declared order. On the first failure the
// error is the text the page receives.
Result<std::shared_ptr<Invocation>> read_arguments(const CommandSpec& spec,
                                                   const boost::json::object& args,
                                                   ManagedState* state, platform::AppHandle* app);

// The wording of a refused argument (the {reason} of the invalid-args text).
using json_strict::missing_field;
using json_strict::type_mismatch;
using json_strict::unknown_field;

// The reader of a record argument from a function that reads its type.
template <typename T>
RecordReader record_reader(Result<T> (*read)(const boost::json::value&)) {
  return [read](const boost::json::value& value) -> Result<std::any> {
    auto converted = read(value);
    if (!converted) return std::move(converted).take_error();
    return std::any(std::move(*converted));
  };
}

}  // namespace velnor::bridge
