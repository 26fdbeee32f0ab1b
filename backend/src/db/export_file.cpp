#include "db/export_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

namespace velnor::export_file {

Result<TempFile> TempFile::create(const std::string& destination, std::string_view failure_text) {
  const auto slash = destination.rfind('/');
  const std::string folder = destination.substr(0, slash + 1);
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> pick(0, 61);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = folder + ".tmp";
    for (int i = 0; i < 6; ++i) path.push_back(kLetters[pick(random)]);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST) break;
  }
  return fail(std::string(failure_text));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), kept_(other.kept_) {
  other.kept_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(path_.c_str());
}

bool TempFile::sync() const { return ::fsync(fd_) == 0; }

bool TempFile::publish(const std::string& destination) {
  int moved =
      ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace move: a hard link never
    // replaces either.
    if (::link(path_.c_str(), destination.c_str()) != 0) return false;
    // The export is published; the destructor tries once more to remove
    // a temporary name that would not go now.
    if (::unlink(path_.c_str()) != 0) return true;
    moved = 0;
  }
  if (moved != 0) return false;
  kept_ = true;
  return true;
}

bool TempFile::replace(const std::string& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) return false;
  kept_ = true;
  return true;
}

}  // namespace velnor::export_file
