// What the page may call of the shell's own operations ("plugin:group|op"):
// the grant table, made once when the application context is built and read
// on every such call. The program's own commands, called from its own pages,
// are never looked up here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::platform {

enum class OriginKind { Local, Remote };

// Who may call one operation: a caller matches when the origin kinds agree
// and its web-view label matches one of `webviews` or its window label one of
// `windows` (glob patterns).
struct GrantEntry {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  OriginKind origin = OriginKind::Local;
  std::string remote_urls;  // the URL pattern of a remote origin
  std::optional<std::uint64_t> scope;
};

struct GrantTable {
  // Operation key -> its grant entries, and the refusals of the same shape.
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  // Scope values (JSON texts) by scope number, and by group.
  std::map<std::uint64_t, std::vector<std::string>> command_scopes;
  std::map<std::string, std::vector<std::string>> global_scopes;
  // Whether the program's own commands are looked up as well.
  bool check_own_commands = false;
};

// One default permission set of the shell's catalogue: its group and the
// operations it allows.
struct DefaultSet {
  std::string_view group;
  std::vector<std::string_view> operations;
};

// The default sets of the nine core groups, which the "core" default set
// lists.
const std::vector<DefaultSet>& core_default_sets();

// The key under which the page calls `operation` of `group`: "plugin:" + the
// group without a leading "core:" + "|" + the operation.
std::string operation_key(std::string_view group, std::string_view operation);

// This program's grant: the "core" default set and the window group's
// `destroy`, for the window "main" and the program's own pages.
GrantTable program_grant_table();

struct Caller {
  std::string window;
  std::string webview;
  OriginKind origin = OriginKind::Local;
  std::string url;
};

enum class Decision {
  Dispatch,  // one of the program's own commands: to the command dispatcher
  Granted,
  Refused,
};

Decision decide(const GrantTable& table, std::string_view key, const Caller& caller);

// The error of a refused call.
std::string refusal_text(std::string_view key);

}  // namespace velnor::platform
