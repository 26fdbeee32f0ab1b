// The index rebuild: an edited index that cannot be changed in place is
// replaced. A new name builds the new index before the old one goes, so the
// collection is never without either; the same name has to drop first, and
// then puts the old definition back when the server refuses the new one.
// Every answer says exactly how far the rebuild got.
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "db/indexes.hpp"
#include "db/lifecycle.hpp"
#include "db/write_policy.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;

namespace indexes {

namespace {

constexpr std::int32_t kIndexNotFound = 27;
constexpr std::int32_t kIndexOptionsConflict = 85;
constexpr std::int32_t kIndexKeySpecsConflict = 86;
constexpr std::string_view kClustered = "A clustered index cannot be changed.";

using State = WriteOutcome::State;

WriteOutcome outcome(State state, std::string message) {
  return with_text(state, std::move(message));
}

void write_value(const bson_iter_t& it, std::string& out);

void write_members(const bson_iter_t& parent, bool named, std::string& out) {
  bson_iter_t member;
  if (!bson_iter_recurse(&parent, &member)) return;
  const char* open = named ? "{" : "[";
  const char* close = named ? " }" : " ]";
  bool first = true;
  while (bson_iter_next(&member)) {
    out += first ? std::string(open) + " " : std::string(", ");
    first = false;
    if (named) {
      out += json::serialize(
          json::string(std::string_view(bson_iter_key(&member), bson_iter_key_len(&member))));
      out += ": ";
    }
    write_value(member, out);
  }
  out += first ? (named ? "{}" : "[]") : close;
}

void write_value(const bson_iter_t& it, std::string& out) {
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) return write_members(it, true, out);
  if (BSON_ITER_HOLDS_ARRAY(&it)) return write_members(it, false, out);
  // Any other value as libbson writes it in relaxed Extended JSON: the one
  // member of { "v" : <value> }, without its frame.
  bson_t single = BSON_INITIALIZER;
  bson_append_iter(&single, "v", 1, &it);
  std::size_t length = 0;
  char* text = bson_as_relaxed_extended_json(&single, &length);
  bson_destroy(&single);
  if (text == nullptr) return;
  constexpr std::string_view kOpen = "{ \"v\" : ";
  constexpr std::string_view kClose = " }";
  std::string_view whole(text, length);
  if (whole.starts_with(kOpen) && whole.ends_with(kClose)) {
    whole = whole.substr(kOpen.size(), whole.size() - kOpen.size() - kClose.size());
  }
  out += whole;
  bson_free(text);
}

bool clustered(const bson_t& definition) {
  bson_iter_t it;
  return bson_iter_init_find(&it, &definition, "clustered") && BSON_ITER_HOLDS_BOOL(&it) &&
         bson_iter_bool(&it);
}

}  // namespace

std::string gone(std::string_view name) {
  return "Index " + std::string(name) + " no longer exists. Refresh the list.";
}

std::string definition_text(const bson_t& definition) {
  std::string out;
  bson_t wrapper = BSON_INITIALIZER;
  BSON_APPEND_DOCUMENT(&wrapper, "d", &definition);
  bson_iter_t it;
  if (bson_iter_init_find(&it, &wrapper, "d")) write_members(it, true, out);
  bson_destroy(&wrapper);
  return out;
}

asio::awaitable<Result<WriteOutcome>> rebuild(Database database, std::string collection,
                                              std::string old_name, driver::Document old_definition,
                                              driver::Document spec, WritePermit permit,
                                              std::shared_ptr<Note> note,
                                              std::function<void()> pause) {
  const std::string& old = old_name;
  const std::string fresh = name_of(spec.get());
  // The permit may have ended since the last change; nothing more is sent
  // once it has.
  const auto recheck = [&]() -> Status {
    if (pause) pause();
    return permit.check();
  };
  if (auto permitted = recheck(); !permitted) {
    co_return WriteOutcome::blocked(permitted.error());
  }

  // The server's refusal of a new index that clashes with the old one: the
  // create reached the server, so from here on the rebuild is never told as
  // not sent.
  std::optional<WriteOutcome> clash;
  // That refusal, and why the old index was then kept.
  const auto refused_create = [&](const std::string& why) {
    WriteOutcome refused = std::move(*clash);
    if (!refused.message.empty() && refused.message.back() != '.') refused.message += '.';
    refused.message += " Index " + old + " was not dropped: " + why;
    return refused;
  };
  if (fresh != old) {
    auto built = create(database, collection, spec);
    Step step = co_await std::move(built);
    if (std::holds_alternative<Unknown>(step)) {
      co_return outcome(State::Unknown,
                        "Index " + fresh +
                            " is still building on the server, or its outcome is unknown; " + old +
                            " was not dropped. Refresh the list to check.");
    }
    if (auto* rejected = std::get_if<Rejected>(&step)) {
      // The same keys or options under another name: only dropping the old
      // index first makes room for the new one.
      if (rejected->code != kIndexOptionsConflict && rejected->code != kIndexKeySpecsConflict) {
        co_return std::move(rejected->outcome);
      }
      clash = std::move(rejected->outcome);
    } else {
      if (auto permitted = recheck(); !permitted) {
        co_return outcome(State::Partial, "Built index " + fresh + "; " + old +
                                              " was not dropped. " +
                                              write_policy::reason(permitted.error()));
      }
      auto dropped = drop(database, collection, old);
      Step drop_step = co_await std::move(dropped);
      if (std::holds_alternative<Reply>(drop_step)) {
        co_return outcome(State::Applied, "Built index " + fresh + ", then dropped " + old + ".");
      }
      if (std::holds_alternative<Unknown>(drop_step)) {
        co_return outcome(State::Unknown, "Built index " + fresh + ", but whether " + old +
                                              " was dropped is unknown. Refresh the list "
                                              "to check.");
      }
      co_return outcome(State::Partial,
                        "Built index " + fresh + ", but " + old +
                            " could not be dropped: " + std::get<Rejected>(drop_step).message +
                            " Drop it yourself when ready.");
    }
  }

  // Drop first. From the drop on, the old definition is the only record of
  // the index: every answer that may have lost it carries it.
  const std::string tail =
      "The original definition was " + definition_text(old_definition.get()) + ".";
  if (auto permitted = recheck(); !permitted) {
    if (!clash) co_return WriteOutcome::blocked(permitted.error());
    // What the server said of the create stands; nothing else was sent.
    co_return refused_create(write_policy::reason(permitted.error()));
  }
  if (note) note->set(tail);
  auto dropped = drop(database, collection, old);
  Step drop_step = co_await std::move(dropped);
  if (std::holds_alternative<Unknown>(drop_step)) {
    co_return outcome(State::Unknown,
                      "Whether index " + old +
                          " was dropped is unknown, so the new definition was not built. Refresh "
                          "the list to check. " +
                          tail);
  }
  if (auto* rejected = std::get_if<Rejected>(&drop_step)) {
    if (clash && rejected->outcome.is(State::NotSent)) {
      co_return refused_create(rejected->outcome.message);
    }
    if (rejected->code == kIndexNotFound) {
      WriteOutcome missing = std::move(rejected->outcome);
      missing.state = State::Conflict;
      missing.message = gone(old);
      co_return missing;
    }
    co_return std::move(rejected->outcome);
  }
  if (auto permitted = recheck(); !permitted) {
    co_return outcome(State::Partial, "Dropped index " + old + "; replacement was not built. " +
                                          write_policy::reason(permitted.error()) + " " + tail);
  }
  auto built = create(database, collection, spec);
  Step build_step = co_await std::move(built);
  if (std::holds_alternative<Reply>(build_step)) {
    co_return outcome(State::Applied, "Rebuilt index " + fresh + ".");
  }
  if (std::holds_alternative<Unknown>(build_step)) {
    co_return outcome(State::Unknown,
                      "Dropped index " + old +
                          "; the new definition is still building on the server, or its outcome "
                          "is unknown. Refresh the list to check. " +
                          tail);
  }
  const std::string reason = std::get<Rejected>(build_step).message;
  WriteOutcome refused = std::get<Rejected>(build_step).outcome;
  if (auto permitted = recheck(); !permitted) {
    co_return outcome(State::Partial, "Dropped index " + old +
                                          "; replacement failed and restoration was "
                                          "blocked. " +
                                          write_policy::reason(permitted.error()) + " " + tail);
  }
  // The index version is the server's to choose for a fresh build, and not
  // every server takes it as an option.
  driver::Document restore;
  bson_copy_to_excluding_noinit(&old_definition.get(), restore.mut(), "v", nullptr);
  auto restored = create(database, collection, std::move(restore));
  Step restore_step = co_await std::move(restored);
  if (std::holds_alternative<Reply>(restore_step)) {
    // The collection is as it was: the server's refusal of the new
    // definition, and the word that the old one is back.
    if (!refused.message.empty() && refused.message.back() != '.') refused.message += '.';
    refused.message += " The original index " + old + " was restored.";
    co_return refused;
  }
  if (std::holds_alternative<Unknown>(restore_step)) {
    co_return outcome(State::Unknown,
                      "MongoDB rejected the new definition (" + reason +
                          "), and the original index " + old +
                          " is still being restored or its outcome is unknown. Refresh the list "
                          "to check. " +
                          tail);
  }
  co_return outcome(State::Partial,
                    "MongoDB rejected the new definition (" + reason +
                        "), and restoring the original index " + old + " also failed (" +
                        std::get<Rejected>(restore_step).message + "). The index is gone. " + tail);
}

}  // namespace indexes

asio::awaitable<Result<WriteOutcome>> ConnectionLifecycle::rebuild_index(
    std::string id, std::string database, std::string collection, std::string name,
    IndexDefinition definition) const {
  auto permit = indexes::permit_change(policy_, id, database, collection);
  if (!permit) co_return permit.take_error();
  if (auto valid = indexes::validate_name(name); !valid) {
    co_return indexes::with_text(WriteOutcome::State::NotSent, valid.error());
  }
  auto spec = indexes::index_spec(definition);
  if (!spec) co_return indexes::with_text(WriteOutcome::State::NotSent, spec.error());
  auto note = std::make_shared<indexes::Note>();
  auto step = [permit = std::move(*permit), collection, name, spec = std::move(*spec), note,
               pause =
                   write_pause()](indexes::Database db) -> asio::awaitable<Result<WriteOutcome>> {
    auto failure = std::make_shared<std::optional<driver::Error>>();
    auto read = indexes::listed(db, collection, failure);
    auto listed = co_await std::move(read);
    if (!listed) {
      // The server refused the listing outright: the rebuild was never sent,
      // and the server's words say why.
      if (*failure) {
        if (WriteOutcome refused = write_outcome::read(**failure);
            refused.is(WriteOutcome::State::Rejected)) {
          co_return refused;
        }
      }
      co_return indexes::with_text(WriteOutcome::State::NotSent, listed.error());
    }
    // An index still being built cannot be replaced yet: for the user it is
    // not there.
    const auto entry = std::find_if(listed->begin(), listed->end(), [&](const indexes::Listed& l) {
      bson_iter_t it;
      if (l.building || !bson_iter_init_find(&it, &l.definition.get(), "name") ||
          !BSON_ITER_HOLDS_UTF8(&it)) {
        return false;
      }
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&it, &length);
      return std::string_view(text, length) == name;
    });
    if (entry == listed->end())
      co_return indexes::with_text(WriteOutcome::State::Conflict, indexes::gone(name));
    driver::Document old_definition;
    bson_copy_to_excluding_noinit(&entry->definition.get(), old_definition.mut(), "ns", nullptr);
    if (indexes::clustered(old_definition.get())) {
      co_return indexes::with_text(WriteOutcome::State::NotSent, std::string(indexes::kClustered));
    }
    auto rebuilt = indexes::rebuild(std::move(db), collection, name, std::move(old_definition),
                                    spec, permit, note, pause);
    co_return co_await std::move(rebuilt);
  };
  auto changed = change_indexes(std::move(id), std::move(database), std::move(step), note);
  co_return co_await std::move(changed);
}

}  // namespace velnor
