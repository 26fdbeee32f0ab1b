// The outcomes of changes whose page went away before they ended. The web
// engine drops an answer meant for a page that is gone (reloaded, its web
// process ended) without a word, while the change went on in the back end: its
// outcome is kept here, with the call that asked for it, until a page takes
// it, so that the page loaded again can tell what became of it.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.hpp"

namespace velnor {
struct ManagedState;
}
namespace velnor::platform {
class AppHandle;
}

namespace velnor::bridge {

class KeptOutcomes {
 public:
  // Every answer to the page passes here: `delivered` says whether it still
  // reaches the page that asked. The answer of a change (a command the table
  // marks `kept`) that does not is kept; the page that follows is told on the
  // channel it follows with, when it follows one.
  void settle(const std::string& command, const boost::json::object& args, const Answer& answer,
              bool delivered);

  // The kept outcomes, oldest first, as a JSON array of
  // {"id", "command", "args", "answer": {"ok", "value" | "error"}}; each stays
  // until forgotten. `channel` (of `app`) is told of every outcome kept from
  // now on.
  std::string list(std::optional<std::uint64_t> channel = std::nullopt,
                   platform::AppHandle* app = nullptr);
  // Removes the kept outcomes with these ids: they were told.
  void forget(const std::vector<std::string>& ids);

 private:
  struct Kept {
    std::string id;
    std::string command;
    boost::json::object args;
    Answer answer;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::uint64_t next_id_ = 1;
  std::optional<std::uint64_t> channel_;
  platform::AppHandle* app_ = nullptr;
};

struct PageCall;

// What settles the answer of `call` once it ends, given whether it still
// reaches its page: the call's keeping when it is a change, else nothing
// (and nothing of the call is copied).
std::function<void(const Answer&, bool delivered)> keeper(ManagedState& state,
                                                          const PageCall& call);

void register_kept_outcome_commands(Bodies& bodies);

}  // namespace velnor::bridge
