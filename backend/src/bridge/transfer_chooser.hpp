// The file of an import or export, picked in the desktop's file dialog: the
// extensions offered per format under one filter, and what the dialog's
// outcome answers. Whether the path suits a transfer is checked when the
// transfer starts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/transfer_format.hpp"
#include "platform/app_handle.hpp"
#include "result.hpp"

namespace velnor::bridge::transfer_chooser {

inline constexpr std::string_view kFilterName = "Document files";
inline constexpr std::string_view kInterrupted = "File selection was interrupted.";
inline constexpr std::string_view kNotLocal = "Choose a local file.";

// The extensions offered for `format`, without dots, in the order offered.
std::vector<std::string> extensions(transfer_format::Format format);

// An open dialog for an import, a save dialog for an export; no title,
// folder or proposed name (the desktop's defaults).
platform::FileDialogRequest dialog_request(bool importing, transfer_format::Format format);

// The chosen path (invalid UTF-8 replaced by U+FFFD), nothing when the user
// cancelled, or the failure of an interrupted or non-local choice.
Result<std::optional<std::string>> answer(std::optional<platform::FileDialogOutcome> outcome);

// Shows the dialog through `app` and waits for its outcome without holding a
// runtime thread; nothing when the dialog's reply was dropped unanswered.
boost::asio::awaitable<std::optional<platform::FileDialogOutcome>> show(
    platform::AppHandle& app, platform::FileDialogRequest request);

// show() then answer().
boost::asio::awaitable<Result<std::optional<std::string>>> choose(
    platform::AppHandle& app, platform::FileDialogRequest request);

}  // namespace velnor::bridge::transfer_chooser
