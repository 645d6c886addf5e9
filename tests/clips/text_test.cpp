// yt-dlp's standard error becomes one line for the page; bytes from outside
// are repaired, never refused.
#include <gtest/gtest.h>

#include <string>

#include "clips/utf8.hpp"
#include "clips/ytdlp_error.hpp"

namespace vorn {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

struct ErrorCase {
  const char* name;
  std::string stderr_bytes;
  std::string detail;  // what follows "YouTube download failed: "
};

// The rows pin down the order of the steps: the first line holding "ERROR:" is taken and trimmed,
// labels at its start are stripped one after another, and the rest is trimmed again. So
// "ERROR:ERROR:ERROR: twice" gives "twice", but "ERROR: ERROR: once" keeps its second label, since
// a blank stands before it. The limit counts characters: 250 two-byte letters are cut to 200,
// which is 400 bytes.
TEST(YtdlpErrorText, TakesTheFirstErrorLine) {
  const ErrorCase cases[] = {
      {"warning then error", "WARNING: [youtube] slow\nERROR: [youtube] abc: Video unavailable\nERROR: later\n",
       "[youtube] abc: Video unavailable"},
      {"error label alone", "ERROR:\n", ""},
      {"error label alone with blanks", "  ERROR:   \n", ""},
      {"error mid-line kept whole", "  something ERROR: went wrong \n", "something ERROR: went wrong"},
      {"label repeated without blanks", "ERROR:ERROR:ERROR: twice\n", "twice"},
      {"label after a blank stays", "ERROR: ERROR: once\n", "ERROR: once"},
      {"no error line", "WARNING: only a warning\n[info] done\n", "yt-dlp couldn't download this video"},
      {"nothing at all", "", "yt-dlp couldn't download this video"},
      {"small letters don't count", "error: quiet\n", "yt-dlp couldn't download this video"},
      {"crlf line breaks", "WARNING: x\r\nERROR: reason\r\nmore\r\n", "reason"},
      {"carriage return inside a line", "ERROR: a\rb\n", "a\rb"},
      {"last line without break", "WARNING: x\nERROR: tail", "tail"},
      {"unicode blanks trimmed", "ERROR: \xC2\xA0wide\xE3\x80\x80\n", "wide"},
      {"invalid utf-8 replaced", "ERROR: bad \xFF\xFE byte\n", "bad " + fffd + fffd + " byte"},
      {"truncated sequence is one replacement", "ERROR: cut \xE2\x82\n", "cut " + fffd},
      {"invalid bytes before the error line", "\xC0\xAF\nERROR: fine\n", "fine"},
      {"200 characters, not bytes", "ERROR: " + repeat("\xC3\xA9", 250) + "\n", repeat("\xC3\xA9", 200)},
      {"exactly 200 kept", "ERROR: " + repeat("x", 200), repeat("x", 200)},
      {"201 cut to 200", "ERROR: " + repeat("y", 200) + "z", repeat("y", 200)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ytdlp_error_text(c.stderr_bytes), "YouTube download failed: " + c.detail) << c.name;
  }
}

// A byte that can't continue the sequence before it starts a new subpart. After ED the next byte
// must lie in 80 to 9F, so ED A0 80 breaks at once and gives three replacements, while F1 80 80 is
// a valid beginning that is merely cut short and gives one.
TEST(RepairUtf8, ReplacesEachMaximalSubpart) {
  // Some literals are split because \x takes in every hex digit that follows: "\x80b" would be
  // read as one escape. The row with a NUL passes its length, or the string would end there.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xAC"},  // é € 🎬 stay
      {"\x80", fffd},                                   // a lone continuation byte
      {"\xC0\xAF", fffd + fffd},                        // overlong lead: each byte on its own
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"a\xF1\x80\x80" "b", "a" + fffd + "b"},          // a truncated four-byte sequence is one subpart
      {"\xE1\x80", fffd},                               // truncated at the end
      {"\xF0\x9F\x8E", fffd},
      {"\xFF" "a\xFE", fffd + "a" + fffd},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(repair_utf8(c.bytes), c.text) << c.text;
}

}  // namespace
}  // namespace vorn
