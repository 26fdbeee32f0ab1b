#include "bridge/kept_outcomes.hpp"

#include <algorithm>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "platform/app_handle.hpp"

namespace velnor::bridge {

namespace json = boost::json;

void KeptOutcomes::settle(const std::string& command, const json::object& args,
                          const Answer& answer, bool delivered) {
  if (delivered) return;
  const CommandSpec* spec = find_command(command);
  if (spec == nullptr || !spec->kept) return;
  std::optional<std::uint64_t> channel;
  platform::AppHandle* app = nullptr;
  {
    std::lock_guard lock(mutex_);
    kept_.push_back(Kept{std::to_string(next_id_++), command, args, answer});
    channel = channel_;
    app = app_;
  }
  // Only a note: the page takes the outcome itself, so that one told is
  // one the page has, and a note lost with its page loses nothing.
  if (channel && app != nullptr) app->push(*channel, "null");
}

std::string KeptOutcomes::list(std::optional<std::uint64_t> channel, platform::AppHandle* app) {
  std::lock_guard lock(mutex_);
  if (channel) {
    channel_ = channel;
    app_ = app;
  }
  std::string out = "[";
  for (const Kept& kept : kept_) {
    if (out.size() > 1) out += ',';
    out += "{\"id\":" + json::serialize(json::value(kept.id)) +
           ",\"command\":" + json::serialize(json::value(kept.command)) +
           ",\"args\":" + json::serialize(kept.args) + ",\"answer\":" + envelope(kept.answer) + "}";
  }
  out += ']';
  return out;
}

void KeptOutcomes::forget(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [&ids](const Kept& kept) {
    return std::find(ids.begin(), ids.end(), kept.id) != ids.end();
  });
}

std::function<void(const Answer&, bool)> keeper(ManagedState& state, const PageCall& call) {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr || !spec->kept) return {};
  return [&state, name = call.name, args = call.args](const Answer& answer, bool delivered) {
    if (state.kept_outcomes) state.kept_outcomes->settle(name, args, answer, delivered);
  };
}

void register_kept_outcome_commands(Bodies& bodies) {
  bodies["kept_outcomes"].sync = [](Invocation& call) {
    return ok_json(call.state().kept_outcomes->list(call.channel("channel"), &call.app()));
  };
  bodies["forget_kept_outcomes"].sync = [](Invocation& call) {
    call.state().kept_outcomes->forget(call.text_list("ids"));
    return ok_null();
  };
}

}  // namespace velnor::bridge
