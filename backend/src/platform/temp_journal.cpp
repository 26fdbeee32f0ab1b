/*
 * Keeps a list on disk of the temporary files a run makes, so that a later run can remove those
 * left behind. `open` sweeps the folder, then creates and locks a journal named "run-" and six
 * characters; `create` appends each name to it before making the file. `sweep` tells ended runs
 * from live ones by trying each journal's lock. The journal's descriptor is shared by all threads
 * under one mutex, and `open` has to come before `create` for names to be recorded.
 */
#include "platform/temp_journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "platform/files.hpp"

namespace velnor::temp_journal {

namespace fs = std::filesystem;

namespace {

// The mutex guards `fd` and keeps the lines of two threads apart. An `fd` of -1 means that no
// journal is open.
struct Journal {
  std::mutex mutex;
  int fd = -1;
};

Journal& journal() {
  // Never destroyed: a temporary file may be made while static objects go.
  static auto* instance = new Journal();
  return *instance;
}

std::string random_name() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator for each thread, so drawing a name needs no lock.
  thread_local std::mt19937 random(std::random_device{}());
  // 26 capitals, 26 small letters and 10 digits make 62 characters, at 0 to 61; index 62 would be
  // the literal's closing NUL.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(kLetters[pick(random)]);
  return name;
}

std::size_t remove_listed(const std::string& lines) {
  std::size_t removed = 0;
  const uid_t me = ::getuid();
  std::size_t at = 0;
  while (at < lines.size()) {
    const auto end = lines.find('\n', at);
    // A line cut short by the kill was never followed by its file.
    if (end == std::string::npos) break;
    const std::string path = lines.substr(at, end - at);
    at = end + 1;
    const fs::path listed(path);
    struct stat info {};
    // A relative name would be looked up in this process's working folder, not in the one of the
    // run that wrote it.
    if (!listed.is_absolute() || !listed.filename().string().starts_with(".tmp")) continue;
    // A file already renamed to its destination is no longer found under its listed name, and so
    // is left alone. `lstat` judges a link itself, not what it points to.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != me) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t sweep(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("run-")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A run that still goes on holds its journal locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string lines;
      char buffer[8192];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines.append(buffer, static_cast<std::size_t>(got));
      }
      // The listed files go before their journal: a sweep killed in between leaves the list for
      // the next one.
      removed += remove_listed(lines);
      ::unlink(entry.path().c_str());
    }
    ::close(fd);
  }
  return removed;
}

void open(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  ::chmod(folder.c_str(), 0700);
  sweep(folder);
  std::string name = (folder / "run-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC | O_APPEND);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    ::unlink(name.c_str());
    return;
  }
  Journal& j = journal();
  std::lock_guard lock(j.mutex);
  if (j.fd >= 0) ::close(j.fd);
  // The descriptor stays open from here on, since closing it would release the lock that marks
  // this run as live.
  j.fd = fd;
}

Result<Created> create(const std::string& folder) {
  Journal& j = journal();
  for (int attempt = 0; attempt < 100; ++attempt) {
    Created created;
    created.path = folder + random_name();
    {
      std::lock_guard lock(j.mutex);
      if (j.fd >= 0) {
        // An absolute name: the next start may run elsewhere.
        std::error_code ec;
        const fs::path absolute = fs::absolute(created.path, ec);
        const std::string line = (ec ? created.path : absolute.string()) + "\n";
        // A name that would not read back as one line is not recorded.
        const bool one_line = line.find('\n') == line.size() - 1;
        // The line has to be on disk before the file exists; if it cannot be put there, no file is
        // made.
        if (one_line && (!files::write_all(j.fd, line) || ::fdatasync(j.fd) != 0)) {
          return fail("the temporary file could not be recorded");
        }
      }
    }
    created.fd = ::open(created.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (created.fd >= 0) return created;
    // Only a name already taken is worth another draw; a missing folder or a full disk would fail
    // the same way again.
    if (errno != EEXIST) break;
  }
  return fail("the temporary file could not be created");
}

}  // namespace velnor::temp_journal
