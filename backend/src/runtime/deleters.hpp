// Deleters and thread checks for objects bound to one kind of thread: GTK and
// WebKit objects the main thread must release, driver objects whose
// destruction talks to a server. Apart from runtime.hpp so that a header
// holding such an object does not pull in all of Asio.
#pragma once

#include <cstddef>
#include <functional>

namespace velnor::runtime {

// Queues `fn` on the GTK main context; it never runs inline, not even when
// the caller could own the context, so GTK and WebKit are touched only by the
// thread that runs the main loop. Once end_main_deliveries() was called, a
// queued `fn` is dropped instead of run (on the main thread when the context
// is still iterated, otherwise never).
void post_to_main(std::function<void()> fn);

// True on the thread that currently owns the GTK main context (the one running
// the main loop, or pumping it in a test).
bool on_main_thread();

// Whether the calling thread is one of the driver pools' threads.
bool on_driver_thread();

// Queues `job` on the pool that destroys driver objects (cursors, popped
// clients, pools), which may talk to a server.
void post_disposal(std::function<void()> job);

// A deleter for objects that only the main thread may release (WebKit and GTK
// objects): deletes at once there, queues the deletion anywhere else.
template <typename T>
struct MainThreadDelete {
  void operator()(T* held) const {
    if (on_main_thread()) {
      delete held;
    } else {
      post_to_main([held] { delete held; });
    }
  }
};

// The deleter of a type whose destruction talks to a server: wherever the
// last owner lets go, the object is destroyed on a driver thread.
template <typename T>
struct OnDriverThread {
  void operator()(T* object) const {
    if (on_driver_thread()) {
      delete object;
    } else {
      post_disposal([object] { delete object; });
    }
  }
};

// Checks, where an object that talks to a server is destroyed, that this is
// a driver thread: counted always, fatal in a debug build.
void expect_driver_thread(const char* what);
// How many such destructions happened elsewhere (for tests).
std::size_t off_driver_thread_destructions();

}  // namespace velnor::runtime
