#include "db/job_model.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velnor::job_model {

namespace asio = boost::asio;

void StopSignal::send() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (flag_.exchange(true)) return;
    wake = std::move(wake_);
  }
  if (wake) wake();
}

asio::awaitable<void> StopSignal::wait() {
  auto executor = co_await asio::this_coro::executor;
  // The timer lives with the waiter and is only touched on its executor; the
  // sender holds it weakly, so a wait that ended first is never woken.
  auto timer = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  {
    std::lock_guard lock(mutex_);
    if (flag_.load()) co_return;
    wake_ = [weak = std::weak_ptr<asio::steady_timer>(timer), executor] {
      asio::post(executor, [weak] {
        if (auto held = weak.lock()) held->cancel();
      });
    };
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  wake_ = nullptr;
}

}  // namespace velnor::job_model
