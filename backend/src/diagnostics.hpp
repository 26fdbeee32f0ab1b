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
// session files into reports, creates and locks this run's session file.
Result<std::shared_ptr<Diagnostics>> install(const std::filesystem::path& local_data_dir,
                                             const std::string& webview_version);
void prune(const std::filesystem::path& directory);
std::vector<std::string> safe_locations(const std::vector<std::string>& locations);

}  // namespace diagnostics
}  // namespace velnor
