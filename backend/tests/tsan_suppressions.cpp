// Suppressions for the whole test binary under ThreadSanitizer.
//
// GLib, GIO, libsecret, libmongoc and libbson are not built with
// ThreadSanitizer: memory they hand between their own worker threads (D-Bus,
// the driver's server monitors) and the caller is synchronised where it cannot
// see, and is reported as raced. Reports with a frame inside them are dropped;
// races in our own code still halt the run.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\nrace:libgio-2.0.so.0\nrace:libgobject-2.0.so.0\n"
         "race:libsecret-1.so.0\nrace:libmongoc-1.0.so.0\nrace:libbson-1.0.so.0\n";
}
#endif
