// The grant table the application context hands the shell: which of the
// shell's own operations the page may call, and from where.
#include "permissions.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app_config.hpp"

namespace velnor::platform {
namespace {

// Checks the grant table in two ways: by inspecting its entries, and by asking decide for the
// answer to a key from a given caller. A caller is a window label, a web view label and an origin,
// and this one, the local main page, serves as the usual caller. Shell operations have keys of the
// form "plugin:group|operation" and come out as Granted or Refused. The program's own command
// names have no such prefix and come out as Dispatch for a local page, without needing an entry in
// the table.
const Caller kMainPage{"main", "main", OriginKind::Local, {}};

// The table is read from the built application context, so this covers what is really handed over.
// An exact total makes an added or dropped permission fail here, even one that the decision tests
// do not name.
TEST(PermissionsTest, TheGrantHoldsNinetyFourKeysWithOneEntryEachForTheMainWindow) {
  const GrantTable table = build_app_context()->permissions;
  EXPECT_EQ(table.allowed.size(), 94u);
  for (const auto& [key, entries] : table.allowed) {
    // Stops the test on a mismatch, because the checks below index the first entry.
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"}) << key;
    // An empty list places no limit on the web view's label; the decision test with a view called
    // "view" in the main window relies on this.
    EXPECT_TRUE(entries[0].webviews.empty()) << key;
    EXPECT_EQ(entries[0].origin, OriginKind::Local) << key;
    EXPECT_FALSE(entries[0].scope.has_value()) << key;
  }
  EXPECT_TRUE(table.denied.empty());
  EXPECT_TRUE(table.command_scopes.empty());
  EXPECT_TRUE(table.global_scopes.empty());
  // Goes with the Dispatch answers below: application_info has no entry in the table and still
  // passes for a local page.
  EXPECT_FALSE(table.check_own_commands);
  // Per group, as the catalogue's default sets give them (plus the window's
  // `hide` and `destroy`).
  std::map<std::string, int> per_group;
  // Cuts the group name out of the key. "plugin:" is 7 characters long, so for
  // "plugin:event|listen" the bar is at index 12 and the 12 - 7 = 5 characters from index 7 are
  // "event". The expected counts add up to the 94 keys checked above, so a change to one group
  // means changing both numbers.
  for (const auto& [key, entries] : table.allowed) ++per_group[key.substr(7, key.find('|') - 7)];
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 8},
                                                   {"resources", 1},
                                                   {"tray", 12},
                                                   {"webview", 4},
                                                   {"window", 30}}));
}

// Neighbouring operations can differ: internal_toggle_maximize is granted while toggle_maximize is
// refused. An unknown operation is refused just like a known one without a grant, so a misspelt
// key shows up as a refusal and not as a separate error.
TEST(PermissionsTest, GrantedAndRefusedKeysFromTheMainPage) {
  const GrantTable table = program_grant_table();
  struct Case {
    const char* key;
    Decision decision;
  };
  const Case cases[] = {
      // What the close guard uses.
      {"plugin:event|listen", Decision::Granted},
      {"plugin:event|unlisten", Decision::Granted},
      {"plugin:window|hide", Decision::Granted},
      {"plugin:window|destroy", Decision::Granted},
      // Reading the application, the window and the web view; maximising.
      {"plugin:app|name", Decision::Granted},
      {"plugin:app|version", Decision::Granted},
      {"plugin:app|identifier", Decision::Granted},
      {"plugin:window|inner_size", Decision::Granted},
      {"plugin:window|outer_position", Decision::Granted},
      {"plugin:window|is_maximized", Decision::Granted},
      {"plugin:window|internal_toggle_maximize", Decision::Granted},
      {"plugin:webview|webview_size", Decision::Granted},
      {"plugin:menu|new", Decision::Granted},
      {"plugin:tray|set_tooltip", Decision::Granted},
      {"plugin:path|join", Decision::Granted},
      // Closing, creating, moving, sizing, retitling, minimising, dragging.
      {"plugin:window|close", Decision::Refused},
      {"plugin:window|create", Decision::Refused},
      {"plugin:window|set_position", Decision::Refused},
      {"plugin:window|set_size", Decision::Refused},
      {"plugin:window|set_title", Decision::Refused},
      {"plugin:window|minimize", Decision::Refused},
      {"plugin:window|maximize", Decision::Refused},
      {"plugin:window|toggle_maximize", Decision::Refused},
      {"plugin:window|start_dragging", Decision::Refused},
      {"plugin:webview|set_webview_zoom", Decision::Refused},
      {"plugin:webview|create_webview_window", Decision::Refused},
      {"plugin:app|app_hide", Decision::Refused},
      {"plugin:app|set_app_theme", Decision::Refused},
      // Nothing of the services the back end uses inside its own commands.
      {"plugin:clipboard-manager|read_text", Decision::Refused},
      {"plugin:dialog|open", Decision::Refused},
      {"plugin:opener|open_url", Decision::Refused},
      {"plugin:updater|check", Decision::Refused},
      {"plugin:updater|download_and_install", Decision::Refused},
      // Unknown groups and operations; the prefix without a group.
      {"plugin:window|no_such_operation", Decision::Refused},
      {"plugin:nothing|listen", Decision::Refused},
      {"plugin:", Decision::Refused},
      // The program's own commands are not looked up.
      {"application_info", Decision::Dispatch},
      {"no_such_command", Decision::Dispatch},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(table, c.key, kMainPage), c.decision) << c.key;
  // Pins the whole sentence, with the key inserted unchanged.
  EXPECT_EQ(refusal_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

// Window labels are compared whole, so "main2" gains nothing from starting with "main". Origin
// counts as well as the label: a remote page is refused even inside the main window, and even for
// a program command that a local page of some other window may dispatch.
TEST(PermissionsTest, OnlyTheMainWindowAndTheProgramsOwnPagesAreGranted) {
  const GrantTable table = program_grant_table();
  struct Case {
    const char* what;
    Caller caller;
    const char* key;
    Decision decision;
  };
  const Case cases[] = {
      {"another window",
       {"settings", "settings", OriginKind::Local, {}},
       "plugin:window|destroy",
       Decision::Refused},
      {"a window whose name starts alike",
       {"main2", "main2", OriginKind::Local, {}},
       "plugin:event|listen",
       Decision::Refused},
      {"the main window's view under another label",
       {"main", "view", OriginKind::Local, {}},
       "plugin:window|destroy",
       Decision::Granted},
      {"a remote page in the main window",
       {"main", "main", OriginKind::Remote, "https://example.com/"},
       "plugin:window|destroy",
       Decision::Refused},
      {"a remote page calling a program command",
       {"main", "main", OriginKind::Remote, "https://example.com/"},
       "application_info",
       Decision::Refused},
      {"a local page of another window calling a program command",
       {"other", "other", OriginKind::Local, {}},
       "application_info",
       Decision::Dispatch},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(table, c.key, c.caller), c.decision) << c.what;
}

TEST(PermissionsTest, ARefusalEntryOutweighsAGrant) {
  GrantTable table = program_grant_table();
  // The denied map starts out empty, so indexing it creates the list for this key. The grant for
  // the same key and window stays in place, which means a refusal can only come from the denied
  // entry taking precedence.
  table.denied["plugin:window|destroy"].push_back(
      GrantEntry{{"main"}, {}, OriginKind::Local, {}, std::nullopt});
  EXPECT_EQ(decide(table, "plugin:window|destroy", kMainPage), Decision::Refused);
  // A denied entry affects its own key only.
  EXPECT_EQ(decide(table, "plugin:event|listen", kMainPage), Decision::Granted);
}

}  // namespace
}  // namespace velnor::platform
