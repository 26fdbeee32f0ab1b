// The asynchronous runtime: a multi-threaded io_context for command coroutines;
// elastic pools of threads for blocking driver calls and for the disposal of
// driver objects (the "driver threads"), apart from the pool for clipboard,
// secret and file jobs; the connection store's serial executor; and the hop
// back to the GTK main context. Created on first use.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "deleters.hpp"
#include "result.hpp"

namespace velnor::runtime {

namespace asio = boost::asio;

// A pool that starts another thread whenever every thread is busy (up to a
// cap) and lets a thread idle for a while end: a call stuck in the driver
// until its socket time-out holds one thread, never the jobs behind it.
// Stopping drops queued jobs and never joins a thread stuck in a call.
class ElasticPool {
 public:
  ElasticPool(std::size_t max_threads, bool driver_threads);
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  template <typename Fn>
  void post(Fn fn) {
    enqueue(held(std::move(fn)), false);
  }
  // For a job that answers the main context as its last step (a query
  // batch): the main thread is woken for what the job posted once the job
  // has ended, and this thread takes the job that the answer's receiver
  // posts on reading it unless it has gone to sleep by then. Woken before
  // the job had ended, the main thread could take this thread's core first,
  // and the next job would wake a second thread. The job must not wait for
  // the main thread.
  template <typename Fn>
  void post_answering(Fn fn) {
    enqueue(held(std::move(fn)), true);
  }
  void stop();
  // Threads alive now (busy or idle).
  std::size_t threads() const;

 private:
  struct State;
  // A move-only job (one that owns a cursor) in a copyable function.
  template <typename Fn>
  static std::function<void()> held(Fn fn) {
    auto shared = std::make_shared<Fn>(std::move(fn));
    return [shared] { (*shared)(); };
  }
  void enqueue(std::function<void()> job, bool answers_last);
  std::shared_ptr<State> state_;
};

asio::io_context& io();
// Clipboard, secret-store and file jobs.
asio::thread_pool& blocking_pool();
// Blocking driver calls.
ElasticPool& driver_pool();
// The destruction of driver objects (cursors, popped clients, pools), which
// may talk to a server.
ElasticPool& disposal_pool();

// Queues `job` on the command threads. Called on the main thread while it
// runs its loop, the jobs of one round of the loop go out together when the
// round ends (before the thread waits again), as one wake-up of one command
// thread, which runs them one after another; a round that still has jobs
// waiting after a millisecond gets another thread, one more each millisecond,
// up to all of them. Anywhere else it is a plain post. Waking a sleeping
// thread is a system call on the waker's time: per job, it took a third of
// the main thread's time with many commands in flight, and a thread woken for
// each of a round's short jobs cost more than it saved.
void post_to_workers(std::function<void()> job);

// A strand on the io_context: command coroutines run on one each, so that the
// completions they race (a blocking job, a timer, a cancel) never run at once.
asio::strand<asio::io_context::executor_type> new_strand();

// Called by the main thread when its loop has ended: later deliveries would
// reach a window and a page that are gone.
void end_main_deliveries();

// Undoes end_main_deliveries(), for a test that goes on pumping the context.
void reopen_main_deliveries();

// Stops the runtime: joins the command threads, drops pending work, and
// leaves threads stuck in a blocking call to end with the process.
void shutdown();

// The connection store's serial executor (its file reads, saves, fsyncs and
// keyring writes): one thread, apart from every database call.
asio::thread_pool& store_executor();

// How a blocking job that threw instead of returning is reported.
inline boost::system::error_code job_failed() {
  return boost::system::errc::make_error_code(boost::system::errc::state_not_recoverable);
}

template <typename Fn>
void submit(asio::thread_pool& pool, Fn fn) {
  asio::post(pool, std::move(fn));
}
template <typename Fn>
void submit(ElasticPool& pool, Fn fn) {
  pool.post(std::move(fn));
}

// Runs `fn` on `pool`. The operation answers operation_aborted at once when
// its cancellation slot fires; the job then finishes on its thread and its
// late result is dropped there. Whatever the job touches must therefore be
// owned by the job (shared state), never borrowed from the coroutine frame.
// A job that throws completes with job_failed().
template <typename Pool, typename Fn, typename Token>
auto async_blocking_on(Pool& pool, Fn fn, Token&& token) {
  using R = std::invoke_result_t<Fn&>;
  using Signature = void(boost::system::error_code, std::optional<R>);
  return asio::async_initiate<Token, Signature>(
      [&pool](auto handler, Fn fn) {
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
        submit(pool, [state, executor, take, slot, fn = std::move(fn)]() mutable {
          std::optional<R> result;
          boost::system::error_code ec;
          try {
            result.emplace(fn());
          } catch (...) {
            ec = job_failed();
          }
          if (auto h = take(*state)) {
            asio::post(executor,
                       [h = std::move(*h), slot, ec, result = std::move(result)]() mutable {
                         if (slot.is_connected()) slot.clear();
                         std::move(h)(ec, std::move(result));
                       });
          }
        });
      },
      token, std::move(fn));
}

// Runs `fn` on the blocking pool (see async_blocking_on).
template <typename Fn, typename Token>
auto async_blocking(Fn fn, Token&& token) {
  return async_blocking_on(blocking_pool(), std::move(fn), std::forward<Token>(token));
}

// Awaitable form of async_blocking_on; a job that threw rethrows its own
// exception here.
template <typename Pool, typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_pool(Pool& pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  struct Caught {
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto guarded = [fn = std::move(fn)]() mutable {
    Caught out;
    try {
      out.value.emplace(fn());
    } catch (...) {
      out.error = std::current_exception();
    }
    return out;
  };
  auto result = co_await async_blocking_on(pool, std::move(guarded), asio::use_awaitable);
  if (result->error) std::rethrow_exception(result->error);
  co_return std::move(*result->value);
}

// A clipboard, secret or file job (see on_pool).
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_blocking(Fn fn) {
  co_return co_await on_pool(blocking_pool(), std::move(fn));
}

// A blocking driver call (see on_pool).
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_driver(Fn fn) {
  co_return co_await on_pool(driver_pool(), std::move(fn));
}

// Runs `fn` on `pool` and answers its value, or nothing when the job threw.
// A cancellation still unwinds the awaiting coroutine (as operation_aborted).
template <typename Pool, typename Fn>
asio::awaitable<std::optional<std::invoke_result_t<Fn&>>> try_on(Pool& pool, Fn fn) {
  auto [ec, result] =
      co_await async_blocking_on(pool, std::move(fn), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::nullopt;
  co_return std::move(result);
}

// What an awaited operation ended with: its value or the exception it threw.
// A struct, not a variant: the awaitable operators flatten variants.
template <typename T>
struct Settled {
  std::optional<T> value;
  std::exception_ptr error;
  // The value, or the operation's own exception rethrown.
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

// Awaits `op` and answers its exception as a value. The awaitable operators
// wait for the first branch that *succeeds*: a branch that throws would
// otherwise leave the race waiting for its rival (a timer, a cancel).
template <typename T>
asio::awaitable<Settled<T>> settle(asio::awaitable<T> op) {
  Settled<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// Races `op` against a timer started now; nothing when the limit passed
// first, in which case `op` has been cancelled at its current wait. An `op`
// that throws before the limit rethrows here at once: only an operation
// still running at the limit is a time-out.
template <typename T>
asio::awaitable<std::optional<T>> race_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto settled = settle(std::move(op));
  auto outcome = co_await (std::move(settled) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(outcome).take();
}

// Races `op` against a deadline; on time-out the operation is cancelled and
// `timeout_text` is the error. `op` must yield a Result.
template <typename T>
asio::awaitable<Result<T>> with_deadline(asio::awaitable<Result<T>> op,
                                         std::chrono::steady_clock::duration limit,
                                         std::string timeout_text) {
  auto outcome = co_await race_deadline(std::move(op), limit);
  if (outcome) co_return std::move(*outcome);
  co_return fail(std::move(timeout_text));
}

// Destroys `value` on a driver thread: for things whose destruction talks to
// a server (cursors, pools) and must not happen under a lock, on the GTK
// thread or on the runtime's threads.
template <typename T>
void dispose(T&& value) {
  auto held = std::make_shared<std::optional<std::decay_t<T>>>(std::forward<T>(value));
  disposal_pool().post([held] { held->reset(); });
}

// Whether the calling thread is one of the runtime's command threads, or the
// connection store's executor: threads that must never wait for the runtime.
bool on_runtime_worker();

namespace detail {
template <typename T>
asio::awaitable<void> deliver(asio::awaitable<T> op,
                              std::shared_ptr<std::promise<std::optional<T>>> promise) {
  std::optional<T> out;
  try {
    out.emplace(co_await std::move(op));
  } catch (...) {
    out.reset();
  }
  promise->set_value(std::move(out));
}
}  // namespace detail

// Runs `op` on the runtime and waits for its value on the calling thread, for
// code on a pool thread that cannot wait asynchronously. Nothing when `op`
// threw, and nothing at once on a thread of on_runtime_worker(): it could end
// up waiting for itself.
template <typename T>
std::optional<T> block_on(asio::awaitable<T> op) {
  if (on_runtime_worker()) return std::nullopt;
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto future = promise->get_future();
  asio::co_spawn(new_strand(), detail::deliver(std::move(op), std::move(promise)), asio::detached);
  return future.get();
}

}  // namespace velnor::runtime
