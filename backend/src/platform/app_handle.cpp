#include "platform/app_handle.hpp"

#include <gio/gio.h>

#include "lib.hpp"
#include "platform/web_shell.hpp"
#include "runtime.hpp"

namespace velnor::platform {

Status DesktopAppHandle::open_uri(const std::string& uri) {
  // A launcher that merely spawns would report success with no browser at
  // all: find the handler first.
  char* scheme = g_uri_parse_scheme(uri.c_str());
  GAppInfo* handler = scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (handler == nullptr) return fail("No application is set to open this address.");
  g_object_unref(handler);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "Could not open the address.";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }
  return {};
}

std::optional<std::filesystem::path> DesktopAppHandle::data_directory() const {
  return application_data_directory(identifier_);
}

void DesktopAppHandle::push(std::uint64_t channel, std::string json_payload) {
  WebShell* shell = shell_;
  if (shell == nullptr) return;
  // Messages keep their order: each is queued on the main context in turn.
  runtime::post_to_main([shell, channel, payload = std::move(json_payload)] { shell->push(channel, payload); });
}

}  // namespace velnor::platform
