// User theme files: the themes folder is found and read here; what a file
// means is the page's to decide.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "result.hpp"

namespace velnor::themes {

struct ThemeFile {
  std::string name;
  std::string content;
};

struct ThemeFiles {
  std::string directory;
  std::vector<ThemeFile> files;
  std::vector<std::string> errors;
};

// A theme file is at most this long.
constexpr std::size_t kMaxThemeBytes = 65536;

// Creates the folder when missing and reads every theme file in it. Blocking.
Result<ThemeFiles> read_themes(const std::filesystem::path& folder);
// The compact JSON answer of `list_themes`.
std::string to_json(const ThemeFiles& files);

}  // namespace velnor::themes
