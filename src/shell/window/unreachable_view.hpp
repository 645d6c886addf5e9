// vorn's own view for a main-frame load that failed, in place of the web
// engine's error page: dark like the offline page, centred, naming the host
// that can't be reached, the engine's reason in one line, and the countdown
// to the next try. It carries no script and allows none (its own
// Content-Security-Policy); the countdown runs in CSS alone.
#pragma once

#include <string>
#include <string_view>

namespace vorn::shell {

// The view's document. `reason` is the engine's text, shown on one line.
std::string unreachable_view(std::string_view host, std::string_view reason, unsigned seconds);

// `text` as HTML text or attribute content: & < > " ' escaped.
std::string escape_html(std::string_view text);

// `text` on one line: every run of line breaks, tabs and other control
// characters becomes one space; leading and trailing spaces go.
std::string one_line(std::string_view text);

}  // namespace vorn::shell
