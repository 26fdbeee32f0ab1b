// The program's configuration: constants of the build, gathered into one
// application context on the context thread at start-up and read-only after.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "embedded_files.hpp"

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

struct UpdaterSettings {
  std::string endpoint;  // path "/v1/{{target}}/{{arch}}/{{current_version}}"
  std::string pubkey;    // base64 minisign public-key file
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
  const unsigned char* window_icon_rgba;  // 128 x 128 straight RGBA
};

// The scheme and origin of the embedded files.
inline constexpr std::string_view kAssetScheme = "velnor";
inline constexpr std::string_view kAssetOrigin = "velnor://app";

// Builds the context; reads no input.
std::unique_ptr<AppContext> build_app_context();

}  // namespace velnor
