// The themes folder as the page receives it: which files count, the size cap
// and the UTF-8 check, and the byte order of names and error lines.
#include "themes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

TEST(ThemesFolderTest, ReadsRegularJsonFilesUpToTheCapInByteOrder) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "config" / "themes";
  fs::create_directories(folder);
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(folder / name, std::ios::binary) << text;
  };
  const std::string euro = "\xE2\x82\xAC";
  write("b.json", std::string(65536, 'x'));
  write("big.json", std::string(65537, 'x'));
  write("cut.json", std::string(65535, 'x') + euro);  // the cap falls inside the character
  write("Upper.JSON", "{}");
  write("other.json5", "{}");
  write("plain", "{}");
  write("bad.json", "\xFF\xFE");
  fs::create_symlink(folder / "Upper.JSON", folder / "link.json");
  fs::create_directory(folder / "dir.json");

  auto read = themes::read_themes(folder);
  ASSERT_TRUE(read.ok()) << read.error();
  std::vector<std::string> names;
  for (const auto& file : read->files) names.push_back(file.name);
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
  auto read = themes::read_themes(dir.path() / "a" / "themes");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "themes"));
  EXPECT_EQ(themes::to_json(*read), "{\"directory\":\"" + (dir.path() / "a" / "themes").string() +
                                        "\",\"files\":[],\"errors\":[]}");
}

}  // namespace
}  // namespace velnor
