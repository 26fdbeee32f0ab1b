// The self-update commands: check the update service, download and verify a
// release's package with progress pushed to the page, and install it with a
// hand-over to the new copy. One update command runs at a time; another one
// meanwhile is refused at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "platform/app_handle.hpp"
#include "platform/updater.hpp"
#include "runtime.hpp"

namespace velnor::bridge {

namespace asio = boost::asio;

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

constexpr const char* kBusy = "An update operation is already running.";
constexpr const char* kCheckFirst = "Check for updates first.";
constexpr const char* kUpdaterFailed = "the updater stopped unexpectedly";
constexpr const char* kCannotInstall =
    "This package cannot install in-app updates. Install a newer package using your system "
    "package manager.";

}  // namespace

void register_update_commands(Bodies& bodies) {
  bodies["check_for_update"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    std::shared_ptr<PendingUpdate> pending = call->state().pending;
    const UpdaterSettings& settings = pending->settings();
    if (auto policy = updates::package_policy(updates::parse_package_kind(settings.package_kind)))
      co_return ok_json(*policy);
    // Nothing to put a package in place of: no release is offered that could
    // never be installed.
    if (!updates::supported(settings)) co_return ok_json(R"({"status":"unsupported"})");
    auto hold = pending->try_hold();
    if (!hold) co_return error_text(kBusy);
    UpdateState& state = hold->state();
    if (state.installed) co_return error_text("The update is installed; close and reopen Velnor.");
    if (state.package) {
      if (!state.update) co_return error_text(kCheckFirst);
      co_return ok_json(updates::available(*state.update));
    }
    if (auto built = updates::endpoint_url(settings); !built)
      co_return error_text("Updates are unavailable: " + built.error());
    auto ask = [pending] { return updates::check(pending->settings()); };
    auto found = co_await runtime::try_on(runtime::blocking_pool(), std::move(ask));
    if (!found) co_return error_text(std::string("Could not check for updates: ") + kUpdaterFailed);
    if (!*found) co_return error_text("Could not check for updates: " + found->error());
    state.update = std::move(**found);
    if (!state.update) co_return ok_json(R"({"status":"current"})");
    co_return ok_json(updates::available(*state.update));
  };

  bodies["download_update"].async =
      [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    std::shared_ptr<PendingUpdate> pending = call->state().pending;
    if (!updates::supported(pending->settings()))
      co_return error_text("This package cannot install in-app updates.");
    auto hold = pending->try_hold();
    if (!hold) co_return error_text(kBusy);
    UpdateState& state = hold->state();
    if (state.installed) co_return error_text("The update is already installed.");
    if (state.package) co_return ok_null();
    if (!state.update) co_return error_text(kCheckFirst);
    // The package is written beside the file it will replace (the package
    // path, else the running executable), so that the install is a rename on
    // one file system.
    auto target = updates::install_target(pending->settings());
    if (!target) co_return error_text("This package cannot install in-app updates.");
    auto folder = updates::folder_of(target->path);
    if (!folder) co_return error_text("Could not download the update: " + folder.error());
    platform::AppHandle* app = &call->app();
    const std::uint64_t channel = call->channel("progress");
    auto fetch = [pending, release = *state.update, app, channel,
                  folder = *folder]() -> Result<updates::PackageFile> {
      std::uint64_t received = 0;
      std::uint64_t pushed = 0;
      std::optional<std::uint64_t> announced;
      const auto push = [&] {
        pushed = received;
        app->push(channel, "{\"downloaded\":" + std::to_string(received) + ",\"total\":" +
                               (announced ? std::to_string(*announced) : std::string("null")) +
                               "}");
      };
      // At most one message every 100 ms, and the last one: a fast download
      // must not flood the page with a message per chunk.
      std::optional<std::chrono::steady_clock::time_point> last_push;
      const updates::ChunkCallback progress = [&](std::size_t chunk,
                                                  std::optional<std::uint64_t> total) {
        received += chunk;
        announced = total;
        const auto now = std::chrono::steady_clock::now();
        const bool complete = total && received >= *total;
        if (!complete && last_push && now - *last_push < kProgressInterval) return;
        last_push = now;
        push();
      };
      auto file = updates::download(pending->settings(), release, folder, progress);
      if (!file) return file;
      if (received != pushed) push();
      if (auto verified =
              updates::verify_file(file->path(), release.signature, pending->settings().pubkey);
          !verified)
        return verified.take_error();
      return file;
    };
    auto fetched = co_await runtime::try_on(runtime::blocking_pool(), std::move(fetch));
    if (!fetched)
      co_return error_text(std::string("Could not download the update: ") + kUpdaterFailed);
    if (!*fetched) co_return error_text("Could not download the update: " + fetched->error());
    state.package = std::move(**fetched);
    co_return ok_null();
  };

  bodies["install_update"].async = [](std::shared_ptr<Invocation> call) -> asio::awaitable<Answer> {
    std::shared_ptr<PendingUpdate> pending = call->state().pending;
    if (!updates::supported(pending->settings())) co_return error_text(kCannotInstall);
    auto hold = pending->try_hold();
    if (!hold) co_return error_text(kBusy);
    UpdateState& state = hold->state();
    // Where the package goes is settled before the package is taken, so that
    // a copy that cannot install keeps what it downloaded.
    auto target = updates::install_target(pending->settings());
    if (!target) co_return error_text(kCannotInstall);
    std::optional<updates::PackageFile> package = std::move(state.package);
    state.package.reset();
    if (!package) co_return error_text("Download the update before installing it.");
    if (!state.update) co_return error_text(kCheckFirst);
    // Only verified bytes go in place: the file is checked once more against
    // its signature right before it takes the target's name. A package
    // downloaded for another path is not used.
    auto put = [pending, release = *state.update,
                package = std::make_shared<updates::PackageFile>(std::move(*package)),
                target = target->path]() -> Status {
      const auto attempt = [&]() -> Status {
        auto folder = updates::folder_of(target);
        if (!folder) return folder.take_error();
        if (package->path().rfind(*folder, 0) != 0 ||
            package->path().find('/', folder->size()) != std::string::npos)
          return fail("the downloaded update is not beside the file it replaces");
        if (auto verified = updates::verify_file(package->path(), release.signature,
                                                 pending->settings().pubkey);
            !verified)
          return verified;
        return updates::install_file(*package, target);
      };
      Status done = attempt();
      // A package that did not go in place is gone before the answer.
      *package = updates::PackageFile();
      return done;
    };
    auto installed = co_await runtime::try_on(runtime::blocking_pool(), std::move(put));
    if (!installed)
      co_return error_text(std::string("Could not install the update: ") + kUpdaterFailed);
    if (!*installed) co_return error_text("Could not install the update: " + installed->error());
    state.installed = true;
    hold->release();

    if (!target->package_path) {
      // No package path: the platform's restart starts the installed
      // executable again once this copy has ended, and no answer goes out.
      // A copy still running after the hand-over's wait was not restarted:
      // the user restarts it.
      pending->request_restart(target->path, updates::own_arguments());
      asio::steady_timer timer(co_await asio::this_coro::executor, pending->confirm_delay);
      co_await timer.async_wait(asio::use_awaitable);
      co_return ok_json(R"({"restartRequired":true})");
    }
    // Hand-over: start the new copy, give it a moment, and leave when it runs.
    auto child = updates::start_copy(target->path, updates::own_arguments());
    if (!child) co_return ok_json(R"({"restartRequired":true})");
    asio::steady_timer timer(co_await asio::this_coro::executor, pending->confirm_delay);
    co_await timer.async_wait(asio::use_awaitable);
    if (!updates::copy_confirmed(*child)) co_return ok_json(R"({"restartRequired":true})");
    pending->request_exit(0);
    co_return ok_json(R"({"restartRequired":false})");
  };
}

}  // namespace velnor::bridge
