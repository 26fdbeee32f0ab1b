#include "db/export_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "platform/temp_journal.hpp"

namespace velnor::export_file {

namespace {

// The unfinished files, by path, and whether the program is ending.
struct Unfinished {
  std::mutex mutex;
  std::set<std::string> paths;
  bool closed = false;
};

Unfinished& unfinished() {
  // Never destroyed: an export may end while static objects go.
  static auto* instance = new Unfinished();
  return *instance;
}

void forget(const std::string& path) {
  Unfinished& u = unfinished();
  std::lock_guard lock(u.mutex);
  u.paths.erase(path);
}

// The new name on disk: the folder's entry, flushed after the move.
void flush_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<TempFile> TempFile::create(const std::string& destination, std::string_view failure_text) {
  const auto slash = destination.rfind('/');
  const std::string folder = destination.substr(0, slash + 1);
  Unfinished& u = unfinished();
  // Listed under the lock, so that an exit either sees it or refuses it.
  std::lock_guard lock(u.mutex);
  if (u.closed) return fail(std::string(failure_text));
  // Recorded before it is made: a kill leaves it to the next start.
  auto created = temp_journal::create(folder);
  if (!created) return fail(std::string(failure_text));
  u.paths.insert(created->path);
  return TempFile(std::move(created->path), created->fd);
}

void remove_unfinished() {
  Unfinished& u = unfinished();
  std::lock_guard lock(u.mutex);
  u.closed = true;
  for (const auto& path : u.paths) ::unlink(path.c_str());
  u.paths.clear();
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), kept_(other.kept_) {
  other.kept_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) {
    ::unlink(path_.c_str());
    forget(path_);
  }
}

bool TempFile::sync() const { return ::fsync(fd_) == 0; }

bool TempFile::publish(const std::string& destination) {
  int moved = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace move: a hard link never
    // replaces either.
    if (::link(path_.c_str(), destination.c_str()) != 0) return false;
    // The export is published; the destructor tries once more to remove
    // a temporary name that would not go now.
    if (::unlink(path_.c_str()) != 0) {
      flush_folder(destination);
      return true;
    }
    moved = 0;
  }
  if (moved != 0) return false;
  kept_ = true;
  forget(path_);
  flush_folder(destination);
  return true;
}

bool TempFile::replace(const std::string& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) return false;
  kept_ = true;
  forget(path_);
  flush_folder(destination);
  return true;
}

}  // namespace velnor::export_file
