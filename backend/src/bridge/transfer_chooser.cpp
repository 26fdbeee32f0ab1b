/*
 * Shows the platform's file dialog from a coroutine and turns what it reports into a path, no path
 * or an error. dialog_request prepares a request of the kind choose takes; choose awaits show and
 * passes its outcome to answer. Inside show, the dialog's callback and the waiting coroutine meet
 * in a shared, mutex-guarded slot that gives up its handler once. An empty outcome becomes an
 * error, while a cancelled dialog is a success without a path.
 */
#include "bridge/transfer_chooser.hpp"

#include <glib.h>

#include <boost/asio.hpp>
#include <memory>
#include <mutex>

#include "runtime.hpp"

namespace velnor::bridge::transfer_chooser {

namespace asio = boost::asio;
using transfer_format::Format;

std::vector<std::string> extensions(Format format) {
  switch (format) {
    case Format::Json:
      return {"json"};
    case Format::JsonLines:
      // JSON Lines also accepts "json", so the extension alone does not tell it from Format::Json.
      return {"jsonl", "ndjson", "json"};
    case Format::Csv:
      return {"csv"};
    case Format::Xlsx:
      return {"xlsx"};
  }
  // Reached only by a value outside the four enumerators.
  return {};
}

platform::FileDialogRequest dialog_request(bool importing, Format format) {
  platform::FileDialogRequest request;
  request.open = importing;
  request.filter_name = std::string(kFilterName);
  request.extensions = extensions(format);
  return request;
}

Result<std::optional<std::string>> answer(std::optional<platform::FileDialogOutcome> outcome) {
  using Kind = platform::FileDialogOutcome::Kind;
  if (!outcome) return fail(std::string(kInterrupted));
  switch (outcome->kind) {
    case Kind::Cancelled:
      return std::optional<std::string>();
    case Kind::NotLocal:
      return fail(std::string(kNotLocal));
    case Kind::Chosen:
      break;
  }
  // A Linux file name may hold any bytes; invalid UTF-8 is replaced so that the text can go into
  // JSON. The result is a new string, copied and then freed.
  char* valid = g_utf8_make_valid(outcome->path.data(), static_cast<gssize>(outcome->path.size()));
  std::string text(valid);
  g_free(valid);
  return std::optional<std::string>(std::move(text));
}

namespace {

// The receiving end of the one-shot channel: the awaiting coroutine's
// handler, resumed on its own executor by whichever thread sends or drops.
template <typename Handler>
struct Receiving {
  std::mutex mutex;
  // Empty once the handler has been taken.
  std::optional<Handler> handler;
};

}  // namespace

asio::awaitable<std::optional<platform::FileDialogOutcome>> show(
    platform::AppHandle& app, platform::FileDialogRequest request) {
  using Outcome = std::optional<platform::FileDialogOutcome>;
  auto initiate = [&app](auto handler, platform::FileDialogRequest sent) {
    using Handler = decltype(handler);
    // Read before the handler is moved into `receiving`, since a moved-from handler can no longer
    // be asked.
    auto executor = asio::get_associated_executor(handler, runtime::io().get_executor());
    auto receiving = std::make_shared<Receiving<Handler>>();
    receiving->handler.emplace(std::move(handler));
    platform::FileDialogReply reply([receiving, executor](Outcome outcome) {
      std::optional<Handler> taken;
      {
        std::lock_guard lock(receiving->mutex);
        if (receiving->handler) {
          taken.emplace(std::move(*receiving->handler));
          receiving->handler.reset();
        }
      }
      // A later reply finds the slot empty and stops here, because a completion handler may run
      // only once.
      if (!taken) return;
      // Posted outside the lock, so the coroutine resumes on its own executor and not inside the
      // replying thread's call.
      asio::post(executor, [h = std::move(*taken), outcome = std::move(outcome)]() mutable {
        std::move(h)(std::move(outcome));
      });
    });
    app.choose_file(std::move(sent), std::move(reply));
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      initiate, asio::use_awaitable, std::move(request));
}

asio::awaitable<Result<std::optional<std::string>>> choose(platform::AppHandle& app,
                                                           platform::FileDialogRequest request) {
  auto outcome = co_await show(app, std::move(request));
  co_return answer(std::move(outcome));
}

}  // namespace velnor::bridge::transfer_chooser
