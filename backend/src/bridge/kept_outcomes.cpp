#include "bridge/kept_outcomes.hpp"

#include <algorithm>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "platform/app_handle.hpp"

namespace velnor::bridge {

namespace json = boost::json;

namespace {

// Where a change works, as short texts: its connection, database and
// collection (a view change's name), never a document or a definition.
std::string target_of(const json::object& args) {
  const json::object* from = &args;
  if (const json::value* request = args.if_contains("request"); request && request->is_object())
    from = &request->get_object();
  json::object target;
  const auto take = [&target, from](std::string_view key, std::string_view as) {
    constexpr std::size_t kMaxName = 512;
    const json::value* value = from->if_contains(key);
    if (value != nullptr && value->is_string() && value->get_string().size() <= kMaxName)
      target[as] = value->get_string();
  };
  take("id", "id");
  take("database", "database");
  take("collection", "collection");
  take("name", from == &args ? "name" : "collection");
  return json::serialize(target);
}

}  // namespace

void KeptOutcomes::note() {
  std::optional<std::uint64_t> channel;
  platform::AppHandle* app = nullptr;
  {
    std::lock_guard lock(mutex_);
    channel = channel_;
    app = app_;
  }
  // Only a note: the page takes the list itself, so a note lost with its
  // page loses nothing.
  if (channel && app != nullptr) app->push(*channel, "null");
}

std::uint64_t KeptOutcomes::begin(const std::string& command, const json::object& args,
                                  std::string page) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = next_flight_++;
    flights_.push_back(Flight{number, command, std::move(page), target_of(args)});
  }
  note();
  return number;
}

void KeptOutcomes::end(std::uint64_t flight) {
  {
    std::lock_guard lock(mutex_);
    const auto gone =
        std::erase_if(flights_, [flight](const Flight& entry) { return entry.number == flight; });
    if (gone == 0) return;
  }
  note();
}

std::string KeptOutcomes::keep(const std::string& command, const json::object& args,
                               const Answer& answer, std::string page, std::uint64_t flight) {
  std::string id;
  {
    std::lock_guard lock(mutex_);
    // From on its way to kept in one step: a list never misses it between.
    std::erase_if(flights_, [flight](const Flight& entry) { return entry.number == flight; });
    id = std::to_string(next_id_++);
    Kept kept{id, command, std::move(page), json::serialize(args), envelope(answer)};
    bytes_ += kept.bytes();
    kept_.push_back(std::move(kept));
    // The oldest go first, and are counted; the newest always stays, so
    // that the page that sent it can still confirm it.
    while (kept_.size() > 1 && (kept_.size() > kMaxOutcomes || bytes_ > kMaxBytes)) {
      bytes_ -= kept_.front().bytes();
      kept_.erase(kept_.begin());
      ++dropped_;
    }
  }
  note();
  return id;
}

std::string KeptOutcomes::list(std::optional<std::uint64_t> channel, platform::AppHandle* app) {
  std::lock_guard lock(mutex_);
  if (channel) {
    channel_ = channel;
    app_ = app;
  }
  std::string out = "{\"outcomes\":[";
  bool first = true;
  for (const Kept& kept : kept_) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + json::serialize(json::value(kept.id)) +
           ",\"command\":" + json::serialize(json::value(kept.command)) +
           ",\"page\":" + json::serialize(json::value(kept.page)) + ",\"args\":" + kept.args +
           ",\"answer\":" + kept.answer + "}";
  }
  out += "],\"dropped\":" + std::to_string(dropped_) + ",\"inFlight\":[";
  first = true;
  for (const Flight& flight : flights_) {
    if (!first) out += ',';
    first = false;
    out += "{\"command\":" + json::serialize(json::value(flight.command)) +
           ",\"page\":" + json::serialize(json::value(flight.page)) +
           ",\"target\":" + flight.target + "}";
  }
  out += "]}";
  return out;
}

void KeptOutcomes::confirm(const std::vector<std::string>& ids, std::uint64_t dropped) {
  std::lock_guard lock(mutex_);
  std::erase_if(kept_, [this, &ids](const Kept& kept) {
    if (std::find(ids.begin(), ids.end(), kept.id) == ids.end()) return false;
    bytes_ -= kept.bytes();
    return true;
  });
  dropped_ -= std::min(dropped, dropped_);
}

std::size_t KeptOutcomes::unconfirmed() {
  std::lock_guard lock(mutex_);
  return kept_.size() + static_cast<std::size_t>(dropped_);
}

namespace {

// The envelope with the kept id after the value: {"ok":…,"value"|"error":…,"kept":"id"}.
std::string kept_envelope(Answer&& answer, const std::string& id) {
  std::string out = envelope(std::move(answer));
  out.pop_back();
  out += ",\"kept\":" + json::serialize(json::value(id)) + "}";
  return out;
}

}  // namespace

std::function<void(Answer)> answerer(ManagedState& state, const PageCall& call,
                                     std::function<void(std::string)> send) {
  const CommandSpec* spec = find_command(call.name);
  // A caller that names no page load is not one of the program's pages (the
  // page names every call): no page will tell it again, and it has its answer.
  if (spec == nullptr || !spec->kept || !state.kept_outcomes || call.page.empty()) {
    return [send = std::move(send)](Answer answer) { send(envelope(std::move(answer))); };
  }
  // In flight until it is answered; a call dropped unanswered ends it all
  // the same.
  struct InFlight {
    std::shared_ptr<KeptOutcomes> kept;
    std::uint64_t number;
    ~InFlight() { kept->end(number); }
  };
  std::shared_ptr<InFlight> flight(new InFlight{
      state.kept_outcomes, state.kept_outcomes->begin(call.name, call.args, call.page)});
  // Kept whatever becomes of the send: whether the page has it only the
  // page can say.
  return [flight, name = call.name, args = call.args, page = call.page,
          send = std::move(send)](Answer answer) {
    const std::string id = flight->kept->keep(name, args, answer, page, flight->number);
    send(kept_envelope(std::move(answer), id));
  };
}

void register_kept_outcome_commands(Bodies& bodies) {
  bodies["kept_outcomes"].sync = [](Invocation& call) {
    return ok_json(call.state().kept_outcomes->list(call.channel("channel"), &call.app()));
  };
  bodies["forget_kept_outcomes"].sync = [](Invocation& call) {
    call.state().kept_outcomes->confirm(call.text_list("ids"), call.opt_u64("dropped").value_or(0));
    return ok_null();
  };
}

}  // namespace velnor::bridge
