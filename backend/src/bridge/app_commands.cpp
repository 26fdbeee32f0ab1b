// The application shell's own commands: what the program is, and the help
// links handed to the desktop's browser.
#include <boost/json.hpp>

#include "bridge/dispatcher.hpp"
#include "platform/app_handle.hpp"
#include "platform/single_copy.hpp"

namespace velnor::bridge {

namespace {

constexpr const char* kCommunityUrl = "https://github.com/velnor-app/velnor/discussions";
constexpr const char* kDocumentationUrl = "https://velnor.app/docs/";
constexpr const char* kDownloadsUrl = "https://velnor.app/download/";

}  // namespace

void register_app_commands(Bodies& bodies) {
  // With what this copy could not do for later starts, which a copy started
  // from a launcher can tell only in its window.
  bodies["application_info"].sync = [](Invocation&) {
    boost::json::array warnings;
    for (const std::string& warning : platform::single_copy::start_warnings())
      warnings.emplace_back(warning);
    const boost::json::object info{{"name", "Velnor"},
                                   {"platform", "linux"},
                                   {"version", VELNOR_VERSION},
                                   {"startWarnings", std::move(warnings)}};
    return ok_json(boost::json::serialize(info));
  };
  bodies["open_community"].sync = [](Invocation& call) {
    return from_status(call.app().open_uri(kCommunityUrl));
  };
  bodies["open_documentation"].sync = [](Invocation& call) {
    return from_status(call.app().open_uri(kDocumentationUrl));
  };
  bodies["open_downloads"].sync = [](Invocation& call) {
    if (!call.app().open_uri(kDownloadsUrl)) return error_text("Could not open the download page.");
    return ok_null();
  };
}

}  // namespace velnor::bridge
