// The updater service: asks the update service for a newer release, fetches
// the release's package, checks its minisign signature against the
// configured public key, and puts a verified package in place of the running
// AppImage file. Blocking calls: run them on a pool thread.
//
// The service answers GET <endpoint> with 204 (nothing newer) or 200 and a
// JSON object {"version", "url", "signature", "notes"?, "pub_date"?,
// "headers"?}; "signature" is the base64 text of the package's minisign
// signature file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config.hpp"
#include "result.hpp"

namespace velnor::updates {

enum class PackageKind { None, Deb, Rpm, AppImage, Msi, Nsis };

// The marker's text ("deb", "rpm", "appimage", "msi", "nsis"); anything else is None.
PackageKind parse_package_kind(std::string_view text);

// The answer that ends every check for this kind of package (compact JSON
// of an update check), or nothing when in-app updates are allowed.
std::optional<std::string> package_policy(PackageKind kind);
// True when the policy allows in-app updates and there is a file an install
// can replace (install_target), so that nothing is downloaded that could
// never be installed.
bool supported(const UpdaterSettings& settings);

struct Release;
// The "available" answer of a check for `release`.
std::string available(const Release& release);

// A release the service offered.
struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // RFC 3339, as the service gave it
  std::string url;
  std::string signature;  // base64 minisign signature file
  std::vector<std::pair<std::string, std::string>> headers;
};

using Bytes = std::vector<unsigned char>;

// The endpoint with its placeholders filled in, after the address checks;
// the error text says why no updater can be built.
Result<std::string> endpoint_url(const UpdaterSettings& settings);

// Whether `url` may be fetched: https, or plain http to a loopback host when
// the settings allow it. The error names what is wrong, never the address.
Status check_url(const std::string& url, const UpdaterSettings& settings);

// Asks the service; nothing when the running version is current.
Result<std::optional<Release>> check(const UpdaterSettings& settings);

// Called once per received chunk with its length and the announced length.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// A downloaded package: a hidden owner-only file (".tmp" and six characters,
// recorded in the temporary-file journal) in the folder of the file it is to
// replace, so that the install is a rename. The file goes with its owner
// unless it was installed.
class PackageFile {
 public:
  PackageFile() = default;
  explicit PackageFile(std::string path) : path_(std::move(path)) {}
  PackageFile(PackageFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  const std::string& path() const { return path_; }
  // The file took its destination's name: nothing to remove any more.
  void installed() { path_.clear(); }

 private:
  std::string path_;
};

// The description "1 MiB" or "1000 bytes" of a size limit, for error texts.
std::string size_text(std::uint64_t bytes);

// Fetches the release's package into a new file in `folder` (ending with a
// slash), never holding it whole in memory. A package larger than the
// settings' limit is refused, by its announced length before any byte is
// kept, else as soon as it grows past the limit; a failed download leaves no
// file.
Result<PackageFile> download(const UpdaterSettings& settings, const Release& release,
                             const std::string& folder, const ChunkCallback& on_chunk);

// Checks a minisign signature (base64 of the signature file) of `data` under
// a public key (base64 of the public-key file): the signature over the data
// and the signature over the trusted comment.
Status verify_signature(const Bytes& data, const std::string& signature_b64,
                        const std::string& pubkey_b64);
// The same check of a file's content, read through a read-only mapping.
Status verify_file(const std::string& path, const std::string& signature_b64,
                   const std::string& pubkey_b64);

// Whether version `candidate` is newer than `current` ("1.2.3", an optional
// leading "v", an optional pre-release after "-", which sorts before the
// release).
bool newer_version(std::string_view candidate, std::string_view current);

// The AppImage file this copy runs from: the settings' install path, else
// $APPIMAGE; nothing when there is neither.
std::optional<std::string> appimage_path(const UpdaterSettings& settings);

// The folder an install into `target` works in: `target`'s own, with its
// trailing slash; an error when `target` is not an absolute path.
Result<std::string> folder_of(const std::string& target);

// The file an install replaces, and so the folder its package waits in: the
// package path (appimage_path) when there is one, else the running
// executable, which the platform's restart then starts again. The running
// executable counts only when its path is absolute and its folder can be
// written; nothing when no file qualifies.
struct InstallTarget {
  std::string path;
  bool package_path = false;
};
std::optional<InstallTarget> install_target(const UpdaterSettings& settings);

// Gives a verified package the executable mode and renames it over `target`,
// then flushes the folder so the new name survives a crash.
Status install_file(PackageFile& package, const std::string& target);

// Starts `program` with `args` (after the program name) and this process's
// environment plus VELNOR_REPLACES_PID = our pid.
Result<pid_t> start_copy(const std::string& program, const std::vector<std::string>& args);

// Without waiting: running, or exited with status 0, is confirmed.
bool copy_confirmed(pid_t child);

// This process's command-line arguments without the program name.
std::vector<std::string> own_arguments();

}  // namespace velnor::updates

namespace velnor {

// What an update check found and what was downloaded, between the commands.
struct UpdateState {
  std::optional<updates::Release> update;
  std::optional<updates::PackageFile> package;  // verified, beside the install target
  bool installed = false;
};

// The update state behind a flag that admits one command at a time; a
// command that finds it taken is refused, never queued. The hold moves with
// the command's task from thread to thread, which a std::mutex does not allow.
class PendingUpdate {
 public:
  explicit PendingUpdate(UpdaterSettings settings = {}) : settings_(std::move(settings)) {}

  const UpdaterSettings& settings() const { return settings_; }

  class Hold {
   public:
    explicit Hold(PendingUpdate* owner) : owner_(owner) {}
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() { release(); }
    UpdateState& state() { return owner_->state_; }
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->busy_.store(false);
    }

   private:
    PendingUpdate* owner_;
  };

  std::optional<Hold> try_hold() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Hold(this);
  }

  // How a confirmed hand-over ends this copy (an orderly exit with a
  // status); set by the program at start-up, by tests to record the request.
  std::function<void(int)> request_exit = [](int) {};
  // How an install without a package path ends this copy: the platform's
  // restart, which starts `program` with `args` (after the program name)
  // once this copy has ended. Set by the program at start-up, by tests to
  // record the request.
  std::function<void(const std::string& program, const std::vector<std::string>& args)>
      request_restart = [](const std::string&, const std::vector<std::string>&) {};
  // The hand-over's wait before the new copy is judged.
  std::chrono::milliseconds confirm_delay{3000};

 private:
  UpdaterSettings settings_;
  std::atomic<bool> busy_{false};
  UpdateState state_;
};

}  // namespace velnor
