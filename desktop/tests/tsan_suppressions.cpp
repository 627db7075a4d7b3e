// Linked into the test programs of the ThreadSanitizer build. GLib is not instrumented: its
// main-context wake-up (g_idle_add from a worker thread) synchronises through futexes that the
// sanitizer cannot see, so the copies and eventfd writes it makes on behalf of our posting
// thread are reported as races. Only accesses made inside GLib itself are suppressed.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n";
}
