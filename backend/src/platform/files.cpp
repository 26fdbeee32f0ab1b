/*
 * Reads and writes small files with plain POSIX calls. Replacement writes a temporary file in the
 * target's own folder, flushes it and renames it over the target, then flushes the folder so that
 * the rename itself lasts.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/temp_journal.hpp"

namespace velnor::files {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may accept only part of the data; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("cannot open");
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail("cannot read");
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

Status replace(const std::filesystem::path& target, std::string_view content) {
  const std::filesystem::path directory = target.parent_path();
  // A bare file name such as "rules" has an empty parent path and is refused.
  if (target.empty() || directory.empty()) return fail("no directory");
  // Mode 0600, kept by the saved file; recorded before it is made, so a kill
  // leaves it to the next start.
  auto created = temp_journal::create(directory.string() + "/");
  if (!created) return fail("temporary file could not be created");
  const std::string name = created->path;
  const int fd = created->fd;
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  bool ok = write_all(fd, content) && ::fsync(fd) == 0;
  // The close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(name.c_str(), target.c_str()) != 0) {
    ::unlink(name.c_str());
    return fail("file could not be replaced");
  }
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the rename has happened, so an error no longer means that the old content is
  // still in place.
  if (dir < 0) return fail("directory open failed");
  ok = ::fsync(dir) == 0;
  ok = ::close(dir) == 0 && ok;
  if (!ok) return fail("directory flush failed");
  return {};
}

}  // namespace velnor::files
