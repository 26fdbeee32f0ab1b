// One running copy per data directory. The first copy holds an exclusive
// lock on "instance.lock" in the data directory for as long as its process
// exists (the kernel releases it when the process is gone, however it ends)
// and listens on a local socket, whose place it writes into the lock file,
// over which a later start asks it to bring its window forward. A copy that
// is ending (closed, crashed, killed, its display lost: its lock may outlive
// its main thread by seconds), or the one an update installation replaces,
// is never handed a later start: that start waits until the lock is free.
// Every wait of a start, for a copy to end or to answer, can be shown.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velnor::platform::single_copy {

// The lock file and the socket's usual name in the data directory.
inline constexpr const char* kLockName = "instance.lock";
inline constexpr const char* kSocketName = "instance.sock";

struct Claim {
  enum class Kind {
    Owned,        // this process now holds the directory
    HandedOver,   // the running copy brought its window forward
    Unreachable,  // a running copy holds the directory and did not answer
    StillEnding,  // the copy that holds it is ending and did not end in time
    Unavailable,  // the lock cannot be taken at all (no directory, no file)
  };
  Kind kind = Kind::Owned;
  pid_t holder = 0;    // the other copy, when known
  std::string reason;  // why it could not be reached, or the lock not taken
  std::string detail;  // the system's own words on what failed, if any
};

// What a start waits for before it can take the directory or hand over.
struct Wait {
  enum class For {
    Ending,  // the copy that holds the directory to be gone
    Answer,  // the copy that holds it to answer (or to listen at all)
  };
  For what = For::Ending;
  pid_t holder = 0;  // the copy waited for, 0 when not known
  // The connection the answer comes on, -1 for none: the pause ends as soon
  // as there is something to read on it.
  int answer = -1;
};

// How often a start looks again while it waits.
inline constexpr std::chrono::milliseconds kPause{100};
// How long a start waits for an answer before it shows that it waits: a
// copy that answers sooner comes forward without a window in between.
inline constexpr std::chrono::milliseconds kAnswerQuiet{200};

struct ClaimOptions {
  // The copy an update installation replaces: while it holds the directory,
  // it is on its way out.
  std::optional<pid_t> replaced;
  // How long a start waits for a copy that is ending.
  std::chrono::milliseconds ending_limit{60000};
  // How long a running copy may take to answer.
  std::chrono::milliseconds answer_limit{10000};
  // Passed on to the running copy, so that the window manager treats its
  // window as the one the user just started (the launcher's startup id).
  std::string startup_id;
  // One pause of a wait, of about kPause or until its answer has come; an
  // unseen pause (`pause_unseen`) when not set. Lets the caller show what
  // the start waits for.
  std::function<void(const Wait&)> pause;
};

// One pause of `wait` that shows nothing.
void pause_unseen(const Wait& wait);

// Takes the data directory for this process, or hands the start over to the
// copy that has it. Blocks while a copy that is ending holds it, or while the
// copy that has it has not answered yet.
Claim claim(const std::filesystem::path& data_directory, const ClaimOptions& options);

// Answers later starts on the window's main loop: `present` is called with
// the startup id a later start passed on, and returns whether a window was
// there to bring forward. Only after a successful claim; main thread.
void answer_later_starts(std::function<bool(const std::string& startup_id)> present);

// Stops answering (the window's loop has ended): a later start is then told
// this copy is ending. The lock itself stays until the process is gone.
void stop_answering();

// This process is ending by a fault of one of its threads: later starts are
// told so rather than handed a window that is about to go. Async-signal
// safe.
void mark_ending() noexcept;

// What a start says while it waits.
std::string waiting_text(const Wait& wait);

// The message of a claim that did not let this copy run: its heading, and
// the text beneath it (on standard error, the heading's line comes first);
// empty for the others.
std::string refusal_heading(const Claim& claim);
std::string refusal_text(const Claim& claim);

// What this copy said at its start of what it cannot do for later starts
// (a lock it could not take, a channel it could not listen on), for its
// window to show. Main thread, after `claim`.
const std::vector<std::string>& start_warnings();

// The process name of a copy whose window's loop has ended.
inline constexpr const char* kEndingName = "velnor-exiting";

}  // namespace velnor::platform::single_copy
