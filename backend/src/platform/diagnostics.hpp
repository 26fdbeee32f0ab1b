// Crash and diagnostic reports: this run's locked session file (left behind by
// a run that does not end normally) and the reports in the crash-report folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace velnor {

enum class DiagnosticEvent { FrontendError, UnhandledRejection, RawTypedJson, Documents };

class Diagnostics {
 public:
  Diagnostics(std::filesystem::path directory, std::filesystem::path session_path, int session_fd,
              std::string webview_version);
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& session_path() const { return session_path_; }

  std::string record(const std::string& kind, const std::vector<std::string>& locations,
                     const std::optional<std::string>& error_type);
  Status session_record();
  Status report(const std::string& kind, const std::vector<std::string>& locations,
                const std::optional<std::string>& error_type);
  void set_last_action(DiagnosticEvent event);
  // The last action when its mutex is free at this moment (never waits: the
  // crash hook may run while the failing thread holds it).
  std::optional<DiagnosticEvent> try_last_action() noexcept;
  // The record's members before "timestamp_ms", rendered once for the crash hook.
  std::string head() const;

 private:
  std::filesystem::path directory_;
  std::filesystem::path session_path_;
  std::string webview_version_;
  std::mutex last_action_mutex_;
  std::optional<DiagnosticEvent> last_action_;
  std::mutex session_mutex_;
  int session_fd_;
};

namespace diagnostics {

// Sets up the crash-report folder under `local_data_dir`, turns left-over
// session files into reports, creates and locks this run's session file, and
// (unless a test asks otherwise) installs the crash hook.
Result<std::shared_ptr<Diagnostics>> install(const std::filesystem::path& local_data_dir,
                                             const std::string& webview_version,
                                             bool crash_hook = true);
void prune(const std::filesystem::path& directory);
// Replaces the process's handling of unrecoverable errors (uncaught exceptions
// and fatal signals) with one that writes a "backend-crash" report and then
// ends the process by the same signal. Does nothing in sanitizer builds, whose
// runtime owns these signals.
void install_crash_hook(std::shared_ptr<Diagnostics> diagnostics);
// The text of a last action, as records carry it.
const char* event_text(DiagnosticEvent event);
std::vector<std::string> safe_locations(const std::vector<std::string>& locations);

}  // namespace diagnostics
}  // namespace velnor
