// The application handle that commands take: the desktop services a command
// may use (opener, clipboard, file dialogs, directories). Tests substitute
// their own implementation where a desktop service cannot be driven.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialog.hpp"
#include "result.hpp"

namespace velnor {

// The per-user data directory: the XDG data home joined with the identifier;
// nothing when no data home can be determined.
std::optional<std::filesystem::path> application_data_directory(const std::string& identifier);
// The per-user configuration directory: the XDG configuration home joined with
// the identifier; nothing when none can be determined.
std::optional<std::filesystem::path> application_config_directory(const std::string& identifier);

}  // namespace velnor

namespace velnor::platform {

// The platform's restart: starts `program` with `args` (after the program
// name) and this process's environment, detached; the caller then ends.
Status restart_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace velnor::platform

namespace velnor::platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Opens an address or folder with the desktop's default handler, detached.
  virtual Status open_uri(const std::string& uri) = 0;
  // The per-user data directory of the program (XDG data home + identifier).
  virtual std::optional<std::filesystem::path> data_directory() const = 0;
  // The per-user configuration directory of the program.
  virtual std::optional<std::filesystem::path> config_directory() const { return std::nullopt; }
  // Sends one message on a channel the page created; safe from any thread.
  virtual void push(std::uint64_t channel, std::string json_payload) = 0;
  // The clipboard's content as plain text; a failure when it holds no text or
  // cannot be reached. Blocking: never call it from the main thread.
  virtual Result<std::string> read_clipboard_text() { return fail("clipboard unavailable"); }
  // Replaces the clipboard's content with `text` as plain text. Blocking:
  // never call it from the main thread.
  virtual Status write_clipboard_text(const std::string& /*text*/) {
    return fail("clipboard unavailable");
  }
  // Shows a file dialog and sends its outcome on `reply` once it closes; safe
  // from any thread. Without dialogs (this default) the reply is dropped,
  // which its receiver sees as an interrupted selection.
  virtual void choose_file(FileDialogRequest /*request*/, FileDialogReply /*reply*/) {}
};

class WebShell;

// The real handle over GIO/GTK.
class DesktopAppHandle : public AppHandle {
 public:
  explicit DesktopAppHandle(std::string identifier) : identifier_(std::move(identifier)) {}
  Status open_uri(const std::string& uri) override;
  std::optional<std::filesystem::path> data_directory() const override;
  std::optional<std::filesystem::path> config_directory() const override;
  void push(std::uint64_t channel, std::string json_payload) override;
  Result<std::string> read_clipboard_text() override;
  Status write_clipboard_text(const std::string& text) override;
  void choose_file(FileDialogRequest request, FileDialogReply reply) override;
  void set_shell(WebShell* shell) { shell_ = shell; }

 private:
  std::string identifier_;
  WebShell* shell_ = nullptr;
};

}  // namespace velnor::platform
