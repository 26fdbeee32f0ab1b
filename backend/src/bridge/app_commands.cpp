// The application shell's own commands: what the program is, and the help
// links handed to the desktop's browser.
#include "bridge/dispatcher.hpp"
#include "platform/app_handle.hpp"

namespace velnor::bridge {

namespace {

constexpr const char* kCommunityUrl = "https://github.com/velnor-app/velnor/discussions";
constexpr const char* kDocumentationUrl = "https://velnor.app/docs/";
constexpr const char* kDownloadsUrl = "https://velnor.app/download/";

}  // namespace

void register_app_commands(Bodies& bodies) {
  bodies["application_info"].sync = [](Invocation&) {
    return ok_json(std::string("{\"name\":\"Velnor\",\"platform\":\"linux\",\"version\":\"") +
                   VELNOR_VERSION + "\"}");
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
