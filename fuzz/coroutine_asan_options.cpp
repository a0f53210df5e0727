// Targets that run Asio coroutines: under clang 16, AddressSanitizer takes the way Asio recycles its
// coroutine frames for an allocation/deallocation mismatch and stops at once. The check is off for
// these targets only; ASAN_OPTIONS given at run time still take precedence.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
