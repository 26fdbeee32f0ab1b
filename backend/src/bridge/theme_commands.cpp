// The user's theme folder: listing its files for the page and showing it in
// the desktop's file manager.
#include <glib.h>

#include <boost/asio/awaitable.hpp>

#include "bridge/dispatcher.hpp"
#include "platform/app_handle.hpp"
#include "runtime.hpp"
#include "themes.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

constexpr const char* kNoConfigFolder = "Could not locate the config folder.";
constexpr const char* kCreateFailed = "Could not create the themes folder.";
constexpr const char* kLoadFailed = "Could not load themes.";
constexpr const char* kOpenFailed = "Could not open the themes folder.";

// Only builds the path and creates nothing. It is empty when the app has no config directory,
// which both commands answer with kNoConfigFolder.
std::optional<std::filesystem::path> themes_folder(const platform::AppHandle& app) {
  auto config = app.config_directory();
  if (!config) return std::nullopt;
  return *config / "themes";
}

}  // namespace

void register_theme_commands(Bodies& bodies) {
  bodies["list_themes"].async = [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    auto folder = themes_folder(call->app());
    if (!folder) co_return error_text(kNoConfigFolder);
    // The job owns a copy of the path and reads the files on the blocking pool, so disk access
    // does not hold up the thread that runs the coroutine.
    auto job = [folder = *folder] { return themes::read_themes(folder); };
    auto read = co_await runtime::try_on(runtime::blocking_pool(), std::move(job));
    // Two layers can fail: the outer one when the job gave no result, answered with a fixed text,
    // and the inner one with read_themes's own error. Only past both checks is `**read` valid.
    if (!read) co_return error_text(kLoadFailed);
    if (!*read) co_return error_text(read->error());
    co_return ok_json(themes::to_json(**read));
  };
  bodies["open_themes_folder"].sync = [](Invocation& call) {
    auto folder = themes_folder(call.app());
    if (!folder) return error_text(kNoConfigFolder);
    std::error_code ec;
    // A folder that already exists is not an error, and the error_code overload reports a failure
    // through `ec` instead of throwing.
    std::filesystem::create_directories(*folder, ec);
    if (ec) return error_text(kCreateFailed);
    gchar* uri = g_filename_to_uri(folder->c_str(), nullptr, nullptr);
    if (uri == nullptr) return error_text(kOpenFailed);
    Status opened = call.app().open_uri(uri);
    // GLib allocated the string, so it is freed after the call that uses it and before either
    // return.
    g_free(uri);
    if (!opened) return error_text(kOpenFailed);
    return ok_null();
  };
}

}  // namespace velnor::bridge
