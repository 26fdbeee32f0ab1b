// The command dispatcher: matches a call's name against the command table,
// reads its arguments, runs short commands on the calling (GTK) thread and the
// rest as tasks on the runtime, and answers once.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command.hpp"

namespace velnor::bridge {

class Dispatcher {
 public:
  using Done = std::function<void(Answer)>;

  Dispatcher(ManagedState* state, platform::AppHandle* app, Bodies bodies);

  // Dispatches one call. `done` is called exactly once: synchronously for
  // short commands and refusals, from the GTK main context for tasks (or, in
  // tests without a main loop, from wherever `deliver` sends it).
  void dispatch(const std::string& command, const boost::json::object& args, Done done);

  // Parses a page message {"cmd": name, "args": {...}} and dispatches it.
  void dispatch_message(std::string_view message, Done done);

  // How task answers reach the caller; defaults to the GTK main context.
  void set_delivery(std::function<void(std::function<void()>)> deliver) {
    deliver_ = std::move(deliver);
  }

  bool registered(std::string_view command) const;

  // Where command declarations are looked up; the program's table unless a
  // test declares commands of its own.
  void set_commands(std::function<const CommandSpec*(std::string_view)> find) {
    find_ = std::move(find);
  }

 private:
  ManagedState* state_;
  platform::AppHandle* app_;
  Bodies bodies_;
  std::function<void(std::function<void()>)> deliver_;
  std::function<const CommandSpec*(std::string_view)> find_ = find_command;
};

// The answer for whatever a command threw: no exception leaves the bridge.
Answer internal_error(std::exception_ptr thrown);

// A page message {"cmd": name, "args": {...}} taken apart; "invalid command
// message" when it is not of that form.
struct PageCall {
  std::string name;
  boost::json::object args;
  // The page load that sent it, as the page names itself ("" when none).
  std::string page = {};
};
Result<PageCall> parse_message(std::string_view message);

// The bodies of every command that has landed.
Bodies all_bodies();

// Wraps an answer for the page: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string envelope(const Answer& answer);
// The same in the answer's own text: a large value is moved within its
// buffer, not copied into a second one.
std::string envelope(Answer&& answer);

void register_app_commands(Bodies& bodies);
void register_diagnostic_commands(Bodies& bodies);
void register_theme_commands(Bodies& bodies);
void register_copy_commands(Bodies& bodies);
void register_value_commands(Bodies& bodies);
void register_write_protection_commands(Bodies& bodies);
void register_lifecycle_commands(Bodies& bodies);
void register_query_commands(Bodies& bodies);
void register_connection_commands(Bodies& bodies);
void register_document_commands(Bodies& bodies);
void register_namespace_commands(Bodies& bodies);
void register_admin_commands(Bodies& bodies);
void register_index_commands(Bodies& bodies);
void register_view_commands(Bodies& bodies);
void register_backup_commands(Bodies& bodies);
void register_shell_commands(Bodies& bodies);
void register_transfer_commands(Bodies& bodies);
void register_update_commands(Bodies& bodies);
void register_kept_outcome_commands(Bodies& bodies);

}  // namespace velnor::bridge
