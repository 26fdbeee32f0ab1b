#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

// Whole-file reads and crash-safe replacement for the small files the program
// keeps (saved connections, write-protection rules).
namespace velnor::files {

// Writes every byte, retrying interrupted writes.
bool write_all(int fd, std::string_view bytes);

// The whole file; nothing when it does not exist; an error for anything else.
Result<std::optional<std::string>> read_whole(const std::filesystem::path& path);

// Replaces `target` so that a crash leaves either the old or the new content:
// a new file (mode 0600) beside it, flushed, renamed over it, then the
// directory flushed. A temporary file that did not replace the target is
// removed. After a failed directory flush the new content may or may not
// survive a crash; the caller must treat it as unknown.
Status replace(const std::filesystem::path& target, std::string_view content);

}  // namespace velnor::files
