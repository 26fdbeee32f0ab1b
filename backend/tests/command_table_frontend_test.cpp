// The page's copy of the command table: frontend/src/app/commandTable.ts is
// written from command_table() by this test, and the test fails when the two
// differ, so a command or argument key cannot change on one side only. After
// changing the table, rewrite the page's copy with
//   VELNOR_WRITE_COMMAND_TABLE=1 build/velnor_tests --gtest_filter='CommandTableFrontEnd.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "bridge/command.hpp"
#include "test_paths.hpp"

namespace velnor::bridge {
namespace {

const char* wire_type(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "text";
    case ArgType::Boolean:
      return "boolean";
    case ArgType::U32:
      return "u32";
    case ArgType::U64:
      return "u64";
    case ArgType::I64:
      return "i64";
    case ArgType::TextList:
      return "textList";
    case ArgType::Record:
      return "record";
    case ArgType::Channel:
      return "channel";
  }
  return "unknown";
}

std::string render_table() {
  std::vector<const CommandSpec*> specs;
  for (const auto& spec : command_table()) specs.push_back(&spec);
  std::sort(specs.begin(), specs.end(),
            [](const CommandSpec* a, const CommandSpec* b) { return a->name < b->name; });
  std::ostringstream out;
  out << "// The back end's command table as the page sees it: every command with its\n"
         "// argument keys, in reading order, and their wire types; optional keys are\n"
         "// marked with '?'. Written by the back-end test CommandTableFrontEnd, which\n"
         "// fails while this file and the table differ. Do not edit by hand: run\n"
         "//   VELNOR_WRITE_COMMAND_TABLE=1 build/velnor_tests "
         "--gtest_filter='CommandTableFrontEnd.*'\n"
         "\n"
         "export interface CommandArgumentTable {\n";
  for (const CommandSpec* spec : specs) {
    out << "  " << spec->name << ": {";
    bool first = true;
    for (const ArgSpec& arg : spec->args) {
      out << (first ? " " : "; ") << arg.key << (arg.optional ? "?" : "") << ": '"
          << wire_type(arg.type) << "'";
      first = false;
    }
    out << (first ? "};\n" : " };\n");
  }
  out << "}\n\n"
         "/** Commands that run to completion on the program's main thread. */\n"
         "export const synchronousCommands = [\n";
  for (const CommandSpec* spec : specs)
    if (spec->sync) out << "  '" << spec->name << "',\n";
  out << "] as const;\n\n"
         "export const commandNames = [\n";
  for (const CommandSpec* spec : specs) out << "  '" << spec->name << "',\n";
  out << "] as const satisfies readonly (keyof CommandArgumentTable)[];\n";
  return out.str();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CommandTableFrontEnd, PageCopyMatchesTheTable) {
  const std::string path = std::string(VELNOR_SOURCE_DIR) + "/frontend/src/app/commandTable.ts";
  const std::string expected = render_table();
  const char* write = std::getenv("VELNOR_WRITE_COMMAND_TABLE");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << expected;
  }
  EXPECT_EQ(read_file(path), expected)
      << path << " differs from the command table; rewrite it with "
      << "VELNOR_WRITE_COMMAND_TABLE=1 build/velnor_tests --gtest_filter='CommandTableFrontEnd.*'";
}

// The rendering relies on keys and names that TypeScript takes as bare
// property names, and on every command being listed once.
TEST(CommandTableFrontEnd, NamesAndKeysAreBareIdentifiers) {
  const auto bare = [](const std::string& text) {
    if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_'))
      return false;
    for (char c : text)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
  };
  std::set<std::string> names;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(bare(spec.name)) << spec.name;
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    std::set<std::string> keys;
    for (const ArgSpec& arg : spec.args) {
      EXPECT_TRUE(bare(arg.key)) << spec.name << " " << arg.key;
      EXPECT_TRUE(keys.insert(arg.key).second) << spec.name << " " << arg.key;
    }
  }
  EXPECT_EQ(names.size(), 90u);
}

}  // namespace
}  // namespace velnor::bridge
