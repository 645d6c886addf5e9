// The desktop launcher: opens an address with the desktop's default
// application for it (the web browser, the mail program).
#pragma once

#include <string>

namespace vorn::shell {

// Fire and forget: whether an application opens it is not reported.
void open_with_desktop(const std::string& address);

}  // namespace vorn::shell
