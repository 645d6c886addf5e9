// The OS error text that messages pass on: the system's description of an
// error number, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace vorn {

std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

// What a message says when work handed to a blocking thread could not be
// completed.
inline constexpr const char* background_task_failed = "background task failed";

}  // namespace vorn
