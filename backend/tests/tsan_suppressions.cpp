// Suppressions for the whole test binary under ThreadSanitizer.
//
// GLib, GIO and libsecret are not built with ThreadSanitizer: memory they hand
// between their own worker threads (D-Bus) and the caller is synchronised where
// it cannot see, and is reported as raced. Reports with a frame inside them are
// dropped.
//
// The driver (libmongoc, libbson) is not built with it either. Its threads
// share a topology description that they publish and release through the
// driver's own atomics, so one thread freeing an old description's replies
// after another read them is reported as raced. Such a free is made by the
// driver itself, not by a document of ours: libmongoc calls bson_destroy, and
// a report that names a frame of libmongoc is dropped. Our own documents are
// destroyed by our own code, so races on them still halt the run.
//
// Uninstrumented code leaves no frame of its own in a report, only the
// caller of the intercepted call (free, inside bson_destroy). So bson_destroy
// is interposed here, built with the sanitizer: its entry records the address
// it was called from, and a free by the driver then shows its libmongoc frame.
#if defined(__SANITIZE_THREAD__)
#include <bson/bson.h>
#include <dlfcn.h>

extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so.0\nrace:libgio-2.0.so.0\nrace:libgobject-2.0.so.0\n"
         "race:libsecret-1.so.0\n"
         "race:libmongoc-1.0.so.0\n";
}

void bson_destroy(bson_t* bson) {
  using Destroy = void (*)(bson_t*);
  static const auto real = reinterpret_cast<Destroy>(dlsym(RTLD_NEXT, "bson_destroy"));
  real(bson);
}
#endif
