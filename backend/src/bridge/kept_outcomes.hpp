// The outcomes of changes, kept until a page says it has them. The web
// engine drops an answer meant for a page that is gone (reloaded, its web
// process ended) without a word, and a page can die after an answer reached
// it but before it handled it: only the page knows what it received. So the
// answer of every change is kept here, with the call that asked for it,
// until a page confirms by its id that it has handled it; the page loaded
// again tells what is still kept.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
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
  // The keeping is bounded: past either bound the oldest outcome goes and
  // is counted, so that a page can say that outcomes were lost.
  static constexpr std::size_t kMaxOutcomes = 256;
  static constexpr std::size_t kMaxBytes = 64u * 1024u * 1024u;

  // Keeps the answer of a change (a command the table marks `kept`) asked
  // by the page load `page`; answers the id a page confirms it with. The
  // page that follows is told on its channel.
  std::string keep(const std::string& command, const boost::json::object& args,
                   const Answer& answer, std::string page, std::uint64_t flight = 0);

  // A change on its way, listed as in flight (command, page and target)
  // until `keep` is given its number or `end` is called: a page loaded again
  // cannot see the calls of the page before, and a close asks about them.
  std::uint64_t begin(const std::string& command, const boost::json::object& args,
                      std::string page);
  // The change ended without an answer to keep.
  void end(std::uint64_t flight);

  // {"outcomes": [{"id", "command", "page", "args", "answer": {"ok",
  // "value" | "error"}}, …oldest first], "dropped": n, "inFlight":
  // [{"command", "page", "target": {"id", "database", "collection"}}, …]}:
  // every outcome not yet confirmed, how many went unconfirmed past the
  // bound, and the changes still on their way. `channel` (of `app`) is told
  // of every change begun or kept from now on.
  std::string list(std::optional<std::uint64_t> channel = std::nullopt,
                   platform::AppHandle* app = nullptr);
  // A page has handled the outcomes with these ids, and told `dropped` of
  // those that went past the bound.
  void confirm(const std::vector<std::string>& ids, std::uint64_t dropped = 0);

  // How many outcomes no page has confirmed yet, dropped ones included.
  std::size_t unconfirmed();

 private:
  struct Kept {
    std::string id;
    std::string command;
    std::string page;
    std::string args;    // JSON text
    std::string answer;  // the envelope's JSON text
    std::size_t bytes() const {
      return id.size() + command.size() + page.size() + args.size() + answer.size();
    }
  };
  struct Flight {
    std::uint64_t number;
    std::string command;
    std::string page;
    std::string target;  // JSON text
  };
  void note();
  std::mutex mutex_;
  std::vector<Flight> flights_;
  std::uint64_t next_flight_ = 1;
  std::vector<Kept> kept_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t next_id_ = 1;
  std::optional<std::uint64_t> channel_;
  platform::AppHandle* app_ = nullptr;
};

struct PageCall;

// What answers `call` once it ends: `send` receives the envelope the page
// reads. The answer of a change sent by a page load that names itself is
// kept first and its envelope carries the kept id ("kept"), which the page
// confirms once it has handled it.
std::function<void(Answer)> answerer(ManagedState& state, const PageCall& call,
                                     std::function<void(std::string)> send);

void register_kept_outcome_commands(Bodies& bodies);

}  // namespace velnor::bridge
