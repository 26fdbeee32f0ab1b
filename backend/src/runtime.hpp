// The asynchronous runtime: a multi-threaded io_context for command coroutines,
// an elastic pool for blocking work (driver calls, files, secret store), and the
// hop back to the GTK main context. Created on first use.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "result.hpp"

namespace velnor::runtime {

namespace asio = boost::asio;

asio::io_context& io();
asio::thread_pool& blocking_pool();

// A strand on the io_context: command coroutines run on one each, so that the
// completions they race (a blocking job, a timer, a cancel) never run at once.
asio::strand<asio::io_context::executor_type> new_strand();

// Runs `fn` on the GTK main context: at once when the caller is the main
// thread, queued otherwise.
void post_to_main(std::function<void()> fn);

// Stops the runtime and joins its threads; pending work is dropped.
void shutdown();

// Runs `fn` on the blocking pool. The operation answers operation_aborted at
// once when its cancellation slot fires; the job then finishes on its thread
// and its late result is dropped. Whatever the job touches must therefore be
// owned by the job (shared state), never borrowed from the coroutine frame.
template <typename Fn, typename Token>
auto async_blocking(Fn fn, Token&& token) {
  using R = std::invoke_result_t<Fn&>;
  using Signature = void(boost::system::error_code, std::optional<R>);
  return asio::async_initiate<Token, Signature>(
      [](auto handler, Fn fn) {
        using Handler = decltype(handler);
        struct State {
          std::mutex mutex;
          std::optional<Handler> handler;
        };
        auto state = std::make_shared<State>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler, io().get_executor());
        state->handler.emplace(std::move(handler));
        const auto take = [](State& s) {
          std::lock_guard lock(s.mutex);
          std::optional<Handler> taken;
          if (s.handler) {
            taken.emplace(std::move(*s.handler));
            s.handler.reset();
          }
          return taken;
        };
        if (slot.is_connected()) {
          slot.assign([state, executor, take](asio::cancellation_type) {
            if (auto h = take(*state)) {
              asio::post(executor, [h = std::move(*h)]() mutable {
                std::move(h)(asio::error::operation_aborted, std::optional<R>{});
              });
            }
          });
        }
        asio::post(blocking_pool(), [state, executor, take, slot, fn = std::move(fn)]() mutable {
          std::optional<R> result;
          result.emplace(fn());
          if (auto h = take(*state)) {
            asio::post(executor, [h = std::move(*h), slot, result = std::move(result)]() mutable {
              if (slot.is_connected()) slot.clear();
              std::move(h)(boost::system::error_code{}, std::move(result));
            });
          }
        });
      },
      token, std::move(fn));
}

// Awaitable form of async_blocking.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_blocking(Fn fn) {
  auto result = co_await async_blocking(std::move(fn), asio::use_awaitable);
  co_return std::move(*result);
}

// Races `op` against a deadline; on time-out the operation is cancelled and
// `timeout_text` is the error. `op` must yield a Result.
template <typename T>
asio::awaitable<Result<T>> with_deadline(asio::awaitable<Result<T>> op,
                                         std::chrono::steady_clock::duration limit,
                                         std::string timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return fail(std::move(timeout_text));
}

}  // namespace velnor::runtime
