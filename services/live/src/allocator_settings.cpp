// The allocator's settings, read by jemalloc when the executable is linked
// with it (see CMakeLists.txt); with glibc's malloc this is an unused symbol.
//
// jemalloc gives back the pages that freed memory leaves, after a decay of a
// few seconds; by default it does that work only when the arena that holds
// them allocates or frees again, which a loop whose crowd has left no longer
// does. Its background thread purges them on time instead: main starts it
// (memory_trim.hpp) once the worker threads exist, rather than this setting
// at the first allocation, so that a start that cannot create threads fails
// with its own one line. The setting here keeps the thread off until then.

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): jemalloc's documented hook
extern "C" const char* malloc_conf;
const char* malloc_conf = "background_thread:false";
