/*
 * Turns the page's diagnostic calls into typed values and passes them to the shared `Diagnostics`
 * object. The two readers check the raw JSON text against fixed lists, so the command bodies see
 * only listed events and error classes. Two of the events just update the last action, while the
 * other two produce a report. Failures reach the page as fixed messages, without the underlying
 * cause.
 */
#include "bridge/diagnostic_commands.hpp"

#include <glib.h>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "diagnostics.hpp"
#include "platform/app_handle.hpp"

namespace velnor::bridge {

namespace {

constexpr const char* kSaveFailed = "Could not save diagnostic report";
constexpr const char* kOpenFailed = "Could not open crash reports folder";

constexpr DiagnosticEvent kEvents[] = {DiagnosticEvent::FrontendError,
                                       DiagnosticEvent::UnhandledRejection,
                                       DiagnosticEvent::RawTypedJson, DiagnosticEvent::Documents};
constexpr const char* kErrorTypes[] = {"Error",       "TypeError", "RangeError", "ReferenceError",
                                       "SyntaxError", "URIError",  "EvalError",  "AggregateError"};

// Builds the refusal text by joining the names in list order: `Foo` against `Error` and
// `TypeError` gives "unknown variant `Foo`, expected one of `Error`, `TypeError`".
template <typename Names>
std::string unknown_variant(std::string_view text, const Names& names) {
  std::string message = "unknown variant `" + std::string(text) + "`, expected one of ";
  bool first = true;
  for (const auto& name : names) {
    if (!first) message += ", ";
    first = false;
    message += "`" + std::string(name) + "`";
  }
  return message;
}

}  // namespace

RecordReader diagnostic_event_reader() {
  return [](const boost::json::value& value) -> Result<std::any> {
    if (!value.is_string()) return fail(type_mismatch(value, "a string"));
    std::string_view text = value.get_string();
    std::vector<std::string> names;
    for (DiagnosticEvent event : kEvents) {
      // The result holds a `DiagnosticEvent`, the same type `record_diagnostic` asks for. Names
      // gathered up to a match are dropped; they serve only the refusal below.
      if (text == diagnostics::event_text(event)) return std::any(event);
      names.emplace_back(diagnostics::event_text(event));
    }
    return fail(unknown_variant(text, names));
  };
}

RecordReader error_type_reader() {
  return [](const boost::json::value& value) -> Result<std::any> {
    if (!value.is_string()) return fail(type_mismatch(value, "a string"));
    std::string_view text = value.get_string();
    // Matching is exact and case-sensitive. The result is a `std::string`, not a `const char*`,
    // because the command reads it back as `std::string`.
    for (const char* name : kErrorTypes)
      if (text == name) return std::any(std::string(name));
    return fail(unknown_variant(text, kErrorTypes));
  };
}

void register_diagnostic_commands(Bodies& bodies) {
  bodies["record_diagnostic"].sync = [](Invocation& call) {
    Diagnostics& diagnostics = *call.state().diagnostics;
    const auto event = call.record<DiagnosticEvent>("event");
    // These two events return here, so `locations` and `errorType` are not read for them.
    if (event == DiagnosticEvent::RawTypedJson || event == DiagnosticEvent::Documents) {
      // Set before `session_record()`, whose failure is what the page hears about.
      diagnostics.set_last_action(event);
      if (!diagnostics.session_record()) return error_text(kSaveFailed);
      return ok_null();
    }
    const std::string* error_type = call.opt_record<std::string>("errorType");
    auto status = diagnostics.report(
        diagnostics::event_text(event), diagnostics::safe_locations(call.text_list("locations")),
        error_type != nullptr ? std::optional<std::string>(*error_type) : std::nullopt);
    if (!status) return error_text(kSaveFailed);
    return ok_null();
  };
  bodies["open_crash_reports"].sync = [](Invocation& call) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(call.state().diagnostics->directory().c_str(), nullptr, &error);
    if (uri == nullptr) {
      if (error != nullptr) g_error_free(error);
      return error_text(kOpenFailed);
    }
    Status opened = call.app().open_uri(uri);
    // GLib allocated the text, so it is freed before the result is checked and both outcomes
    // release it.
    g_free(uri);
    if (!opened) return error_text(kOpenFailed);
    return ok_null();
  };
}

}  // namespace velnor::bridge
