// The URL reader against the web-platform-tests data: every case of
// urltestdata.json and toascii.json, and IdnaTestV2.json with the
// differences that come from ICU's Unicode tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/url.hpp"
#include "wpt_data.hpp"

namespace vorn {
namespace {

using nlohmann::json;
using test::load_wpt_json;

// Parses the query into pairs and writes them out again, which gives the normalised text the data
// lists under searchParams. A URL without a query gives the same result as one with an empty
// query.
std::string search_params(const Url& url) {
  return serialize_form_urlencoded(parse_form_urlencoded(url.query.value_or("")));
}

TEST(UrlReader, PassesEveryUrlTestDataCase) {
  const json cases = load_wpt_json("urltestdata.json");
  int checked = 0;
  for (const json& entry : cases) {
    // The array mixes plain strings, used as section notes, with the case objects.
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    SCOPED_TRACE("input " + json(input).dump() + " base " + entry["base"].dump());
    std::optional<Url> base;
    if (entry["base"].is_string()) {
      base = parse_url(entry["base"].get<std::string>());
      // A base that does not parse would make the case meaningless, so it stops the test.
      ASSERT_TRUE(base.has_value());
    }
    const auto url = parse_url(input, base ? &*base : nullptr);
    ++checked;
    if (entry.value("failure", false)) {
      // The streamed text is evaluated only when the expectation fails, that is, when there is a
      // URL to print.
      EXPECT_FALSE(url.has_value()) << "parsed as " << href(*url);
      continue;
    }
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(href(*url), entry["href"]);
    EXPECT_EQ(protocol(*url), entry["protocol"]);
    EXPECT_EQ(url->username, entry["username"]);
    EXPECT_EQ(url->password, entry["password"]);
    EXPECT_EQ(host_and_port(*url), entry["host"]);
    EXPECT_EQ(host_text(*url), entry["hostname"]);
    EXPECT_EQ(port_text(*url), entry["port"]);
    EXPECT_EQ(pathname(*url), entry["pathname"]);
    EXPECT_EQ(search_text(*url), entry["search"]);
    EXPECT_EQ(hash_text(*url), entry["hash"]);
    // Only some cases state an origin or search parameters; the others are checked without them.
    if (entry.contains("origin")) {
      EXPECT_EQ(origin(*url), entry["origin"]);
    }
    if (entry.contains("searchParams")) {
      EXPECT_EQ(search_params(*url), entry["searchParams"]);
    }
    // A serialised URL reads back as itself.
    const auto again = parse_url(href(*url));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(href(*again), href(*url));
  }
  // Pins the number of cases, so a shortened data file or a filter that skips too much cannot pass
  // unnoticed. It has to change together with the data.
  EXPECT_EQ(checked, 866);
}

TEST(UrlReader, PassesEveryToAsciiCase) {
  const json cases = load_wpt_json("toascii.json");
  int checked = 0;
  for (const json& entry : cases) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    SCOPED_TRACE("input " + json(input).dump());
    // The domain is tested through the whole reader by placing it as the host of a plain https
    // URL. The path "/x" shows that the host ended where it should.
    const auto url = parse_url("https://" + input + "/x");
    ++checked;
    if (entry["output"].is_null()) {
      EXPECT_FALSE(url.has_value()) << "host " << host_text(*url);
      continue;
    }
    ASSERT_TRUE(url.has_value());
    // No port is written, so the host with and without port must give the same text.
    EXPECT_EQ(host_and_port(*url), entry["output"]);
    EXPECT_EQ(host_text(*url), entry["output"]);
    EXPECT_EQ(pathname(*url), "/x");
  }
  EXPECT_EQ(checked, 47);
}

// IdnaTestV2.json follows Unicode 16's UTS #46 tables; ICU on Debian 12 (ICU
// 72) carries Unicode 15.0. A case may differ only when its input holds one
// of these code points, whose treatment changed in between.
struct TableChange {
  const char* reason;
  // Both ends of a range are included, so a single code point is written twice.
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// The list lives for the whole program, so the pointers that table_change_in returns stay valid.
const std::vector<TableChange>& unicode_table_changes() {
  static const std::vector<TableChange> changes = {
      {"Georgian capitals map to small letters since Unicode 15.1", {{0x10A0, 0x10C5}}},
      {"Hangul fillers and U+17B4 are ignored since Unicode 15.1",
       {{0x115F, 0x1160}, {0xFFA0, 0xFFA0}, {0x17B4, 0x17B4}}},
      {"U+2132, U+2183 and U+04C0 map to small letters since Unicode 15.1",
       {{0x2132, 0x2132}, {0x2183, 0x2183}, {0x04C0, 0x04C0}}},
      {"U+1E9E maps to U+00DF since Unicode 15.1", {{0x1E9E, 0x1E9E}}},
      {"U+1D175 is ignored since Unicode 15.1", {{0x1D175, 0x1D175}}},
      {"Some CJK compatibility ideographs map to other ideographs since Unicode 15.1",
       {{0x2F868, 0x2F868}, {0x2F874, 0x2F874}, {0x2F91F, 0x2F91F}, {0x2F95F, 0x2F95F}, {0x2F9BF, 0x2F9BF}}},
  };
  return changes;
}

// Returns the first listed change that covers a code point of the input, or null if there is none.
const TableChange* table_change_in(const std::string& input) {
  // The inputs are valid UTF-8; decode just enough to compare code points.
  for (std::size_t i = 0; i < input.size();) {
    const auto lead = static_cast<unsigned char>(input[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For E1 BA 9E the lead gives 1, the next byte makes it 0x7A and the last 0x1E9E, which
    // is in the table.
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + k < input.size(); ++k) c = (c << 6) | (input[i + k] & 0x3F);
    i += length;
    for (const auto& change : unicode_table_changes()) {
      for (const auto& [first, last] : change.ranges) {
        if (c >= first && c <= last) return &change;
      }
    }
  }
  return nullptr;
}

TEST(UrlReader, PassesIdnaTestV2ExceptUnicodeTableChanges) {
  const json cases = load_wpt_json("IdnaTestV2.json");
  int passed = 0;
  int known_differences = 0;
  for (const json& entry : cases) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    if (input.empty()) continue;
    const auto url = parse_url("https://" + input + "/x");
    // A null output means the host must be refused. Otherwise both the host and the whole
    // serialised URL have to agree.
    const bool ok = entry["output"].is_null()
                        ? !url.has_value()
                        : url.has_value() && host_text(*url) == entry["output"] &&
                              href(*url) == "https://" + entry["output"].get<std::string>() + "/x";
    if (ok) {
      // The table is consulted only after a mismatch, so a case that holds a changed code point
      // and still agrees counts as passed. Newer Unicode tables in ICU would only move cases from
      // one count to the other.
      ++passed;
    } else if (table_change_in(input) != nullptr) {
      ++known_differences;
    } else {
      ADD_FAILURE() << "input " << json(input).dump() << " expected " << entry["output"].dump() << " got "
                    << (url ? json(host_text(*url)).dump() : "failure");
    }
  }
  RecordProperty("passed", passed);
  RecordProperty("known_differences", known_differences);
  std::cout << "IdnaTestV2: " << passed << " passed, " << known_differences
            << " differ through Unicode table changes\n";
}

TEST(UrlReader, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
  struct Case {
    std::string input;
    std::optional<std::string> href;
  };
  // A sequence cut short, such as E2 82, becomes one replacement character, but ED A0 80, an
  // encoded surrogate, becomes three, one for each byte. In a host the replacement character is
  // not allowed, so that URL is refused. The explicit length of 13 keeps the NUL byte, at which a
  // plain literal would end.
  const std::vector<Case> cases = {
      {"https://x/\xff", "https://x/%EF%BF%BD"},
      {"https://x/?\xc3", "https://x/?%EF%BF%BD"},
      {"https://x/#\xe2\x82", "https://x/#%EF%BF%BD"},
      {"non-special:\xed\xa0\x80", "non-special:%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://\xff.example/", std::nullopt},
      {std::string("https://x/a\0b", 13), "https://x/a%00b"},
  };
  for (const auto& c : cases) {
    // The default dump throws on text that is not UTF-8, which these inputs are on purpose.
    SCOPED_TRACE(json(c.input).dump(-1, ' ', false, json::error_handler_t::replace));
    const auto url = parse_url(c.input);
    ASSERT_EQ(url.has_value(), c.href.has_value());
    if (url) {
      EXPECT_EQ(href(*url), *c.href);
    }
  }
}

TEST(UrlReader, ParsesFormUrlencodedData) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between "&" are dropped, but a lone "=" is a pair of empty strings. Only the
  // first "=" splits, so "a=b=c" has the value "b=c". A plus becomes a space before escapes are
  // decoded, so "%2B" stays a plus. Malformed escapes stay as written, and repeated names keep
  // their order.
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"", {}},
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"&&a&=&", {{"a", ""}, {"", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+%2B+d", {{"a b", "c + d"}}},
      {"%76=%E2%82%AC", {{"v", "\xe2\x82\xac"}}},
      {"%FF=%C3", {{"\xef\xbf\xbd", "\xef\xbf\xbd"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"v=1&v=2", {{"v", "1"}, {"v", "2"}}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(parse_form_urlencoded(input), expected);
  }
}

}  // namespace
}  // namespace vorn
