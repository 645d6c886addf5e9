/*
 * Ends the process through _exit, first running LeakSanitizer's check in builds where the compiler
 * reports address or leak sanitizing.
 */
#include "runtime/quick_exit.hpp"

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VORN_LEAK_CHECK 1
#endif
#endif

#ifdef VORN_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vorn {

void exit_at_once(int status) {
#ifdef VORN_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace vorn
