#include "db/job_model.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace velnor::job_model {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A suspended wait: its completion, whatever the waiter's handler type.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Queues the completion on the waiter's own executor; never runs it here.
  virtual void complete(error_code ec) = 0;
};

template <typename Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler handler)
      : work_(asio::make_work_guard(handler)), handler_(std::move(handler)) {}
  void complete(error_code ec) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, asio::append(std::move(handler_), ec));
    work_.reset();
  }

 private:
  // The waiter's executor has work while the wait is pending, as with any
  // other pending operation of its own.
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

}  // namespace

// Sender, waiter and the waiter's cancellation meet here, under one mutex:
// whichever takes the waiter first completes it, the others find none. Each
// wait has its own number, so a cancellation handler left in its slot after
// its wait ended never ends a later one.
struct StopSignal::Pending {
  std::mutex mutex;
  std::unique_ptr<Waiter> waiter;
  std::uint64_t number = 0;
};

namespace {

struct CancelWait {
  std::weak_ptr<StopSignal::Pending> pending;
  std::uint64_t number;

  void operator()(asio::cancellation_type type) const {
    if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
    auto held = pending.lock();
    if (!held) return;
    std::unique_ptr<Waiter> waiter;
    {
      std::lock_guard lock(held->mutex);
      if (held->number == number) waiter = std::move(held->waiter);
    }
    if (waiter) waiter->complete(asio::error::operation_aborted);
  }
};

}  // namespace

StopSignal::StopSignal() : pending_(std::make_shared<Pending>()) {}

StopSignal::~StopSignal() = default;

void StopSignal::send() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(pending_->mutex);
    if (flag_.exchange(true)) return;
    waiter = std::move(pending_->waiter);
  }
  if (waiter) waiter->complete({});
}

asio::awaitable<void> StopSignal::wait() {
  // The frame keeps the meeting point alive while it waits.
  auto pending = pending_;
  auto initiate = [this, &pending](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_unique<WaiterFor<Handler>>(std::move(handler));
    std::unique_lock lock(pending->mutex);
    if (flag_.load()) {
      lock.unlock();
      waiter->complete({});
      return;
    }
    // Registered last, under the lock: once the lock is released a sender may
    // complete the wait, and the waiter may go on on another thread at once.
    const std::uint64_t number = ++pending->number;
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{pending, number});
    pending->waiter = std::move(waiter);
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate),
                                                                         token);
}

}  // namespace velnor::job_model
