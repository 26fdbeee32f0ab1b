/*
 * Fills one application context with the build's constants: identity, window, content policy,
 * updater settings, package facts, grants and icon. The version text is also split into three
 * numbers, so a malformed version throws and no context is returned.
 */
#include "app_config.hpp"

#include <stdexcept>

namespace velnor {

namespace {

struct SemVer {
  int major, minor, patch;
};

SemVer parse_semver(std::string_view text) {
  SemVer v{};
  int* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t index = 0;
  // -1 means that no digit of the current part has been read, which tells an empty part from a
  // zero.
  int current = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      current = (current < 0 ? 0 : current * 10) + (c - '0');
    } else if (c == '.' && current >= 0 && index < 2) {
      *parts[index++] = current;
      current = -1;
    } else {
      throw std::invalid_argument("invalid version");
    }
  }
  if (current < 0 || index != 2) throw std::invalid_argument("invalid version");
  *parts[index] = current;
  return v;
}

}  // namespace

std::unique_ptr<AppContext> build_app_context() {
  auto context = std::make_unique<AppContext>();
  context->product_name = "Velnor";
  context->version = VELNOR_VERSION;
  context->identifier = "app.velnor.desktop";
  context->window = WindowDefinition{"main", "index.html", "Velnor", 1200, 780, 800, 600};
  // The bridge is a script-message channel, not a network origin: the page
  // connects only to its own origin.
  context->content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'";
  context->updater.endpoint =
      "https://updates.velnor.app/v1/{{target}}/{{arch}}/{{current_version}}";
  // Deployment data: the release signing key's minisign public-key file.
  context->updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVCQ0I2RjQ2RDE3MDc3MTQKUldRVWQzRFJSbS"
      "9MVzlrcWxKR3RDM2N3RXlFQUYrd1p3VE9mR0pJcXo4N3ZpNU5NbHFiYnBKdksK";
  // The packaging marker of this build: an AppImage.
  context->updater.package_kind = "appimage";
  SemVer version = parse_semver(context->version);
  context->package = PackageInfo{"Velnor",      context->version,   version.major,
                                 version.minor, version.patch,      "A MongoDB desktop workspace",
                                 "velnor",      "Velnor Developers"};
  context->permissions = platform::program_grant_table();
  // The context keeps just a pointer, so the icon's bytes must outlive it.
  context->window_icon_rgba = assets::kWindowIcon;
  return context;
}

}  // namespace velnor
