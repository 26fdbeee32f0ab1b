/*
 * Reads the user's JSON theme files from one folder and turns the outcome into a JSON answer.
 * `read_themes` picks regular files by extension, reads each with a size cap, checks its text and
 * sorts it into the files or the error lines; `to_json` then serializes both lists. A folder that
 * cannot be made or opened fails the whole call, while a bad file costs only a line in `errors`.
 * Names pass through `lossy` first, as a file name on Linux may hold bytes that are not UTF-8.
 */
#include "themes.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>

namespace velnor::themes {

namespace fs = std::filesystem;

namespace {

// Text for display: bytes that are not UTF-8 become U+FFFD.
std::string lossy(const std::string& bytes) {
  // GLib returns a newly allocated string, which has to be released with `g_free`.
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

bool valid_utf8(const std::string& text) {
  const char* end = nullptr;
  // GLib stops at a NUL byte when given a length; NUL is valid UTF-8, so the
  // text is checked piece by piece between them.
  std::size_t start = 0;
  // `<=` lets a text that ends in NUL finish normally: for "a" and a NUL, `start` becomes 2, the
  // size, and the last piece is empty.
  while (start <= text.size()) {
    std::size_t nul = text.find('\0', start);
    std::size_t stop = nul == std::string::npos ? text.size() : nul;
    if (stop > start &&
        !g_utf8_validate(text.data() + start, static_cast<gssize>(stop - start), &end))
      return false;
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  return true;
}

bool json_extension(const fs::path& name) {
  std::string extension = name.extension().string();
  // The dot counts, so ".json" is five long. A file named just ".json" has no extension by the
  // rules of `fs::path` and is passed over.
  if (extension.size() != 5) return false;
  return g_ascii_strcasecmp(extension.c_str(), ".json") == 0;
}

// At most one byte past the limit, so that an oversized file is recognised
// without reading it whole.
std::optional<std::string> read_capped(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // 65537 bytes: a file of exactly 65536 leaves one byte unused and passes, while a longer one
  // fills the buffer and is seen as too large.
  std::string out(kMaxThemeBytes + 1, '\0');
  std::size_t used = 0;
  while (used < out.size()) {
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

}  // namespace

Result<ThemeFiles> read_themes(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Could not create the themes folder.");
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("Could not read the themes folder.");
  ThemeFiles out;
  out.directory = lossy(folder.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      out.errors.emplace_back("Could not read a themes folder entry.");
      break;
    }
    const fs::path& path = it->path();
    if (!json_extension(path.filename())) continue;
    std::error_code type_error;
    // The entry itself is judged, not a link's target, so symbolic links are skipped without an
    // error line.
    auto status = it->symlink_status(type_error);
    if (type_error || !fs::is_regular_file(status)) continue;
    const std::string name = lossy(path.filename().string());
    auto text = read_capped(path);
    if (!text || !valid_utf8(*text)) {
      out.errors.push_back(name + ": could not read UTF-8 theme file.");
    } else if (text->size() > kMaxThemeBytes) {
      out.errors.push_back(name + ": theme files must be at most 64 KiB.");
    } else {
      out.files.push_back({name, std::move(*text)});
    }
  }
  // A directory is listed in no particular order; sorting gives the same answer for the same
  // files. The order is by bytes, so "Z.json" comes before "a.json".
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const ThemeFile& a, const ThemeFile& b) { return a.name < b.name; });
  std::sort(out.errors.begin(), out.errors.end());
  return out;
}

std::string to_json(const ThemeFiles& files) {
  boost::json::object answer;
  // All three keys are present in the answer, with empty arrays where there is nothing to list.
  answer["directory"] = files.directory;
  boost::json::array list;
  for (const auto& file : files.files)
    list.push_back(boost::json::object{{"name", file.name}, {"content", file.content}});
  answer["files"] = std::move(list);
  boost::json::array errors;
  for (const auto& line : files.errors) errors.emplace_back(line);
  answer["errors"] = std::move(errors);
  return boost::json::serialize(answer);
}

}  // namespace velnor::themes
