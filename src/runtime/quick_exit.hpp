// Ending the process at once, without running destructors or exit handlers.
#pragma once

namespace vorn {

// As ::_exit(status). In a build with LeakSanitizer, its leak check runs
// first, which _exit would skip; a leak ends the process with the
// sanitizer's failure status instead.
[[noreturn]] void exit_at_once(int status);

}  // namespace vorn
