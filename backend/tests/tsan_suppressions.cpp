// Suppressions for the whole test binary under ThreadSanitizer.
//
// GLib, GIO and libsecret are not built with ThreadSanitizer: memory they hand
// between their own worker threads (D-Bus) and the caller is synchronised where
// it cannot see, and is reported as raced. Reports with a frame inside them are
// dropped.
//
// The driver (libmongoc, libbson) is not built with it either, and only the
// one race it shows is excused: a server-monitor thread of the driver frees
// the previous server reply (bson_destroy) after publishing the new topology
// through the driver's own atomics, while our thread copies the topology under
// the driver's lock. The monitor thread's own functions are internal to the
// library and appear in no stack, so its one visible frame is named. Every
// other report through the driver still halts the run.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\nrace:libgio-2.0.so.0\nrace:libgobject-2.0.so.0\n"
         "race:libsecret-1.so.0\n"
         "race:bson_destroy\n";
}
#endif
