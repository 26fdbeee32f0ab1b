// The journal of the temporary files this program makes: an export's hidden
// file beside its destination in a folder of the user's, a saved store file's
// replacement in the data folder. Each name is recorded in this run's journal
// before the file is made; the journal stays locked while the run lives, so
// the next start removes what a killed run left behind and nothing of a run
// that still goes on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "result.hpp"

namespace velnor::temp_journal {

// Where the journals live (a folder inside the application data folder);
// first removes what the journals of ended runs list, then starts this run's
// journal. Blocking. Without it, temporary files are made but not recorded.
void open(const std::filesystem::path& folder);

// Removes the files that the journals of ended runs in `folder` list (regular
// files of this user whose name begins with ".tmp"), then those journals.
// Answers how many files went. Blocking.
std::size_t sweep(const std::filesystem::path& folder);

struct Created {
  std::string path;
  int fd = -1;
};

// A new owner-only file named ".tmp" and six random letters and digits in
// `folder` (a path that ends with a slash, or empty for the working folder),
// recorded before it is made. Close-on-exec.
Result<Created> create(const std::string& folder);

}  // namespace velnor::temp_journal
