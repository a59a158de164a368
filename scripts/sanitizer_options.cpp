// Built into every program when the build has sanitizers on. Programs on the virtual generator
// run under umockdev's preload library, which comes before the sanitizer runtime in the load
// order; the runtime would refuse to start.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// What the system's own libraries keep for the life of the process is not ours to report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libtango.so\nleak:libomniORB4.so\nleak:libzmq.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
