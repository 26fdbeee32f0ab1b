// The themes folder as the page receives it: which files count, the size cap
// and the UTF-8 check, and the byte order of names and error lines.
#include "themes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "platform/app_handle.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Checks theme reading at two levels: read_themes called directly on a temporary folder, then the
// list_themes and open_themes_folder commands sent through a real dispatcher. The command tests
// share a fixture whose app handle supplies the configuration folder and records each address it
// is asked to open. A test sets app_.config before a command that should succeed, because without
// it both commands answer an error. Answers are compared as JSON text, so an expected message
// carries its own quotes.
TEST(ThemesFolderTest, ReadsRegularJsonFilesUpToTheCapInByteOrder) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "config" / "themes";
  fs::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
  };
  const std::string euro = "\xE2\x82\xAC";
  // 65536 bytes is exactly 64 KiB, the largest size still listed; the next file is one byte longer
  // and gets an error line instead.
  write("b.json", std::string(65536, 'x'));
  write("big.json", std::string(65537, 'x'));
  // At 65538 bytes this is over the cap too, yet the error expected below is the UTF-8 one, not
  // the size one.
  write("cut.json", std::string(65535, 'x') + euro);  // the cap falls inside the character
  // The extension matches in any case, while other.json5 and plain are neither listed nor
  // reported.
  write("Upper.JSON", "{}");
  write("other.json5", "{}");
  write("plain", "{}");
  write("bad.json", "\xFF\xFE");
  // The link leads to a valid theme and the directory has the right extension, so only their file
  // type keeps them out, without an error line.
  fs::create_symlink(folder / "Upper.JSON", folder / "link.json");
  fs::create_directory(folder / "dir.json");

  auto read = themes::read_themes(folder);
  ASSERT_TRUE(read.ok()) << read.error();
  std::vector<std::string> names;
  for (const auto& file : read->files) names.push_back(file.name);
  // 'U' (0x55) sorts before 'b' (0x62) by bytes; this order also makes index 1 below b.json.
  EXPECT_EQ(names, (std::vector<std::string>{"Upper.JSON", "b.json"}));
  EXPECT_EQ(read->files[1].content.size(), 65536u);
  EXPECT_EQ(read->errors, (std::vector<std::string>{
                              "bad.json: could not read UTF-8 theme file.",
                              "big.json: theme files must be at most 64 KiB.",
                              "cut.json: could not read UTF-8 theme file.",
                          }));
  EXPECT_EQ(read->directory, folder.string());
}

TEST(ThemesFolderTest, MissingFolderIsCreatedAndEmpty) {
  test::TempDir dir;
  // Neither "a" nor "themes" exists, so the whole chain of folders has to be made.
  auto read = themes::read_themes(dir.path() / "a" / "themes");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "themes"));
  EXPECT_EQ(themes::to_json(*read), "{\"directory\":\"" + (dir.path() / "a" / "themes").string() +
                                        "\",\"files\":[],\"errors\":[]}");
}

// A configuration folder of the test's own, and what the commands ask the
// desktop to open (no file manager runs here).
class ConfigApp : public platform::AppHandle {
 public:
  // The address is recorded before the failure is decided, so opened grows even when the call
  // fails.
  Status open_uri(const std::string& uri) override {
    opened.push_back(uri);
    if (fail_open) return fail("no handler");
    return {};
  }
  std::optional<fs::path> data_directory() const override { return std::nullopt; }
  std::optional<fs::path> config_directory() const override { return config; }
  void push(std::uint64_t, std::string) override {}
  std::optional<fs::path> config;
  std::vector<std::string> opened;
  bool fail_open = false;
};

class ThemeCommandsTest : public ::testing::Test {
 protected:
  // Sends one command without arguments and waits for its answer. Each call builds its own
  // dispatcher, while state_ and app_ last for the whole test.
  bridge::Answer call(const std::string& command) {
    bridge::Dispatcher dispatcher(&state_, &app_, bridge::all_bodies());
    // Runs delivered work in place, since no main loop runs here to take it.
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    // A promise cannot be copied, so the callback holds a shared pointer to it.
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, {},
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }
  test::TempDir dir_;
  ManagedState state_;
  ConfigApp app_;
};

TEST_F(ThemeCommandsTest, ListThemesAnswersTheFolderItsFilesAndItsErrors) {
  app_.config = dir_.path() / "config" / "app.velnor.desktop";
  const fs::path folder = *app_.config / "themes";
  // The folder does not exist yet: the command makes it.
  auto empty = call("list_themes");
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json,
            "{\"directory\":" + boost::json::serialize(boost::json::string(folder.string())) +
                ",\"files\":[],\"errors\":[]}");
  std::ofstream(folder / "b.json", std::ios::binary) << R"({"version":1})";
  // 0xC3 opens a two-byte character, but 0x28 cannot continue one, so this file yields an error
  // line.
  std::ofstream(folder / "a.json", std::ios::binary) << "\xC3\x28";
  // Needs a file system that tells A.json from a.json.
  std::ofstream(folder / "A.json", std::ios::binary) << "{\"name\":\"Ä\"}";
  auto listed = call("list_themes");
  ASSERT_TRUE(listed.ok) << listed.json;
  const auto value = boost::json::parse(listed.json).as_object();
  EXPECT_EQ(
      boost::json::serialize(value.at("files")),
      R"([{"name":"A.json","content":"{\"name\":\"Ä\"}"},{"name":"b.json","content":"{\"version\":1}"}])");
  EXPECT_EQ(boost::json::serialize(value.at("errors")),
            R"(["a.json: could not read UTF-8 theme file."])");
}

TEST_F(ThemeCommandsTest, FolderFailuresFailTheCommands) {
  EXPECT_EQ(call("list_themes").json, "\"Could not locate the config folder.\"");
  EXPECT_EQ(call("open_themes_folder").json, "\"Could not locate the config folder.\"");
  // The configuration folder is a file: no themes folder can be made in it.
  app_.config = dir_.path() / "config-file";
  std::ofstream(*app_.config) << "x";
  EXPECT_EQ(call("list_themes").json, "\"Could not create the themes folder.\"");
  EXPECT_EQ(call("open_themes_folder").json, "\"Could not create the themes folder.\"");
  EXPECT_TRUE(app_.opened.empty());
}

TEST_F(ThemeCommandsTest, OpenThemesFolderMakesItAndHandsItToTheOpener) {
  app_.config = dir_.path() / "cfg";
  EXPECT_EQ(call("open_themes_folder").json, "null");
  EXPECT_TRUE(fs::is_directory(*app_.config / "themes"));
  EXPECT_EQ(app_.opened, std::vector<std::string>{"file://" + (*app_.config / "themes").string()});
  app_.fail_open = true;
  // The folder exists by now, so only the opener can make this call fail.
  EXPECT_EQ(call("open_themes_folder").json, "\"Could not open the themes folder.\"");
}

}  // namespace
}  // namespace velnor
