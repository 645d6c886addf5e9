// Host parsing for the URL reader. Domains go through ICU's UTS #46
// implementation because it exposes every option the URL Standard sets
// (hyphen and length checks off, bidi and joiner checks on, nontransitional
// processing, STD3 rules off).
#include "url/host.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/uidna.h>

#include "url/punycode.hpp"
#include "url/text.hpp"

namespace vorn::url_host {
namespace {

using namespace vorn::url_text;

// ---- UTS #46 ----------------------------------------------------------------

struct UidnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using UidnaHandle = std::unique_ptr<UIDNA, UidnaCloser>;

// An ICU UTS #46 object is immutable once made and safe to share between
// threads. Tasks may still read URLs while a program exits: never closed.
const UIDNA* uts46() {
  // A local static is initialised once even when several threads make the first call together. If
  // ICU can't open the object, the null handle is kept, and each later conversion reports
  // `failed`.
  static const UidnaHandle& handle = *new UidnaHandle([] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return UidnaHandle(U_SUCCESS(status) ? idna : nullptr);
  }());
  return handle.get();
}

// Errors ICU reports for checks that the URL Standard switches off
// (CheckHyphens=false, VerifyDnsLength=false).
constexpr std::uint32_t ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// `failed` means that ICU gave no text; `errors` holds the bits that remain, after the ignored
// ones, for a text it did give, which uts46_to_ascii may still accept.
struct IcuResult {
  std::string ascii;
  std::uint32_t errors = 0;
  bool failed = false;
};

IcuResult icu_to_ascii(std::string_view name) {
  IcuResult result;
  const UIDNA* idna = uts46();
  if (idna == nullptr || name.size() > 0x7FFFFFFF) {
    result.failed = true;
    return result;
  }
  // A 10-byte name gets 104 bytes. When the buffer is too small, ICU returns the length it needs,
  // and the second and last attempt uses that plus one byte.
  std::string buffer(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()),
                                                  buffer.data(), static_cast<int32_t>(buffer.size()),
                                                  &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      buffer.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    buffer.resize(static_cast<std::size_t>(length));
    result.ascii = std::move(buffer);
    result.errors = info.errors & ~ignored_errors;
    return result;
  }
  result.failed = true;
  return result;
}

// Gives at least one label, so callers may use back() unchecked: "" gives one empty label, "a."
// gives "a" and "", "a..b" gives three. The views point into `domain`, which must outlive them.
std::vector<std::string_view> split_labels(std::string_view domain) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const auto dot = domain.find('.', start);
    labels.push_back(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// Either case counts, since domain_to_ascii asks this before anything is lower-cased. A true
// result also means that four characters can be cut off, as valid_a_label does.
bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') &&
         label[2] == '-' && label[3] == '-';
}

// An A-label must decode to a label with non-ASCII code points that does not
// itself begin with "xn--" (UTS #46 since Unicode 15.1; older ICU tables do
// not check this).
bool valid_a_label(std::string_view label) {
  const auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  bool any_non_ascii = false;
  for (char32_t c : *decoded) any_non_ascii = any_non_ascii || c >= 0x80;
  // In Punycode "xn--abc-" decodes to plain "abc", which must not have a second spelling as an
  // A-label.
  if (!any_non_ascii) return false;
  return !(decoded->size() >= 4 && ascii_lower((*decoded)[0]) == 'x' && ascii_lower((*decoded)[1]) == 'n' &&
           (*decoded)[2] == '-' && (*decoded)[3] == '-');
}

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  IcuResult whole = icu_to_ascii(domain);
  if (whole.failed) return std::nullopt;
  // An equality, not a bit test: a bidi error together with another remaining error takes the
  // branch below and is refused.
  if (whole.errors == UIDNA_ERROR_BIDI) {
    // ICU applies the bidi rule to every label once any label is right to
    // left, which refuses hosts such as "1.<Arabic label>" that the URL
    // Standard accepts; the rule is applied to each label on its own instead.
    for (std::string_view label : split_labels(whole.ascii)) {
      if (label.empty()) continue;
      const IcuResult single = icu_to_ascii(label);
      // On its own, a label comes under the bidi rule only through its own right-to-left
      // characters, so "1" passes here.
      if (single.failed || single.errors != 0) return std::nullopt;
    }
  } else if (whole.errors != 0) {
    return std::nullopt;
  }
  // This runs over ICU's output, so it covers labels that came in with "xn--" as well as those ICU
  // has just encoded.
  for (std::string_view label : split_labels(whole.ascii)) {
    if (starts_with_xn(label) && !valid_a_label(label)) return std::nullopt;
  }
  // A member of a local variable isn't moved implicitly on return; without std::move the string
  // would be copied.
  return std::move(whole.ascii);
}

// '%' is not in this set, so an opaque host keeps its escapes. A domain is decoded before it is
// checked, and the stricter set below refuses a '%' that is left.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------

// nullopt: not a number. Values beyond 2^32 saturate; they fail later anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    // No digit has to follow the prefix: "0x" alone skips the loop and is 0.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // A lone "0" stays decimal. "010" is 8, and "08" is no number, because 8 is not below the
    // radix.
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The cap is 2^40 - 1: times 16 plus 15 it still fits 64 bits however long the input is, and
    // it exceeds every limit that parse_ipv4 compares with.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto labels = split_labels(domain);
  // One final dot is ignored, so "1.2.3.4." still counts as a number; an empty domain does not.
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  // What is left to find is hexadecimal such as "0x1f"; an empty label, as in "a..", is not a
  // number.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_labels(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes that the earlier ones leave. With two parts it may use
  // three bytes, so its limit is 2^24: "1.256" is accepted and becomes 1.0.1.0.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Each earlier number takes one byte from the top: shifts of 24, 16 and 8 bits.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- IPv6 -------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::u32string_view input) {
  // Starts as zeros, and the pieces that "::" stands for are never written, so they are already
  // right when the later pieces move to the end.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Reads past the end give a value that is no code point, so the lookahead below needs no bounds
  // checks.
  const auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : char32_t(-1); };
  constexpr char32_t eof = char32_t(-1);

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // The "::" takes up one piece itself, and `compress` is the index just after it, where the
    // pieces that must later move begin.
    compress = ++piece_index;
  }
  while (at(pointer) != eof) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would leave open how many zero pieces each one stands for.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // The hex digits just read were really the first decimal number of an IPv4 tail, so the
      // reader goes back over them and `value` is dropped.
      pointer -= length;
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != eof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          // After the fourth number neither a dot nor anything else is accepted, so the tail has
          // to end the address.
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two numbers share a piece: 192 and 168 give 0xc0a8. The index moves on after the second
        // and the fourth.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single ':' can't end the address. In "1::" the second ':' is still ahead here, and the
      // next round takes it as the compression.
      if (at(pointer) == eof) return std::nullopt;
    } else if (at(pointer) != eof) {
      // This also refuses a fifth hex digit, since at most four are read for one piece.
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces read after "::" to the end, last one first, swapping zeros into their
    // places. For "1::2", `compress` is 2 and `piece_index` 3, so one swap takes the 2 from piece
    // 2 to piece 7.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" all eight pieces have to be written out.
    return std::nullopt;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> run_start;
  // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison below
  // keeps the first of equally long runs. 1:0:0:2:0:0:0:3 has its longest run at piece 4 and
  // becomes [1:0:0:2::3].
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start && *run_start == i) {
      // The piece before has already written its own ':', so one more completes the "::"; at the
      // start there is none before.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    // Builds the digits from the lowest up, without leading zeros: 0x0db8 gives "db8". The test
    // for an empty piece makes zero come out as "0".
    for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), hex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Nothing is decoded or lower-cased here, and an empty input gives an empty host, not a failure.
std::optional<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    append_percent_encoded(out, c, EncodeSet::c0_control);
  }
  return out;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Plain ASCII isn't enough for the short way: an "xn--" label has to be decoded and checked, so
  // it goes through ICU too.
  bool has_a_label = false;
  for (std::string_view label : split_labels(domain)) has_a_label = has_a_label || starts_with_xn(label);

  std::string result;
  if (ascii && !has_a_label) {
    // For such input UTS #46 processing is just ASCII lower-casing.
    result.reserve(domain.size());
    for (char c : domain) result.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
  } else {
    auto converted = uts46_to_ascii(domain);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  // Tested after the conversion, because UTS #46 can map a name to nothing, for example one made
  // up of soft hyphens (U+00AD).
  if (result.empty()) return std::nullopt;
  // The mapping can also produce forbidden characters: the fullwidth solidus U+FF0F becomes '/'. A
  // check of the input alone would miss it.
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Opaque hosts leave before the percent-decoding and the IPv4 test, so "1.256" stays as written
  // in one.
  if (is_opaque) return parse_opaque_host(input);
  // Decoded just once: "%2561" becomes "%61", and domain_to_ascii then refuses the '%'.
  const std::string decoded = percent_decode(utf8_encode(input));
  // Decoding and re-encoding turns invalid UTF-8 from the escapes into U+FFFD.
  const std::string domain = utf8_encode(utf8_decode(decoded));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
  return ascii_domain;
}

}  // namespace vorn::url_host
