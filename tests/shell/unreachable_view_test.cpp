// vorn's unreachable view: outside text (the host, the engine's reason)
// reaches it only as escaped text on one line, and it allows no script.
#include <gtest/gtest.h>

#include <string>

#include "shell/window/unreachable_view.hpp"

namespace vorn::shell {
namespace {

TEST(UnreachableView, TheReasonIsEscapedTextOnOneLine) {
  struct Case {
    std::string reason, shown;
  };
  // The fourth case folds each run of whitespace to one space and drops the trailing one: "\r\n\t"
  // and the double space both shrink to a single space. The last case holds text shaped like the
  // page's own placeholders, which must survive as typed, so an inserted reason must not be
  // searched for placeholders again.
  const Case cases[] = {
      {"Error resolving “vorn.example”: Temporary failure in name resolution",
       "Error resolving “vorn.example”: Temporary failure in name resolution"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b \"quoted\" 'single'", "a &amp; b &quot;quoted&quot; &#39;single&#39;"},
      {"first line\r\n\tsecond  line\n", "first line second line"},
      {"@HOST@ @SECONDS@", "@HOST@ @SECONDS@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string page = unreachable_view("vorn.example", c.reason, 4);
    // Matching the enclosing tags as well makes a stray space at either end of the reason fail.
    EXPECT_NE(page.find("<p class=\"reason\">" + c.shown + "</p>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script"), std::string::npos);
  }
}

TEST(UnreachableView, NamesTheHostAndCountsDownFromThePause) {
  const std::string page = unreachable_view("vorn.example", "Connection refused", 8);
  EXPECT_NE(page.find("<title>Can't reach vorn.example</title>"), std::string::npos);
  EXPECT_NE(page.find("Can't reach <strong>vorn.example</strong>."), std::string::npos);
  EXPECT_NE(page.find("initial-value: 8;"), std::string::npos);
  // Eight steps over eight seconds move the count once a second, so both numbers must follow the
  // pause.
  EXPECT_NE(page.find("animation: count 8s steps(8, end) forwards;"), std::string::npos);
  // Read out as one sentence; the drawn countdown is hidden from screen readers.
  EXPECT_NE(page.find("<span class=\"spoken\">Retrying in 8 seconds.</span>"), std::string::npos) << page;
  EXPECT_NE(page.find("<span class=\"counting\" aria-hidden=\"true\">"), std::string::npos) << page;
  // A pause of 1 takes the singular "second"; the reason is empty here.
  EXPECT_NE(unreachable_view("vorn.example", "", 1).find("Retrying in 1 second."), std::string::npos);
  // The policy blocks scripts by itself, apart from the escaping, and admits inline styles.
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
  for (const char* placeholder : {"@HOST@", "@REASON@", "@SECONDS@"}) {
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder << " was left";
  }
}

}  // namespace
}  // namespace vorn::shell
