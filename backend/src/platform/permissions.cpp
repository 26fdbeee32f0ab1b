/*
 * Decides whether a caller may run an operation, by looking its key up in a grant table.
 * `program_grant_table` fills the table from the built-in default sets plus two window operations,
 * building each key with `operation_key`. `decide` later looks up the same key spelling, so a key
 * written any other way finds no entry and is refused. The table is passed in as const and the
 * only state kept here is the constant list of sets.
 */
#include "permissions.hpp"

#include <fnmatch.h>

namespace velnor::platform {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kMainWindow = "main";

// The label is tested against each glob in turn and the first hit wins. An empty pattern list
// matches no label, so an entry with neither windows nor webviews grants nothing.
bool matches_any(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& pattern : patterns)
    if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  return false;
}

bool matches(const GrantEntry& entry, const Caller& caller) {
  if (entry.origin != caller.origin) return false;
  // The URL counts only for remote callers. With no flags given to `fnmatch`, a `*` in the pattern
  // also runs across "/".
  if (entry.origin == OriginKind::Remote &&
      fnmatch(entry.remote_urls.c_str(), caller.url.c_str(), 0) != 0)
    return false;
  return matches_any(entry.webviews, caller.webview) || matches_any(entry.windows, caller.window);
}

// An unknown key gives false, which `decide` reads as "not refused" for the denied map but as "not
// granted" for the allowed one.
bool listed(const std::map<std::string, std::vector<GrantEntry>>& map, std::string_view key,
            const Caller& caller) {
  auto found = map.find(std::string(key));
  if (found == map.end()) return false;
  for (const auto& entry : found->second)
    if (matches(entry, caller)) return true;
  return false;
}

}  // namespace

const std::vector<DefaultSet>& core_default_sets() {
  // Built on the first call and kept until exit, so the returned reference stays valid; the views
  // point at string literals.
  static const std::vector<DefaultSet> sets = {
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:window", {"get_all_windows",    "scale_factor",
                       "inner_position",     "outer_position",
                       "inner_size",         "outer_size",
                       "is_fullscreen",      "is_minimized",
                       "is_maximized",       "is_focused",
                       "is_decorated",       "is_resizable",
                       "is_maximizable",     "is_minimizable",
                       "is_closable",        "is_visible",
                       "is_enabled",         "title",
                       "current_monitor",    "primary_monitor",
                       "monitor_from_point", "available_monitors",
                       "cursor_position",    "theme",
                       "is_always_on_top",   "activity_name",
                       "scene_identifier",   "internal_toggle_maximize"}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:app",
       {"version", "name", "tauri_version", "identifier", "bundle_type", "register_listener",
        "remove_listener", "supports_multiple_windows"}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:resources", {"close"}},
      {"core:menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
        "set_show_menu_on_left_click"}},
  };
  return sets;
}

std::string operation_key(std::string_view group, std::string_view operation) {
  constexpr std::string_view kCore = "core:";
  // "core:window" with "hide" becomes "plugin:window|hide"; a group without the prefix is kept
  // whole.
  if (group.substr(0, kCore.size()) == kCore) group.remove_prefix(kCore.size());
  std::string key(kPluginPrefix);
  key += group;
  key += '|';
  key += operation;
  return key;
}

GrantTable program_grant_table() {
  // One grant: the window "main", the program's own pages, no scope.
  const GrantEntry entry{{std::string(kMainWindow)}, {}, OriginKind::Local, {}, std::nullopt};
  GrantTable table;
  for (const auto& set : core_default_sets())
    for (std::string_view operation : set.operations)
      table.allowed[operation_key(set.group, operation)].push_back(entry);
  // Neither is in the "core:window" default set, so without these entries `decide` would refuse
  // both.
  for (std::string_view operation : {"hide", "destroy"})
    table.allowed[operation_key("core:window", operation)].push_back(entry);
  return table;
}

Decision decide(const GrantTable& table, std::string_view key, const Caller& caller) {
  const bool plugin = key.substr(0, kPluginPrefix.size()) == kPluginPrefix;
  // Own commands called from a remote origin don't take this shortcut: they need a grant like any
  // plugin operation.
  if (!plugin && caller.origin == OriginKind::Local && !table.check_own_commands)
    return Decision::Dispatch;
  // Refusals are looked up first, so a matching denied entry beats any grant for the same key.
  if (listed(table.denied, key, caller)) return Decision::Refused;
  if (!listed(table.allowed, key, caller)) return Decision::Refused;
  return plugin ? Decision::Granted : Decision::Dispatch;
}

std::string refusal_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace velnor::platform
