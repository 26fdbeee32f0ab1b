// The transfer file chooser: the dialog each format and direction asks for,
// what each outcome answers, the command's arguments, and the real GTK file
// dialog on the test session's virtual display, answered by the test.
#include "bridge/transfer_chooser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "file_dialog_support.hpp"
#include "platform/app_handle.hpp"
#include "test_support.hpp"

namespace velnor::bridge {
namespace {

namespace fs = std::filesystem;
namespace tf = transfer_format;
using platform::FileDialogOutcome;
using test::json_text;

// Follows the transfer file chooser from the dialog request it builds to the answer the page gets.
// Tables check the request and answer functions alone, then the choose_transfer_file command runs
// with scripted outcomes, and last with real GTK dialogs. In the dialog tests a step function runs
// repeatedly while the command is pending: it looks for the open dialog, prepares it once and then
// responds until the answer arrives. Command results are compared as text: a JSON string for a
// path, null for no choice, and "error " before a message.
constexpr const char* kInterrupted = "File selection was interrupted.";
constexpr const char* kNotLocal = "Choose a local file.";

TEST(TransferChooser, DialogPerDirectionAndFormat) {
  struct Case {
    bool importing;
    tf::Format format;
    std::vector<std::string> extensions;
  };
  // The extensions are compared as vectors, so their order counts, and each format offers the same
  // list for import and export.
  const std::vector<Case> cases = {
      {true, tf::Format::Json, {"json"}},
      {true, tf::Format::JsonLines, {"jsonl", "ndjson", "json"}},
      {true, tf::Format::Csv, {"csv"}},
      {true, tf::Format::Xlsx, {"xlsx"}},
      {false, tf::Format::Json, {"json"}},
      {false, tf::Format::JsonLines, {"jsonl", "ndjson", "json"}},
      {false, tf::Format::Csv, {"csv"}},
      {false, tf::Format::Xlsx, {"xlsx"}},
  };
  for (const auto& c : cases) {
    const auto request = transfer_chooser::dialog_request(c.importing, c.format);
    SCOPED_TRACE(std::string(transfers::format_word(c.format)) +
                 (c.importing ? " import" : " export"));
    EXPECT_EQ(request.open, c.importing);
    EXPECT_EQ(request.filter_name, "Document files");
    EXPECT_EQ(request.extensions, c.extensions);
    // The transfer's start refuses an existing output; the dialog needn't ask.
    EXPECT_FALSE(request.confirm_overwrite);
  }
}

TEST(TransferChooser, OutcomeAnswers) {
  struct Case {
    const char* name;
    std::optional<FileDialogOutcome> outcome;
    std::string expected;  // the path, "null", or "error " and the text
  };
  // The last path holds the byte 0xFF, which never occurs in UTF-8, and comes back with U+FFFD (EF
  // BF BD) in its place. Its literals are split before the b because a hex escape would otherwise
  // take that letter as one more digit.
  const std::vector<Case> cases = {
      {"reply dropped", std::nullopt, std::string("error ") + kInterrupted},
      {"cancelled", test::cancelled(), "null"},
      {"not a local file", test::not_local(), std::string("error ") + kNotLocal},
      {"a path", test::chosen("/home/u/out put.json"), "/home/u/out put.json"},
      {"bytes that are not UTF-8",
       test::chosen("/home/u/a\xff"
                    "b.csv"),
       "/home/u/a\xEF\xBF\xBD"
       "b.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answered = transfer_chooser::answer(c.outcome);
    // Two levels are unwrapped: no value is an error, a value holding an empty optional is a
    // cancelled dialog, and only a filled optional holds a path.
    const std::string got = !answered   ? "error " + answered.error()
                            : *answered ? **answered
                                        : "null";
    EXPECT_EQ(got, c.expected);
  }
}

TEST(TransferChooserCommand, AnswersAndArguments) {
  // One object serves all the cases, so its requests pile up and can be counted after the loop.
  test::ScriptedDialogs app;
  struct Case {
    const char* name;
    // Empty stands for a reply that was dropped before any outcome came.
    std::optional<FileDialogOutcome> outcome;
    std::string args;
    std::string expected;
  };
  const std::string bad_format =
      R"(error "invalid args `format` for command `choose_transfer_file`: unknown variant `yaml`, expected one of `json`, `jsonLines`, `csv`, `xlsx`")";
  const std::vector<Case> cases = {
      {"chosen", test::chosen("/tmp/out.jsonl"), R"({"importing":false,"format":"jsonLines"})",
       json_text("/tmp/out.jsonl")},
      {"cancelled", test::cancelled(), R"({"importing":true,"format":"csv"})", "null"},
      {"not local", test::not_local(), R"({"importing":true,"format":"json"})",
       "error " + json_text(kNotLocal)},
      {"dropped", std::nullopt, R"({"importing":false,"format":"xlsx"})",
       "error " + json_text(kInterrupted)},
      {"unknown format", test::cancelled(), R"({"importing":true,"format":"yaml"})", bad_format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.outcome = c.outcome;
    EXPECT_EQ(test::dispatch_call(app, "choose_transfer_file", c.args), c.expected);
  }
  // Every call but the refused one reached the dialog, as asked.
  ASSERT_EQ(app.requests.size(), 4u);
  // Requests are kept in case order: index 0 is the jsonLines export and index 1 the csv import.
  EXPECT_FALSE(app.requests[0].open);
  EXPECT_EQ(app.requests[0].extensions, (std::vector<std::string>{"jsonl", "ndjson", "json"}));
  EXPECT_TRUE(app.requests[1].open);
  EXPECT_EQ(app.requests[1].extensions, (std::vector<std::string>{"csv"}));
  // A missing argument never reaches the dialog.
  const auto missing = test::dispatch_call(app, "choose_transfer_file", R"({"format":"json"})");
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // wording open.
  EXPECT_EQ(missing.rfind("error ", 0), 0u) << missing;
  EXPECT_EQ(app.requests.size(), 4u);
}

// The filter's name and patterns as GTK holds them.
std::string filter_text(GtkFileChooser* chooser) {
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  // Without this word, a dialog lacking a filter would pass null to the next call.
  if (filter == nullptr) return "none";
  GVariant* described = gtk_file_filter_to_gvariant(filter);
  // FALSE leaves out type annotations, which is why the expected filter texts have none. The text
  // is copied into a std::string before GLib's buffer is freed.
  gchar* printed = g_variant_print(described, FALSE);
  std::string out = printed;
  g_free(printed);
  g_variant_unref(described);
  return out;
}

// Serves as the repeated step of run, so one dialog may get it more than once.
void accept(GtkFileChooserDialog* dialog) {
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
}

// The real dialog: the command runs on the runtime while this thread runs
// the GTK main loop, as the program's main thread does, and answers the
// dialog the way a user's click does (a response on the dialog).
class TransferChooserDialog : public ::testing::Test {
 protected:
  void SetUp() override { VELNOR_NEEDS(test::has_display(), "needs a display"); }

  // A case that failed midway can leave its dialog open. The next run acts on the first dialog it
  // finds, so a leftover would be answered in place of the new one.
  void TearDown() override {
    for (auto* left : test::open_file_dialogs()) gtk_widget_destroy(GTK_WIDGET(left));
  }

  // Calls the command; once the dialog shows, `prepare` runs once, then
  // `respond` every 50 ms until the answer came: the save dialog holds back
  // an acceptance while it is still reading the folder, as for a user.
  std::string run(const std::string& args,
                  const std::function<void(GtkFileChooserDialog*)>& prepare,
                  const std::function<void(GtkFileChooserDialog*)>& respond,
                  std::string* seen_filter = nullptr, GtkFileChooserAction* seen_action = nullptr) {
    platform::DesktopAppHandle app("app.velnor.desktop.test");
    bool prepared = false;
    auto last = std::chrono::steady_clock::now();
    return test::dispatch_call(app, "choose_transfer_file", args, true, [&] {
      auto dialogs = test::open_file_dialogs();
      // Nothing is open until the command's request reaches the main loop, nor once the dialog has
      // been answered; both times the step just waits.
      if (dialogs.empty()) return;
      auto* chooser = GTK_FILE_CHOOSER(dialogs.front());
      if (!prepared) {
        prepared = true;
        // The filter and action are read before prepare touches the dialog, so they show what the
        // command set up.
        if (seen_filter != nullptr) *seen_filter = filter_text(chooser);
        if (seen_action != nullptr) *seen_action = gtk_file_chooser_get_action(chooser);
        if (prepare) prepare(dialogs.front());
        // Leaves the response to a later pass, so the main loop can first act on the folder, name
        // or selection just set.
        return;
      }
      // The first interval counts from the start of the call, so a dialog that was slow to appear
      // may be answered on the pass right after its preparation.
      if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(50)) return;
      last = std::chrono::steady_clock::now();
      respond(dialogs.front());
    });
  }

  test::TempDir dir_;
};

TEST_F(TransferChooserDialog, SaveDialogAnswersTheNamedFile) {
  const std::string target = (dir_.path() / "out.jsonl").string();
  std::string filter;
  // Starts as the opposite of the expected action, so the check below passes only if run stored
  // the real one.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const auto answered =
      run(R"({"importing":false,"format":"jsonLines"})",
          [&](GtkFileChooserDialog* dialog) {
            // A save dialog takes the folder and the name apart, because the file does not exist
            // yet.
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), dir_.path().c_str());
            gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "out.jsonl");
          },
          accept, &filter, &action);
  EXPECT_EQ(answered, json_text(target));
  EXPECT_EQ(action, GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_EQ(filter, "('Document files', [(0, '*.jsonl'), (0, '*.ndjson'), (0, '*.json')])");
  // Choosing writes nothing.
  EXPECT_FALSE(fs::exists(target));
  // The dialog must be gone once the command has answered, not merely hidden from the result.
  EXPECT_TRUE(test::open_file_dialogs().empty());
}

TEST_F(TransferChooserDialog, OpenDialogAnswersTheSelectedFile) {
  const fs::path existing = dir_.path() / "in.csv";
  // An open dialog selects among existing files, so this one is made before the command runs.
  std::ofstream(existing) << "a\n1\n";
  std::string filter;
  // Again the opposite of what is expected, so an unwritten value would fail the check.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SAVE;
  const auto answered = run(
      R"({"importing":true,"format":"csv"})",
      [&](GtkFileChooserDialog* dialog) {
        EXPECT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), existing.c_str()));
      },
      accept, &filter, &action);
  EXPECT_EQ(answered, json_text(existing.string()));
  EXPECT_EQ(action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(filter, "('Document files', [(0, '*.csv')])");
}

TEST_F(TransferChooserDialog, CancelClosingAndDestructionOfTheDialog) {
  struct Case {
    const char* name;
    std::function<void(GtkFileChooserDialog*)> act;
    std::string expected;
  };
  // Cancelling and closing are both the user's decision and answer null. Destroying the dialog
  // sends no such response, so the command reports an interruption instead of a choice.
  const std::vector<Case> cases = {
      {"cancel button",
       [](GtkFileChooserDialog* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL); },
       "null"},
      {"window closed",
       [](GtkFileChooserDialog* d) {
         // GTK sends this response when the user closes a dialog's window.
         gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT);
       },
       "null"},
      {"destroyed unanswered", [](GtkFileChooserDialog* d) { gtk_widget_destroy(GTK_WIDGET(d)); },
       "error " + json_text(kInterrupted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no prepare step, the first pass only marks the dialog as seen, and the action follows
    // on a later pass.
    EXPECT_EQ(run(R"({"importing":false,"format":"json"})", {}, c.act), c.expected);
    // Checked per case, since the next one would otherwise act on the leftover dialog.
    EXPECT_TRUE(test::open_file_dialogs().empty());
  }
}

}  // namespace
}  // namespace velnor::bridge
