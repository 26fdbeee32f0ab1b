/*
 * Keeps a folder of JSON error reports and arranges that a run which dies abruptly still leaves
 * one. install turns the session files of dead runs into reports, then creates this run's own,
 * filled in advance with an unclean-exit report and locked as a sign of life. Later errors go
 * through report, which shares its text builder, record, with the session file. The last action is
 * kept in memory under a mutex of its own, and the crash hook reads it too.
 */
#include "diagnostics.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "ids.hpp"
#include "platform/files.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

// The processor architecture this program was built for (the one it runs on),
// spelt as the kernel reports it.
constexpr const char* kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "i686";
#elif defined(__arm__)
    "armv7l";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#else
    "unknown";
#endif

// A clock set before 1970 gives 0, so file names never start with a minus sign.
long long now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

// The crash hook puts this text between quotes without escaping it, so each name must stay a plain
// literal that needs no JSON escapes.
const char* diagnostics::event_text(DiagnosticEvent event) {
  switch (event) {
    case DiagnosticEvent::FrontendError:
      return "frontend-error";
    case DiagnosticEvent::UnhandledRejection:
      return "unhandled-rejection";
    case DiagnosticEvent::RawTypedJson:
      return "raw-typed-json";
    case DiagnosticEvent::Documents:
      return "documents";
  }
  return "";
}

namespace {

std::string json_string(const std::string& text) {
  return boost::json::serialize(boost::json::value(text));
}

// The milliseconds come first so that sorting by name sorts by time, which prune relies on; the
// UUID separates files made in the same millisecond.
std::string run_file_name(const char* extension) {
  return std::to_string(now_ms()) + "-" + ids::new_uuid_v4() + extension;
}

}  // namespace

Diagnostics::Diagnostics(fs::path directory, fs::path session_path, int session_fd,
                         std::string webview_version)
    : directory_(std::move(directory)),
      session_path_(std::move(session_path)),
      webview_version_(std::move(webview_version)),
      session_fd_(session_fd) {}

// Closing the descriptor gives up the session lock. An installed crash hook keeps a shared pointer
// to this object, so this cannot run before static destruction.
Diagnostics::~Diagnostics() {
  if (session_fd_ >= 0) ::close(session_fd_);
}

std::optional<DiagnosticEvent> Diagnostics::try_last_action() noexcept {
  // The crash hook may have interrupted a thread inside set_last_action, where waiting for the
  // mutex could last forever. A busy mutex therefore reads the same as no action.
  if (!last_action_mutex_.try_lock()) return std::nullopt;
  std::optional<DiagnosticEvent> last = last_action_;
  last_action_mutex_.unlock();
  return last;
}

// Leaves the JSON object open and without a trailing comma: record and the crash hook each
// continue with ",\n" and close it. The hook takes its copy at installation, since building this
// allocates.
std::string Diagnostics::head() const {
  return "{\n  \"schema\": 1,\n  \"version\": " + json_string(VELNOR_VERSION) +
         ",\n  \"os\": \"linux\",\n  \"architecture\": " + json_string(kArchitecture) +
         ",\n  \"webview_version\": " + json_string(webview_version_);
}

// The field names and their order match what the crash hook writes by hand, so a change here needs
// the same change there.
std::string Diagnostics::record(const std::string& kind, const std::vector<std::string>& locations,
                                const std::optional<std::string>& error_type) {
  long long timestamp = now_ms();
  std::optional<DiagnosticEvent> last = try_last_action();
  std::string out;
  out.reserve(128);
  out += head() + ",\n  \"timestamp_ms\": " + std::to_string(timestamp) +
         ",\n  \"kind\": " + json_string(kind) + ",\n  \"last_action\": " +
         (last ? json_string(diagnostics::event_text(*last)) : std::string("null")) +
         ",\n  \"locations\": ";
  if (locations.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < locations.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      out += json_string(locations[i]);
    }
    out += "\n  ]";
  }
  out += ",\n  \"error_type\": " + (error_type ? json_string(*error_type) : std::string("null")) +
         "\n}";
  return out;
}

Status Diagnostics::session_record() {
  std::lock_guard lock(session_mutex_);
  std::string text = record("unclean-exit-or-forced-termination", {}, std::nullopt);
  // The file is rewritten in place because the lock belongs to this open file. Without the seek, a
  // second write would start at the old offset and leave zero bytes in front.
  if (::lseek(session_fd_, 0, SEEK_SET) < 0 || ::ftruncate(session_fd_, 0) != 0 ||
      !files::write_all(session_fd_, text) || ::fdatasync(session_fd_) != 0)
    return fail(std::string("could not write the session file: ") + std::strerror(errno));
  return {};
}

Status Diagnostics::report(const std::string& kind, const std::vector<std::string>& locations,
                           const std::optional<std::string>& error_type) {
  fs::path path = directory_ / run_file_name(".json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string("could not create the report: ") + std::strerror(errno));
  std::string text = record(kind, locations, error_type);
  // The outcome is stored before prune runs, which makes system calls of its own. The new file
  // already exists by then and counts towards the limit.
  bool ok = files::write_all(fd, text) && ::fdatasync(fd) == 0;
  diagnostics::prune(directory_);
  ::close(fd);
  if (!ok) return fail("could not write the report");
  return {};
}

void Diagnostics::set_last_action(DiagnosticEvent event) {
  std::lock_guard lock(last_action_mutex_);
  last_action_ = event;
}

namespace diagnostics {

Result<std::shared_ptr<Diagnostics>> install(const fs::path& local_data_dir,
                                             const std::string& webview_version, bool crash_hook) {
  std::error_code ec;
  fs::path directory = local_data_dir / "crash-reports";
  fs::create_directories(directory, ec);
  if (ec) return fail("could not create the crash-report folder: " + ec.message());

  fs::directory_iterator it(directory, ec);
  if (ec) return fail("could not list the crash-report folder: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    if (entry.extension() != ".session") continue;
    int fd = ::open(entry.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // A live owner still holds the lock, so the non-blocking attempt fails at once and its file is
    // left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fs::path report = entry;
      // Only the extension changes, so the report sorts by when the dead run started. If the
      // rename fails, the file stays a session file and the next install tries again.
      report.replace_extension(".json");
      std::error_code ignored;
      fs::rename(entry, report, ignored);
    }
    ::close(fd);
  }

  fs::path session_path = directory / run_file_name(".session");
  int fd = ::open(session_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(std::string("could not create the session file: ") + std::strerror(errno));
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return fail("could not lock the session file");
  }
  // From here the object owns the descriptor, so a failure below closes it through the destructor.
  auto diagnostics = std::make_shared<Diagnostics>(directory, session_path, fd, webview_version);
  if (auto status = diagnostics->session_record(); !status) return std::move(status).take_error();
  // Runs after the renames, so reports recovered from dead runs count towards the limit as well.
  prune(directory);
  if (crash_hook) install_crash_hook(diagnostics);
  return diagnostics;
}

void prune(const fs::path& directory) {
  std::error_code ec;
  std::vector<fs::path> reports;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".json") reports.push_back(it->path());
  }
  if (reports.size() <= 20) return;
  std::sort(reports.begin(), reports.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  // Deletes from the oldest end until 20 remain: with 23 reports, i takes 0, 1 and 2. Session
  // files were not collected, so they are neither counted nor removed.
  for (std::size_t i = 0; i + 20 < reports.size(); ++i) {
    std::error_code ignored;
    fs::remove(reports[i], ignored);
  }
}

std::vector<std::string> safe_locations(const std::vector<std::string>& locations) {
  std::vector<std::string> kept;
  // The limit of 20 applies to entries examined, not kept: a valid entry at index 20 is dropped
  // even if all before it were rejected.
  for (std::size_t i = 0; i < locations.size() && i < 20; ++i) {
    const std::string& text = locations[i];
    if (text.size() < 7 || text.size() > 160) continue;
    // Accepts text such as "assets/main.js:10:5"; a space, a query string or any other prefix
    // rules an entry out.
    if (text.rfind("assets/", 0) != 0 || text.find(".js:") == std::string::npos) continue;
    bool clean = std::all_of(text.begin(), text.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
    });
    if (clean) kept.push_back(text);
  }
  return kept;
}

}  // namespace diagnostics
}  // namespace velnor
