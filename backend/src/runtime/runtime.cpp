#include "runtime.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "deadlines.hpp"

namespace velnor::runtime {

namespace {

thread_local bool t_driver_thread = false;
thread_local bool t_runtime_worker = false;
// Set while a pool thread runs a job that answers as its last step: the
// main thread's wake-up for what the job posts to it is owed until the job
// has ended (see ElasticPool::post_answering).
thread_local bool* t_owed_main_wake = nullptr;
std::atomic<std::size_t> g_off_driver_thread{0};

// Idle threads of the elastic pools end after this long.
constexpr auto kIdleThreadLife = std::chrono::seconds(20);

// Wakes the main thread for the deliveries queued for it.
void wake_main();

}  // namespace

struct ElasticPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  struct Job {
    std::function<void()> fn;
    bool answers_last = false;
  };
  std::deque<Job> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  // Threads that have just woken the main thread for their job's answer
  // and look at the queue again before they sleep.
  std::size_t ready = 0;
  std::size_t max_threads = 0;
  bool driver = false;
  bool stopped = false;

  static void work(std::shared_ptr<State> state) {
    t_driver_thread = state->driver;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (state->stopped) break;
      if (!state->queue.empty()) {
        auto job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        bool owed = false;
        if (job.answers_last) t_owed_main_wake = &owed;
        try {
          job.fn();
        } catch (...) {
          // A job reports its own failures; nothing may end the thread.
        }
        t_owed_main_wake = nullptr;
        job.fn = nullptr;
        lock.lock();
        if (owed) {
          // Woken only now, the main thread finds this thread counted as
          // ready for the job it posts on reading the answer. Woken before
          // the job had ended, it could take this thread's core first, and
          // its next job would wake another thread.
          ++state->ready;
          lock.unlock();
          wake_main();
          lock.lock();
          --state->ready;
        }
        continue;
      }
      ++state->idle;
      const bool woken = state->wake.wait_for(
          lock, kIdleThreadLife, [&] { return state->stopped || !state->queue.empty(); });
      --state->idle;
      if (!woken) break;
    }
    --state->threads;
  }
};

ElasticPool::ElasticPool(std::size_t max_threads, bool driver_threads)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->driver = driver_threads;
}

ElasticPool::~ElasticPool() { stop(); }

void ElasticPool::enqueue(std::function<void()> job, bool answers_last) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) return;
  state_->queue.push_back({std::move(job), answers_last});
  // A ready thread takes the job without being woken; every queued job
  // beyond those and the idle threads gets a thread of its own.
  if (state_->queue.size() <= state_->ready) return;
  if (state_->queue.size() > state_->idle + state_->ready &&
      state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(&State::work, state_).detach();
  }
  lock.unlock();
  state_->wake.notify_one();
}

void ElasticPool::stop() {
  std::deque<State::Job> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    dropped.swap(state_->queue);
  }
  state_->wake.notify_all();
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

namespace {

struct Runtime {
  asio::io_context io{static_cast<int>(std::max(2u, std::thread::hardware_concurrency()))};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      io.get_executor()};
  asio::thread_pool blocking{16};
  // Driver calls can hang until their socket time-out: a thread each.
  ElasticPool driver{1024, true};
  ElasticPool disposal{256, true};
  asio::thread_pool store{1};
  std::vector<std::thread> threads;

  Runtime() {
    unsigned count = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < count; ++i) {
      threads.emplace_back([this] {
        t_runtime_worker = true;
        io.run();
      });
    }
  }
  // Exit must be prompt: the command threads are joined (they never block),
  // the pools are stopped and their queued jobs dropped, but a thread stuck
  // in a driver call, a keyring prompt or a store write is never waited for;
  // the process ends around it.
  void stop() {
    guard.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
    store.stop();
    blocking.stop();
    driver.stop();
    disposal.stop();
  }
};

std::once_flag g_once;
Runtime* g_runtime = nullptr;

Runtime& instance() {
  // Deliberately leaked: destroyed threads at static-destruction time would
  // race with GTK's own teardown, and destroying a pool would join threads
  // that may be stuck. shutdown() stops it explicitly.
  std::call_once(g_once, [] { g_runtime = new Runtime(); });
  return *g_runtime;
}

std::atomic<bool> g_main_ended{false};

// What the main context is to run, in the order posted: one queue and one
// source on the default context, woken through an eventfd that is written
// after the queue's lock is let go. (A source attached per delivery would
// wake the main thread while the poster still holds the context's lock,
// which the woken thread then often has to wait for: a second sleep.)
struct MainDeliveries {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  int fd = -1;
};

gboolean run_deliveries(gint fd, GIOCondition, gpointer data) {
  auto* deliveries = static_cast<MainDeliveries*>(data);
  eventfd_t count = 0;
  (void)eventfd_read(fd, &count);
  // Only what was queued so far: what these post goes to the next round.
  std::deque<std::function<void()>> due;
  {
    std::lock_guard lock(deliveries->mutex);
    due.swap(deliveries->queue);
  }
  for (auto& fn : due) {
    if (g_main_ended.load(std::memory_order_acquire)) break;
    // A C callback: nothing may escape into GLib.
    try {
      fn();
    } catch (...) {
    }
    fn = nullptr;
  }
  return G_SOURCE_CONTINUE;
}

MainDeliveries& main_deliveries() {
  // Leaked like the runtime: its source stays attached to the default
  // context for the life of the process.
  static MainDeliveries* deliveries = [] {
    auto* made = new MainDeliveries();
    made->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made->fd < 0) std::abort();
    GSource* source = g_unix_fd_source_new(made->fd, G_IO_IN);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, G_SOURCE_FUNC(run_deliveries), made, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return made;
  }();
  return *deliveries;
}

}  // namespace

asio::io_context& io() { return instance().io; }
asio::thread_pool& blocking_pool() { return instance().blocking; }
asio::thread_pool& store_executor() { return instance().store; }
ElasticPool& driver_pool() { return instance().driver; }
ElasticPool& disposal_pool() { return instance().disposal; }
void post_disposal(std::function<void()> job) { instance().disposal.post(std::move(job)); }
bool on_driver_thread() { return t_driver_thread; }
bool on_runtime_worker() {
  return t_runtime_worker || store_executor().get_executor().running_in_this_thread();
}

void expect_driver_thread(const char* what) {
  if (t_driver_thread) return;
  ++g_off_driver_thread;
#ifndef NDEBUG
  std::fprintf(stderr, "%s destroyed off the driver threads\n", what);
  std::abort();
#else
  (void)what;
#endif
}

std::size_t off_driver_thread_destructions() { return g_off_driver_thread.load(); }
asio::strand<asio::io_context::executor_type> new_strand() {
  return asio::make_strand(io().get_executor());
}

namespace {

// A round's jobs, taken one at a time by one command thread. A round that
// still has jobs waiting a millisecond after it left (or after it last got a
// thread) gets one more thread, up to all of them, so that one long job holds
// none behind it for longer than that; short jobs, the usual kind, are all
// done by the thread the round woke. Each thread sent for a round is a
// wake-up paid by its sender, several times a short job's own time.
struct Round {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  unsigned runners = 1;
};

// After this long with jobs waiting, a round gets another thread.
constexpr gint kRoundHelpAfterMs = 1;

void run_round(const std::shared_ptr<Round>& round) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(round->mutex);
      if (round->jobs.empty()) {
        --round->runners;
        return;
      }
      job = std::move(round->jobs.front());
      round->jobs.pop_front();
    }
    job();
  }
}

// The main thread's jobs of the current round of its loop. Sent from the
// prepare step of a source that comes before every other: GLib prepares the
// sources of each round, unlocked, before it polls, so the jobs queued while
// one round dispatched leave before the thread can sleep. (A job queued from
// another source's prepare step would wait for the next round; none is.)
struct MainJobs {
  std::vector<std::function<void()>> pending;
  // Rounds sent with more than one job, until none of theirs waits, and
  // when each last got a thread (monotonic, µs).
  std::vector<std::pair<std::shared_ptr<Round>, gint64>> watched;
};

MainJobs& main_jobs();

// Sends a thread to each watched round whose jobs have waited long enough,
// and forgets the rounds none of whose jobs waits or that have every thread
// there is. True while some are left.
bool help_rounds(MainJobs& jobs) {
  if (jobs.watched.empty()) return false;
  const gint64 now = g_get_monotonic_time();
  const std::size_t threads = instance().threads.size();
  std::erase_if(jobs.watched, [&](auto& watched) {
    auto& [round, helped] = watched;
    bool all_sent = false;
    {
      std::lock_guard lock(round->mutex);
      if (round->jobs.empty() || round->runners >= threads) return true;
      if (now - helped < kRoundHelpAfterMs * 1000) return false;
      all_sent = ++round->runners >= threads;
    }
    helped = now;
    asio::post(io(), [round] { run_round(round); });
    return all_sent;
  });
  return !jobs.watched.empty();
}

gboolean send_main_jobs(GSource*, gint* timeout) {
  MainJobs& jobs = main_jobs();
  if (!jobs.pending.empty()) {
    auto round = std::make_shared<Round>();
    round->jobs.assign(std::make_move_iterator(jobs.pending.begin()),
                       std::make_move_iterator(jobs.pending.end()));
    jobs.pending.clear();
    if (round->jobs.size() > 1) jobs.watched.emplace_back(round, g_get_monotonic_time());
    asio::post(io(), [round] { run_round(round); });
  }
  // The loop comes back to look at the rounds whose jobs wait, even when
  // nothing else happens meanwhile.
  *timeout = help_rounds(jobs) ? kRoundHelpAfterMs : -1;
  return FALSE;
}

gboolean never_ready(GSource*) { return FALSE; }
gboolean never_dispatched(GSource*, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs g_main_jobs_funcs = {send_main_jobs, never_ready, never_dispatched,
                                  nullptr,        nullptr,     nullptr};

MainJobs& main_jobs() {
  // Leaked like the runtime, its source attached for the life of the process.
  static MainJobs* jobs = [] {
    auto* made = new MainJobs();
    GSource* source = g_source_new(&g_main_jobs_funcs, sizeof(GSource));
    g_source_set_priority(source, G_PRIORITY_HIGH - 100);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return made;
  }();
  return *jobs;
}

}  // namespace

void post_to_workers(std::function<void()> job) {
  if (!on_main_thread() || g_main_ended.load(std::memory_order_acquire)) {
    asio::post(io(), std::move(job));
    return;
  }
  main_jobs().pending.push_back(std::move(job));
}

void post_to_main(std::function<void()> fn) {
  // g_main_context_invoke would run `fn` here when no thread owns the
  // context (before the loop starts, or between test iterations): always
  // queue instead.
  MainDeliveries& deliveries = main_deliveries();
  bool wake = false;
  {
    std::lock_guard lock(deliveries.mutex);
    // A queue that is not empty has its wake-up pending already.
    wake = deliveries.queue.empty();
    deliveries.queue.push_back(std::move(fn));
  }
  if (!wake) return;
  if (t_owed_main_wake != nullptr) {
    *t_owed_main_wake = true;
  } else {
    wake_main();
  }
}

namespace {

void wake_main() { (void)eventfd_write(main_deliveries().fd, 1); }

// The deadlines of at_deadline(): ordered by when they fall due, served by one
// timer that is touched only under the mutex (from any thread).
struct Deadlines {
  using Time = std::chrono::steady_clock::time_point;
  std::mutex mutex;
  std::optional<asio::steady_timer> timer;
  // The expiry the timer waits for, if it waits.
  std::optional<Time> armed;
  // A command thread is running due deadlines: the timer stays unarmed until
  // it is done, so no deadline fires before an earlier one has.
  bool firing = false;
  std::set<std::pair<Time, DeadlineId>> order;
  std::unordered_map<DeadlineId, std::pair<Time, std::function<void()>>> entries;
  DeadlineId next = 1;

  // Under the mutex: makes the timer wait for the earliest deadline unless it
  // already waits for that one or an earlier one.
  void arm() {
    if (firing || order.empty()) return;
    const Time earliest = order.begin()->first;
    if (armed && *armed <= earliest) return;
    if (!timer) timer.emplace(io().get_executor());
    armed = earliest;
    // Replaces a pending wait, which then ends with operation_aborted.
    timer->expires_at(earliest);
    timer->async_wait([this](boost::system::error_code ec) { expired(ec); });
  }

  // Under the mutex: takes out the deadlines due by now, earliest first.
  std::vector<std::function<void()>> take_due() {
    std::vector<std::function<void()>> due;
    const Time now = std::chrono::steady_clock::now();
    while (!order.empty() && order.begin()->first <= now) {
      auto entry = entries.find(order.begin()->second);
      due.push_back(std::move(entry->second.second));
      entries.erase(entry);
      order.erase(order.begin());
    }
    return due;
  }

  void expired(boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    std::unique_lock lock(mutex);
    // A wait that had already ended when it was replaced: the thread that is
    // firing runs whatever falls due meanwhile.
    if (firing) return;
    armed.reset();
    firing = true;
    // Off the lock: a deadline's work may take other locks, and those that
    // hold them may cancel deadlines. Whatever fell due while it ran is run
    // next, in its order, before the timer waits again.
    for (auto due = take_due(); !due.empty(); due = take_due()) {
      lock.unlock();
      for (auto& fire : due) {
        try {
          fire();
        } catch (...) {
        }
      }
      due.clear();
      lock.lock();
    }
    firing = false;
    arm();
  }
};

Deadlines& deadlines() {
  // Leaked like the runtime: its timer belongs to the io_context.
  static Deadlines* instance = new Deadlines();
  return *instance;
}

}  // namespace

DeadlineId at_deadline(std::chrono::steady_clock::duration limit, std::function<void()> fire) {
  Deadlines& d = deadlines();
  const auto when = std::chrono::steady_clock::now() + limit;
  std::lock_guard lock(d.mutex);
  const DeadlineId id = d.next++;
  d.order.emplace(when, id);
  d.entries.emplace(id, std::pair{when, std::move(fire)});
  d.arm();
  return id;
}

bool cancel_deadline(DeadlineId id) {
  Deadlines& d = deadlines();
  std::function<void()> dropped;
  {
    std::lock_guard lock(d.mutex);
    auto entry = d.entries.find(id);
    if (entry == d.entries.end()) return false;
    d.order.erase({entry->second.first, id});
    dropped = std::move(entry->second.second);
    d.entries.erase(entry);
  }
  // The timer keeps waiting for a deadline that is gone: it wakes once, then
  // waits for the next one. Taking a deadline back never touches it.
  return true;
}

void end_main_deliveries() { g_main_ended.store(true, std::memory_order_release); }
void reopen_main_deliveries() { g_main_ended.store(false, std::memory_order_release); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void shutdown() {
  if (g_runtime != nullptr) g_runtime->stop();
}

}  // namespace velnor::runtime
