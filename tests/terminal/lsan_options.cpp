// The leak checker's options for this test program in the sanitizer build.
//
// A test here loads and frees the simulated terminal's libraries, several of
// which keep thread-local state; once enough of them were loaded for the
// loader to grow a thread's table of dynamic TLS blocks, this compiler's leak
// checker follows a stale entry of a freed library at exit and crashes in its
// own tracer ("Tracer caught signal 11"), after every test has passed. The
// checker therefore does not scan thread-local storage in this program (no
// object of ours lives only there at exit: the main thread's thread_local
// objects are destroyed before the check), and the loader's own table, which
// it then no longer sees from the thread, is not a leak of ours (its table
// of dynamic TLS blocks and the slot records of the libraries loaded).
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_resize_dtv\nleak:_dl_add_to_slotinfo\n"; }
