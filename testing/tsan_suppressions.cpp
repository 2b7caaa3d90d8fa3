// ThreadSanitizer's built-in suppressions for every test program (compiled
// only into ThreadSanitizer builds).
//
// Asio counts the owners of a type-erased executor's target with a release
// decrement and, on the last one, a standalone acquire fence before it deletes
// the target (boost/asio/detail/atomic_count.hpp, ref_count_down). That is
// sound, but ThreadSanitizer does not model standalone fences (g++ warns so
// with -Wtsan), so it reports the delete as racing with another thread's
// earlier decrement. The pattern matches only reports one of whose stacks is
// in that function.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:boost::asio::detail::ref_count_down\n"; }
#endif
