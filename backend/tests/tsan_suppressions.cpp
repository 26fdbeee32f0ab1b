// Suppressions for the whole test binary under ThreadSanitizer.
//
// GLib, GIO and libsecret are not built with ThreadSanitizer: memory they hand
// between their own worker threads (D-Bus) and the caller is synchronised where
// it cannot see, and is reported as raced. Reports with a frame inside them are
// dropped.
//
// The driver (libmongoc, libbson) is not built with it either, but only the
// threads it starts itself are excused: its server monitors (each created by
// mongoc_server_monitor_run) free the replies they read while our threads read
// the topology under the driver's own lock and atomics, which the sanitizer
// cannot see. Any other report through the driver, from threads of ours, still
// halts the run.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\nrace:libgio-2.0.so.0\nrace:libgobject-2.0.so.0\n"
         "race:libsecret-1.so.0\n"
         "race:mongoc_server_monitor_run\n";
}
#endif
