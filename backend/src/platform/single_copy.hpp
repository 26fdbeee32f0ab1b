// One running copy per data directory. The first copy holds an exclusive
// lock on "instance.lock" in the data directory for as long as its process
// exists (the kernel releases it when the process is gone, however it ends)
// and listens on a local socket, whose place it writes into the lock file,
// over which a later start asks it to bring its window forward. A copy that
// is ending (closed, crashed, killed, its display lost: its lock may outlive
// its main thread by seconds), or the one an update installation replaces,
// is never handed a later start: that start waits until the lock is free.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
};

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
  // One pause of the wait for a copy that is ending (`holder`, 0 when not
  // known), of about kEndingPause; a plain sleep when not set. Lets the
  // caller show what the start waits for.
  std::function<void(pid_t holder)> pause_while_ending;
};

// How often a start looks at the lock again while a copy ends.
inline constexpr std::chrono::milliseconds kEndingPause{100};

// Takes the data directory for this process, or hands the start over to the
// copy that has it. Blocks while a copy that is ending holds it.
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

// What a start says while it waits for the copy that is ending.
std::string waiting_text(pid_t holder);

// The text of a claim that did not let this copy run, for standard error
// and the message on screen; empty for the others.
std::string refusal_text(const Claim& claim);

// The process name of a copy whose window's loop has ended.
inline constexpr const char* kEndingName = "velnor-exiting";

}  // namespace velnor::platform::single_copy
