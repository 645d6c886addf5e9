/*
 * Turns error numbers into text, and error codes too, through their number where the category
 * allows.
 */
#include "runtime/os_error.hpp"

namespace vorn {

std::string os_error_text(int error_number) {
  return std::generic_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& error) {
  // Other categories number errors their own way, so generic_category() would misdescribe their
  // values.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace vorn
