// The application handle that commands take: the desktop services a command
// may use (opener, clipboard, file dialogs, directories). Tests substitute
// their own implementation where a desktop service cannot be driven.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "result.hpp"

namespace velnor::platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Opens an address or folder with the desktop's default handler, detached.
  virtual Status open_uri(const std::string& uri) = 0;
  // The per-user data directory of the program (XDG data home + identifier).
  virtual std::optional<std::filesystem::path> data_directory() const = 0;
};

// The real handle over GIO/GTK.
class DesktopAppHandle : public AppHandle {
 public:
  explicit DesktopAppHandle(std::string identifier) : identifier_(std::move(identifier)) {}
  Status open_uri(const std::string& uri) override;
  std::optional<std::filesystem::path> data_directory() const override;

 private:
  std::string identifier_;
};

}  // namespace velnor::platform
