// What every test process of an AddressSanitizer build starts with; ASAN_OPTIONS from the
// environment is read after this and overrides it flag by flag.
//
// intercept_tls_get_addr=0: the leak check's own bookkeeping of dynamic TLS (the blocks of a
// dlopen()ed library's thread_locals, such as libnuvrel_app.so's) is wrong on this glibc. A block
// that starts 16 bytes into a page is taken for the layout of an older glibc, and its bounds are
// read from the 16 bytes before it, which here are the allocator's own chunk header. The check
// then scans a range from near address zero, and its tracer dies at exit ("Tracer caught
// signal 11") before it reports anything, real leaks included. Where the block lands only
// follows how many small allocations came first, so an unrelated change to a test or to its
// environment turns it on or off. Without the bookkeeping the blocks are still seen:
// glibc allocates them with the instrumented malloc and lists them in each thread's DTV,
// which the check reaches from the thread's control block.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
