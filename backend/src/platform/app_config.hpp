// The program's configuration: constants of the build, gathered into one
// application context on the context thread at start-up and read-only after.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "embedded_files.hpp"
#include "permissions.hpp"

namespace velnor {

struct WindowDefinition {
  std::string label;
  std::string url;  // the page, relative to the asset origin
  std::string title;
  int width;
  int height;
  int min_width;
  int min_height;
};

struct PackageInfo {
  std::string name;
  std::string version;
  int major, minor, patch;
  std::string description;
  std::string short_name;
  std::string authors;
};

// The update service and how this copy may update itself. Tests point the
// service at a loopback server, sign with a key of their own and install into
// a file of their own.
struct UpdaterSettings {
  std::string endpoint;  // path "/v1/{{target}}/{{arch}}/{{current_version}}"
  std::string pubkey;    // base64 minisign public-key file
  // The package format this copy was shipped in, set by the packaging step:
  // "deb", "rpm", "appimage", "msi", "nsis", or empty.
  std::string package_kind = "appimage";
  // Plain http to a loopback address (127.0.0.1, ::1, localhost); https only
  // otherwise. Never set in a release.
  bool allow_loopback_http = false;
  // Connection time limit, whole check limit, and how long a download may
  // receive nothing before it fails.
  int timeout_seconds = 30;
  // The file an install replaces; empty means the AppImage file this copy
  // runs from ($APPIMAGE).
  std::string install_path;
  // The executable an install replaces when there is no package path (no
  // install path, no $APPIMAGE); empty means the one this process runs.
  std::string running_executable;
  // The running version the service is asked about; empty means this build's.
  std::string current_version;
  // The largest package a download accepts; a larger one is refused before
  // or while it arrives, and nothing of it is kept.
  std::uint64_t package_limit_bytes = 512ull << 20;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowDefinition window;
  std::string content_security_policy;
  UpdaterSettings updater;
  PackageInfo package;
  EmbeddedFiles files;
  // What the page may call of the shell's own operations.
  platform::GrantTable permissions;
  const unsigned char* window_icon_rgba;  // 128 x 128 straight RGBA
};

// The scheme and origin of the embedded files.
inline constexpr std::string_view kAssetScheme = "velnor";
inline constexpr std::string_view kAssetOrigin = "velnor://app";

// Builds the context; reads no input.
std::unique_ptr<AppContext> build_app_context();

}  // namespace velnor
