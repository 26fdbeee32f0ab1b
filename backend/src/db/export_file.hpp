// The hidden temporary file an export is written into: created owner-only
// beside its destination under ".tmp" and six random letters and digits,
// removed from its folder unless it took the destination's name. Every
// unfinished one is listed, so that an exit removes them before the program
// ends, whichever way it ends short of a kill (a kill leaves them to the next
// start's sweep of the journal).
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace velnor::export_file {

class TempFile {
 public:
  // In the folder of `destination` (the text up to its last slash); the
  // failure carries `failure_text`.
  static Result<TempFile> create(const std::string& destination, std::string_view failure_text);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The file's data and metadata on disk.
  bool sync() const;
  // Gives the file the destination's name, only while nothing is there.
  bool publish(const std::string& destination);
  // Gives the file the destination's name in one step, replacing whatever
  // file is there; on failure the destination is untouched.
  bool replace(const std::string& destination);

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
  bool kept_ = false;
};

// Removes every export's unfinished file, and refuses new ones from now on:
// the program is ending. Any thread; the exports themselves may still be
// writing into the files, which fail to publish once removed.
void remove_unfinished();

}  // namespace velnor::export_file
