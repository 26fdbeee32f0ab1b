// The saved-connection commands: create, edit, recolour and remove saved
// connections; list them, read or copy one's connection string, offer the
// clipboard's connection string; validate, test and match connection strings
// that are not saved yet.
#include "bridge/connection_commands.hpp"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <initializer_list>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/connections.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "ids.hpp"
#include "platform/app_handle.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Call = std::shared_ptr<Invocation>;

constexpr const char* kClipboardWriteFailed =
    "Could not write the connection string to the clipboard.";
constexpr const char* kClipboardReadFailed = "Could not read text from the clipboard.";
constexpr const char* kDraftUnparsable = "Invalid MongoDB connection string or DNS lookup failed.";
constexpr const char* kDraftSettings = "Invalid MongoDB connection settings.";
// Told for a ping that failed for a reason other than a refused login, and also when the test job
// itself failed.
constexpr const char* kDraftUnreachable =
    "Could not connect to MongoDB. Check the server, credentials and TLS settings.";
// The number in this text repeats kDraftTestLimit, so the two have to be changed together.
constexpr const char* kDraftTimedOut = "Testing the connection timed out after 10 seconds.";

constexpr std::size_t kMinClipboardBytes = 10;
constexpr std::chrono::seconds kUpdateValidationLimit{10};
constexpr std::chrono::seconds kDraftTestLimit{10};

// ------------------------------------------------------------ argument records

struct ConnectionUpdateDraft {
  std::string name;
  // Empty when the member is missing or null; update_connection then validates nothing and passes
  // on no credential change.
  std::optional<std::string> uri;
};

struct ConnectionAppearance {
  // Empty for `{}` as well as for a null color. Only leaving out the whole `appearance` argument
  // makes update_connection keep the color.
  std::optional<std::string> color;
};

Status read_text(const json::value& value, std::string& out) {
  if (!value.is_string()) return fail(type_mismatch(value, "a string"));
  out = std::string(value.get_string());
  return {};
}

// Reads into a local first, so `out` keeps its former value when the type is wrong.
Status read_optional_text(const json::value& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  std::string text;
  if (Status read = read_text(value, text); !read) return read;
  out = std::move(text);
  return {};
}

// Reads the members of a record object in the order they are written; a
// member it does not know is refused when `known` is given, ignored otherwise.
template <typename Member>
Status read_members(const json::value& value, std::string_view type_name,
                    std::initializer_list<std::string_view> known, bool refuse_unknown,
                    Member member) {
  // `member` returns true for a key it has taken, false for one it does not know, and an error to
  // stop the reading. Whether a required member was absent is left to the caller, which tracks
  // that with its own flags.
  if (!value.is_object()) return fail(type_mismatch(value, type_name));
  for (const auto& entry : value.get_object()) {
    auto read = member(entry.key(), entry.value());
    if (!read) return std::move(read).take_error();
    // With an extra member `note`, an update draft is refused here, while the draft of a new
    // connection passes and the member is ignored.
    if (!*read && refuse_unknown) return fail(unknown_field(entry.key(), known));
  }
  return {};
}

Result<ConnectionDraft> read_draft(const json::value& value) {
  ConnectionDraft draft;
  // The flags record that a member was there, not that it has content: an empty name passes this
  // reader and is left to the later steps.
  bool has_name = false;
  bool has_uri = false;
  auto member = [&](std::string_view key, const json::value& v) -> Result<bool> {
    if (key == "name") {
      has_name = true;
      if (Status read = read_text(v, draft.name); !read) return std::move(read).take_error();
      return true;
    }
    if (key == "uri") {
      has_uri = true;
      if (Status read = read_text(v, draft.uri); !read) return std::move(read).take_error();
      return true;
    }
    return false;
  };
  if (Status read = read_members(value, "struct ConnectionDraft", {"name", "uri"}, false, member);
      !read) {
    return std::move(read).take_error();
  }
  // Tested after the members have been read, so a wrong type is reported before a missing field:
  // `{"uri": 5}` gives the type mismatch and not the missing `name`.
  if (!has_name) return fail(missing_field("name"));
  if (!has_uri) return fail(missing_field("uri"));
  return draft;
}

// Differs from read_draft in two ways: unknown members are refused, and `uri` may be missing or
// null.
Result<ConnectionUpdateDraft> read_update_draft(const json::value& value) {
  ConnectionUpdateDraft draft;
  bool has_name = false;
  auto member = [&](std::string_view key, const json::value& v) -> Result<bool> {
    if (key == "name") {
      has_name = true;
      if (Status read = read_text(v, draft.name); !read) return std::move(read).take_error();
      return true;
    }
    if (key == "uri") {
      if (Status read = read_optional_text(v, draft.uri); !read) {
        return std::move(read).take_error();
      }
      return true;
    }
    return false;
  };
  if (Status read =
          read_members(value, "struct ConnectionUpdateDraft", {"name", "uri"}, true, member);
      !read) {
    return std::move(read).take_error();
  }
  if (!has_name) return fail(missing_field("name"));
  return draft;
}

// Requires no member, so `{}` is accepted; a key other than `color` is refused.
Result<ConnectionAppearance> read_appearance(const json::value& value) {
  ConnectionAppearance appearance;
  auto member = [&](std::string_view key, const json::value& v) -> Result<bool> {
    if (key != "color") return false;
    if (Status read = read_optional_text(v, appearance.color); !read) {
      return std::move(read).take_error();
    }
    return true;
  };
  if (Status read = read_members(value, "struct ConnectionAppearance", {"color"}, true, member);
      !read) {
    return std::move(read).take_error();
  }
  return appearance;
}

// ------------------------------------------------------------ shared steps

std::shared_ptr<ConnectionLifecycle> registry(const Call& call) { return call->state().registry; }

std::string summary_json(const ConnectionSummary& summary) {
  return json::serialize(connections::to_json(summary));
}

Answer summary_answer(const Result<ConnectionSummary>& summary) {
  if (!summary) return error_text(summary.error());
  return ok_json(summary_json(*summary));
}

// The blocking full parse (with DNS), on the blocking pool; nothing when the
// job itself failed.
asio::awaitable<std::optional<Result<ConnectionUriInfo>>> validate_on_pool(std::string uri) {
  // The job owns its copy of the string, as it can still be running when update_connection has
  // stopped waiting for it. The result has two layers: the optional is empty when the job failed,
  // and the Result inside holds an error when the string was refused.
  auto job = [uri = std::move(uri)] { return connections::validate_connection_uri(uri); };
  co_return co_await runtime::try_on(runtime::blocking_pool(), std::move(job));
}

// Whether `text` is offered as a connection string found on the clipboard.
bool looks_like_connection_string(std::string_view text) {
  // A string over the bounds is not offered: saving it would be refused.
  if (text.size() < kMinClipboardBytes || !connections::check_uri_bounds(text)) return false;
  // rfind with position 0 tests only the start of the text, so a connection string in the middle
  // of other words does not count. The comparison is case-sensitive.
  return text.rfind("mongodb://", 0) == 0 || text.rfind("mongodb+srv://", 0) == 0;
}

// Builds a client from the string exactly as parsed and pings "admin".
// Blocking; the client is destroyed here, on the job's own thread.
Status test_draft(const std::string& uri) {
  driver::init();
  // The detail of the parse error is dropped here; the page gets the one general text for this and
  // for a failure of the driver's own parse below.
  if (!connections::validate_connection_uri(uri)) return fail(kDraftUnparsable);
  bson_error_t error;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (parsed == nullptr) return fail(kDraftUnparsable);
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(parsed, &error);
  // The client keeps its own copy of the URI, so the parsed one can be freed at once; doing so
  // before the null test covers the failing path as well.
  mongoc_uri_destroy(parsed);
  // A URI that parsed can still fail to give a client, which is why this case has its own text.
  if (client == nullptr) return fail(kDraftSettings);
  bson_t ping = BSON_INITIALIZER;
  BSON_APPEND_INT32(&ping, "ping", 1);
  bson_t reply;
  const bool answered =
      mongoc_client_command_simple(client, "admin", &ping, nullptr, &reply, &error);
  // A login the server turned down is told as Connect tells it.
  const bool refused = !answered && driver::Error::from(error, &reply).authentication();
  // libmongoc initialises `reply` even when the command fails, so it is destroyed on both paths.
  // `refused` has to be worked out before this, because it reads the reply.
  bson_destroy(&reply);
  bson_destroy(&ping);
  mongoc_client_destroy(client);
  // Comes before the test of `answered`, which is false for a refused login too and would report
  // the server as unreachable.
  if (refused) return fail(lifecycle::kLoginRefused);
  if (!answered) return fail(kDraftUnreachable);
  return {};
}

}  // namespace

// The command table binds these readers to its arguments without seeing the record types, which
// stay private here. The bodies below get the values back with record<T> and opt_record<T>, where
// T must be the type the reader returned.
RecordReader connection_draft_reader() { return record_reader(&read_draft); }
RecordReader connection_update_draft_reader() { return record_reader(&read_update_draft); }
RecordReader connection_appearance_reader() { return record_reader(&read_appearance); }

// Each body is a coroutine that takes the call as a shared pointer by value. The coroutine frame
// keeps that copy, so references and pointers into the arguments stay valid across each co_await.
void register_connection_commands(Bodies& bodies) {
  // ---------------------------------------------------------- editing

  bodies["create_connection"].async = [](Call call) -> asio::awaitable<Answer> {
    auto lifecycle = registry(call);
    ConnectionDraft draft = call->record<ConnectionDraft>("draft");
    const auto* appearance = call->opt_record<ConnectionAppearance>("appearance");
    const bool protect = call->opt_boolean("protect").value_or(false);

    // Done before the parse, so that a refused color costs no DNS lookup. A missing `appearance`
    // is treated like one without a color.
    auto color = connections::normalize_connection_color(appearance != nullptr ? appearance->color
                                                                               : std::nullopt);
    if (!color) co_return error_text(color.error());
    auto info = co_await validate_on_pool(draft.uri);
    // An empty optional means that the job failed and left no error of its own, so the general
    // invalid-URI text stands in for it.
    if (!info)
      co_return error_text(std::string(connections::error_text(ConnectionError::kInvalidUri)));
    if (!*info) co_return error_text(info->error());

    // validate_on_pool was given a copy of the string, so the draft is still whole and can be
    // moved here.
    auto saved = co_await lifecycle->insert_protected_with_color(
        std::move(draft), std::move(**info), std::move(*color), protect);
    co_return summary_answer(saved);
  };

  bodies["update_connection"].async = [](Call call) -> asio::awaitable<Answer> {
    auto lifecycle = registry(call);
    const std::string id = call->text("id");
    ConnectionUpdateDraft draft = call->record<ConnectionUpdateDraft>("draft");
    const auto* appearance = call->opt_record<ConnectionAppearance>("appearance");

    // Three outcomes: without `appearance` the color is kept, with one that normalises to a value
    // it is set, and with one that normalises to nothing it is cleared.
    ColorChange color_change = ColorChange::keep();
    if (appearance != nullptr) {
      auto color = connections::normalize_connection_color(appearance->color);
      if (!color) co_return error_text(color.error());
      color_change = *color ? ColorChange::set(std::move(**color)) : ColorChange::clear();
    }
    // A blank name is refused before the connection string is parsed, which can take up to 10
    // seconds.
    if (connections::trim_name(draft.name).empty()) {
      co_return error_text(std::string(connections::error_text(ConnectionError::kMissingName)));
    }
    std::optional<CredentialChange> credential;
    if (draft.uri) {
      const std::string invalid(connections::error_text(ConnectionError::kInvalidUri));
      auto validated =
          co_await runtime::race_deadline(validate_on_pool(*draft.uri), kUpdateValidationLimit);
      // `validated` has three layers: it is empty when the limit passed, `*validated` is empty
      // when the job failed, and `**validated` is the Result of the parse. The first two share the
      // general text; a refused string is told with its own error on the next line.
      if (!validated || !*validated) co_return error_text(invalid);
      if (!**validated) co_return error_text((**validated).error());
      credential = CredentialChange{*draft.uri, std::move(***validated)};
    }

    auto updated = co_await lifecycle->update_with_color(
        id, std::move(draft.name), std::move(credential), std::move(color_change));
    co_return summary_answer(updated);
  };

  bodies["remove_connection"].async = [](Call call) -> asio::awaitable<Answer> {
    auto removed = co_await registry(call)->remove(call->text("id"));
    if (!removed) co_return error_text(removed.error());
    // False is a successful answer and differs from the error above.
    co_return ok_json(*removed ? "true" : "false");
  };

  bodies["set_connection_color"].async = [](Call call) -> asio::awaitable<Answer> {
    // A missing or null `color` arrives as nullopt and is passed on as such.
    auto recoloured =
        co_await registry(call)->set_connection_color(call->text("id"), call->opt_text("color"));
    co_return summary_answer(recoloured);
  };

  // ---------------------------------------------------------- reading

  bodies["list_connections"].async = [](Call call) -> asio::awaitable<Answer> {
    auto listed = co_await registry(call)->list();
    if (!listed) co_return error_text(listed.error());
    json::array out;
    for (const auto& summary : *listed) out.push_back(connections::to_json(summary));
    co_return ok_json(json::serialize(out));
  };

  bodies["get_connection_uri"].async = [](Call call) -> asio::awaitable<Answer> {
    auto uri = co_await registry(call)->connection_uri(call->text("id"));
    if (!uri) co_return error_text(uri.error());
    // ok_json expects finished JSON, so the string is wrapped in a json::value and serialized,
    // which adds the quotes and escapes.
    co_return ok_json(json::serialize(json::value(*uri)));
  };

  bodies["copy_connection_uri"].async = [](Call call) -> asio::awaitable<Answer> {
    auto uri = co_await registry(call)->connection_uri(call->text("id"));
    if (!uri) co_return error_text(uri.error());
    // The clipboard is reached on the main thread; the job waits for it.
    auto write = [app = &call->app(), uri = std::move(*uri)] {
      return app->write_clipboard_text(uri);
    };
    auto written = co_await runtime::try_on(runtime::blocking_pool(), std::move(write));
    // The job may have failed or the clipboard may have refused the text; both are told with the
    // same fixed words.
    if (!written || !*written) co_return error_text(kClipboardWriteFailed);
    co_return ok_null();
  };

  // A name is shown cut to its bound; this copies it whole.
  bodies["copy_connection_name"].async = [](Call call) -> asio::awaitable<Answer> {
    auto listed = co_await registry(call)->list();
    if (!listed) co_return error_text(listed.error());
    const std::string id = call->text("id");
    auto found = std::find_if(listed->begin(), listed->end(),
                              [&](const ConnectionSummary& summary) { return summary.id == id; });
    if (found == listed->end())
      co_return error_text(std::string(connections::error_text(ConnectionError::kNotFound)));
    // The name can be moved out of the list because the list is not used again.
    auto write = [app = &call->app(), name = std::move(found->name)] {
      return app->write_clipboard_text(name);
    };
    auto written = co_await runtime::try_on(runtime::blocking_pool(), std::move(write));
    if (!written || !*written) co_return error_text(kClipboardWriteFailed);
    co_return ok_null();
  };

  bodies["read_connection_clipboard"].async = [](Call call) -> asio::awaitable<Answer> {
    auto read = [app = &call->app()] { return app->read_clipboard_text(); };
    auto text = co_await runtime::try_on(runtime::blocking_pool(), std::move(read));
    if (!text || !*text) co_return error_text(kClipboardReadFailed);
    // `trimmed` is only a view, so `text` must stay alive and unchanged until the answer has been
    // serialized.
    const std::string_view trimmed = connections::trim_name(**text);
    // Other clipboard content is no error: the page gets null, and the content is not passed on.
    if (!looks_like_connection_string(trimmed)) co_return ok_null();
    co_return ok_json(json::serialize(json::value(json::string_view(trimmed))));
  };

  // ---------------------------------------------------------- unsaved strings

  bodies["validate_connection_uri"].async = [](Call call) -> asio::awaitable<Answer> {
    auto info = co_await validate_on_pool(call->text("uri"));
    if (!info)
      co_return error_text(std::string(connections::error_text(ConnectionError::kInvalidUri)));
    if (!*info) co_return error_text(info->error());
    co_return ok_json(json::serialize(connections::to_json(**info)));
  };

  bodies["test_connection_draft"].async = [](Call call) -> asio::awaitable<Answer> {
    const std::string& uri = call->text("uri");
    if (Status bounded = connections::check_uri_bounds(uri); !bounded)
      co_return error_text(bounded.error());
    // The job owns the client: when the limit passes first it finishes (and
    // drops the client) on its own thread.
    auto job = [uri] { return test_draft(uri); };
    auto testing = runtime::try_on(runtime::driver_pool(), std::move(job));
    auto tested = co_await runtime::race_deadline(std::move(testing), kDraftTestLimit);
    // The outer optional is empty when the limit passed, the inner one when the job failed; what
    // remains is the Status of test_draft.
    if (!tested) co_return error_text(kDraftTimedOut);
    if (!*tested) co_return error_text(kDraftUnreachable);
    co_return from_status(**tested);
  };

  bodies["match_connection_uri"].async = [](Call call) -> asio::awaitable<Answer> {
    auto found = co_await registry(call)->matching_connection_uri(call->text("uri"));
    if (!found) co_return error_text(found.error());
    // No match is a successful answer, given as null, apart from a failed search.
    if (!*found) co_return ok_null();
    co_return ok_json(json::serialize(json::value(**found)));
  };
}

}  // namespace velnor::bridge
