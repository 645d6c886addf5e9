/*
 * Fills a fixed HTML template by replacing its marks with the countdown, the host and the reason.
 * The reason is first brought onto one line, and both outside texts are escaped before they enter
 * the markup. One number feeds the style rules, the animation and the spoken sentence, so they
 * agree. The functions keep no state between calls.
 */
#include "shell/window/unreachable_view.hpp"

namespace vorn::shell {
namespace {

// Like offline/index.html. The seconds count down through an animated
// integer custom property, then "Retrying…" takes their place. That
// drawing is hidden from screen readers, which read one sentence instead.
constexpr std::string_view view_template = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Can't reach @HOST@</title>
<style>
html, body { height: 100%; margin: 0; }
body {
  background: #0b0b0f;
  color: #f4f4f5;
  font: 16px/1.5 system-ui, sans-serif;
  display: flex;
  flex-direction: column;
  align-items: center;
  justify-content: center;
  text-align: center;
}
.reason {
  color: #a1a1aa;
  font-size: 14px;
  max-width: 80vw;
  white-space: nowrap;
  overflow: hidden;
  text-overflow: ellipsis;
}
.retry { display: grid; }
.retry > span { grid-area: 1 / 1; }
@property --left { syntax: "<integer>"; inherits: false; initial-value: @SECONDS@; }
.seconds::after {
  counter-reset: left var(--left);
  content: counter(left);
  animation: count @SECONDS@s steps(@SECONDS@, end) forwards;
}
@keyframes count { from { --left: @SECONDS@; } to { --left: 0; } }
.counting { animation: gone 0s @SECONDS@s forwards; }
.now { opacity: 0; animation: shown 0s @SECONDS@s forwards; }
@keyframes gone { to { opacity: 0; } }
@keyframes shown { to { opacity: 1; } }
.spoken {
  position: absolute;
  width: 1px;
  height: 1px;
  overflow: hidden;
  clip: rect(0 0 0 0);
  white-space: nowrap;
}
</style>
</head>
<body>
<h1>vorn</h1>
<p>Can't reach <strong>@HOST@</strong>.</p>
<p class="reason">@REASON@</p>
<p class="retry"><span class="counting" aria-hidden="true">Retrying in <span class="seconds"></span> s…</span><span class="now" aria-hidden="true">Retrying…</span><span class="spoken">Retrying in @SECONDS_WORDS@.</span></p>
</body>
</html>
)html";

// The search goes on behind the inserted value, so a value that contains the mark itself is not
// expanded again and the loop ends. `mark` must not be empty.
void replace_all(std::string& text, std::string_view mark, std::string_view value) {
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
}

}  // namespace

// One pass over the input, so the "&" of an entity just written is not escaped again: "<a&b"
// becomes "&lt;a&amp;b". Other bytes, those of UTF-8 sequences included, pass unchanged.
std::string escape_html(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string one_line(std::string_view text) {
  std::string line;
  bool space_pending = false;
  for (char c : text) {
    // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass for control
    // characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == ' ') {
      // A space is only owed here, and written once another character follows. So "\n a\t\tb "
      // becomes "a b": nothing is owed before the first character, and what is owed at the end is
      // never paid.
      space_pending = !line.empty();
      continue;
    }
    if (space_pending) line += ' ';
    space_pending = false;
    line += c;
  }
  return line;
}

// A pause of 0 is shown as 1, because steps(0, end) is not valid CSS and the countdown would lose
// its animation.
std::string unreachable_view(std::string_view host, std::string_view reason, unsigned seconds) {
  std::string page(view_template);
  // The seconds first: the host and the reason are outside text.
  const unsigned shown = seconds == 0 ? 1 : seconds;
  // "@SECONDS@" doesn't match inside this longer mark, whose "SECONDS" is followed by "_". The
  // unit follows the number: "1 second", "2 seconds".
  replace_all(page, "@SECONDS_WORDS@", std::to_string(shown) + (shown == 1 ? " second" : " seconds"));
  replace_all(page, "@SECONDS@", std::to_string(shown));
  replace_all(page, "@HOST@", escape_html(host));
  replace_all(page, "@REASON@", escape_html(one_line(reason)));
  return page;
}

}  // namespace vorn::shell
