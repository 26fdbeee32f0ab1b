#include "platform/app_handle.hpp"

#include <gio/gio.h>

#include "lib.hpp"

namespace velnor::platform {

Status DesktopAppHandle::open_uri(const std::string& uri) {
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

}  // namespace velnor::platform
