// The desktop's file dialogs: what a command asks of one (open or save, one
// named extension filter) and the one-shot answer it gets back. The dialog
// lives on the GTK main thread; the command waits for the answer elsewhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace velnor::platform {

struct FileDialogRequest {
  bool open = true;  // an existing file to read; false: a name to write
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot, in the order offered
  bool confirm_overwrite = false;       // save dialog: ask before naming an existing file
};

struct FileDialogOutcome {
  enum class Kind { Chosen, Cancelled, NotLocal };
  Kind kind = Kind::Cancelled;
  std::string path;  // Chosen only: the file-system path's bytes
};

// The sending end of a dialog's one-shot answer. Whoever holds it sends one
// outcome; dropping it unsent closes the channel, which the receiver gets as
// nothing.
class FileDialogReply {
 public:
  using Receiver = std::function<void(std::optional<FileDialogOutcome>)>;
  explicit FileDialogReply(Receiver receive) : receive_(std::move(receive)) {}
  FileDialogReply(FileDialogReply&& other) noexcept : receive_(std::move(other.receive_)) {
    other.receive_ = nullptr;
  }
  FileDialogReply& operator=(FileDialogReply&&) = delete;
  FileDialogReply(const FileDialogReply&) = delete;
  ~FileDialogReply() {
    if (receive_) std::exchange(receive_, nullptr)(std::nullopt);
  }
  void send(FileDialogOutcome outcome) {
    if (receive_) std::exchange(receive_, nullptr)(std::move(outcome));
  }

 private:
  Receiver receive_;
};

// Shows the dialog on the main thread (call it there), modal over `parent`
// when one is given, and sends its outcome when it closes. A dialog
// destroyed without an answer drops the reply.
void show_file_dialog(const FileDialogRequest& request, FileDialogReply reply, GtkWindow* parent);

}  // namespace velnor::platform
