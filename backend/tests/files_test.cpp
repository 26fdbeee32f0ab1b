// The one crash-safe file replacement behind the connection store and the
// write-protection rules: what is left on disk when a step fails.
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace velnor;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names in the directory other than the ones the test made.
std::vector<std::string> leftovers(const fs::path& dir, const std::set<std::string>& known) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!known.count(name)) names.push_back(name);
  }
  return names;
}

}  // namespace

TEST(Files, ReplaceWritesPrivateFileAndLeavesNoTemporary) {
  velnor::test::TempDir dir;
  const fs::path target = dir.path() / "store.json";
  ASSERT_TRUE(files::replace(target, "old").ok());
  ASSERT_TRUE(files::replace(target, std::string(200000, 'x')).ok());
  EXPECT_EQ(slurp(target), std::string(200000, 'x'));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers(dir.path(), {"store.json"}).empty());
}

TEST(Files, FailedReplaceKeepsWhatWasThereAndRemovesItsTemporary) {
  velnor::test::TempDir dir;
  // A non-empty directory cannot be renamed over: the rename step fails.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directory(blocked);
  std::ofstream(blocked / "inside") << "kept";
  const auto replaced = files::replace(blocked, "new");
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "file could not be replaced");
  EXPECT_EQ(slurp(blocked / "inside"), "kept");
  EXPECT_TRUE(leftovers(dir.path(), {"blocked"}).empty());

  // No directory to write the temporary file into.
  const auto missing = files::replace(dir.path() / "absent" / "file.json", "new");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "temporary file could not be created");
}

TEST(Files, ReadWholeTellsAbsentFromUnreadable) {
  velnor::test::TempDir dir;
  const auto absent = files::read_whole(dir.path() / "none.json");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(files::replace(dir.path() / "bytes", bytes).ok());
  const auto read = files::read_whole(dir.path() / "bytes");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ(**read, bytes);

  // A directory opens but cannot be read: an error, not an empty file.
  EXPECT_FALSE(files::read_whole(dir.path()).ok());
}
