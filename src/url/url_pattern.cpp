// URL pattern compiling and matching. The tokenizer and the constructor
// string parser are complete, so that every pattern string splits into its
// components exactly as the URL Pattern Standard says; only the component
// syntax is cut down to literals and "*".
#include "url/url_pattern.hpp"

#include <array>
#include <functional>

#include <unicode/uchar.h>

#include "url/canonical.hpp"
#include "url/text.hpp"

namespace vorn {
namespace {

using namespace vorn::url_text;

// Turns URL patterns into per-component lists of literal and wildcard parts, and tests URLs
// against them one component at a time. A pattern string is tokenized leniently, split into a
// UrlPatternInit by a state machine, completed from a base URL if there is one, and then each
// component is tokenized again strictly and compiled. Literal text passes through the same
// canonical encoders as a URL's own components, so matching can compare bytes. The protocol has to
// be compiled before the pathname, because it decides which pathname syntax and encoder apply.
// Failures travel as error strings in std::expected, while a failed match is a plain nullopt.
template <class T>
using Expected = std::expected<T, std::string>;

// Adds the closing full stop itself, so `why` is passed as a clause without one. The result
// converts to any Expected<T>, which lets functions with different value types return it directly.
std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected("Invalid URL pattern: " + std::string(why) + ".");
}

// Used for syntax the tokenizer recognises but compile_component does not handle. It starts with a
// different lead from invalid(), which keeps "not supported" apart from "malformed" in the
// message.
std::unexpected<std::string> unsupported(std::string_view what) {
  return std::unexpected(std::string(url_pattern_unsupported_lead) + ": " + std::string(what) + ".");
}

// ---- tokenizer --------------------------------------------------------------

enum class TokenType { open, close, regexp, name, character, escaped_character, other_modifier, asterisk, end,
                       invalid_character };

// The value is the token's content without its markup: "a" for "\a", "id" for ":id", "ab" for
// "(ab)". The original spelling therefore has to be cut from the input by index, not rebuilt from
// values.
struct Token {
  TokenType type;
  std::size_t index;  // in code points
  std::u32string value;
};

// A digit cannot start a name, so the ":" in ":8080" yields no name token and stays available as a
// port separator. The two joiners U+200C and U+200D are accepted from the second code point on.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c == '$' || c == '_') return true;
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  return c == 0x200C || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

Expected<std::vector<Token>> tokenize(std::u32string_view input, bool strict) {
  std::vector<Token> tokens;
  std::size_t index = 0;
  // Reads `index` as the start of the token before moving it to `next`, so callers must not
  // advance `index` themselves.
  const auto add = [&](TokenType type, std::size_t next, std::size_t value_start, std::size_t value_length) {
    tokens.push_back({type, index, std::u32string(input.substr(value_start, value_length))});
    index = next;
  };
  // Returns false when the caller must fail, and true when an invalid_character token was added
  // and `index` has already moved, so that the caller just continues the loop.
  const auto error = [&](std::size_t next, std::size_t value_start) -> bool {
    if (strict) return false;
    add(TokenType::invalid_character, next, value_start, next - value_start);
    return true;
  };
  while (index < input.size()) {
    const char32_t c = input[index];
    if (c == '*') {
      add(TokenType::asterisk, index + 1, index, 1);
    } else if (c == '+' || c == '?') {
      add(TokenType::other_modifier, index + 1, index, 1);
    } else if (c == '\\') {
      // A final backslash has nothing to escape. Reading index + 1 below would otherwise run past
      // the input.
      if (index == input.size() - 1) {
        if (!error(index + 1, index)) return invalid("it ends in a backslash");
        continue;
      }
      add(TokenType::escaped_character, index + 2, index + 1, 1);
    } else if (c == '{') {
      add(TokenType::open, index + 1, index, 1);
    } else if (c == '}') {
      add(TokenType::close, index + 1, index, 1);
    } else if (c == ':') {
      std::size_t position = index + 1;
      const std::size_t start = position;
      while (position < input.size() && is_valid_name_code_point(input[position], position == start)) ++position;
      // No name code point followed the colon. In lenient mode the token covers just the colon,
      // with value ":", so the text after it is tokenized normally.
      if (position <= start) {
        if (!error(start, index)) return invalid("a \":\" is not followed by a group name");
        continue;
      }
      add(TokenType::name, position, start, position - start);
    } else if (c == '(') {
      // `depth` counts open parentheses, starting with the one just read, and `position` ends up
      // one past the matching ")". For "(ab)" at index 0, start is 1 and position ends at 4, so
      // the value length is 4 - 1 - 1 = 2.
      int depth = 1;
      std::size_t position = index + 1;
      const std::size_t start = position;
      bool failed = false;
      while (position < input.size()) {
        const char32_t r = input[position];
        // Group content must be ASCII and may not begin with "?", so "(?:a)" is refused at the
        // outermost level.
        if (r > 0x7F || (position == start && r == '?')) {
          failed = true;
          break;
        }
        // An escaped code point is skipped as a pair, so "\)" does not close the group and "\("
        // does not open one.
        if (r == '\\') {
          if (position == input.size() - 1 || input[position + 1] > 0x7F) {
            failed = true;
            break;
          }
          position += 2;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            ++position;
            break;
          }
        } else if (r == '(') {
          // A nested parenthesis has to be followed by "?", as in "(a(?:b))", which rules out
          // plain capturing groups inside a group.
          ++depth;
          if (position == input.size() - 1 || input[position + 1] != '?') {
            failed = true;
            break;
          }
        }
        ++position;
      }
      // The order of the tests matters: the length is computed last, when the group is known to be
      // closed, because for an unclosed "(" at the end position equals start and the unsigned
      // subtraction would wrap. The zero length case is the empty group "()".
      if (failed || depth != 0 || position - start - 1 == 0) {
        if (!error(start, index)) return invalid("a regular expression group is malformed");
        continue;
      }
      add(TokenType::regexp, position, start, position - start - 1);
    } else {
      add(TokenType::character, index + 1, index, 1);
    }
  }
  // The end token's index is the input length, so a component that runs to the end of the string
  // can be cut with the same start and end arithmetic as the others.
  tokens.push_back({TokenType::end, index, {}});
  return tokens;
}

// ---- components -------------------------------------------------------------

using Encoder = std::function<std::optional<std::string>(std::string_view)>;

struct ComponentOptions {
  char32_t prefix = 0;  // 0: none; "/" for hierarchical paths
};

// Puts a backslash before each character that has a meaning to the tokenizer, so the text reads
// back as literals. Going byte by byte is fine for UTF-8, because these characters are ASCII and
// do not occur inside a multibyte sequence.
std::string escape_pattern_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '+' || c == '*' || c == '?' || c == ':' || c == '{' || c == '}' || c == '(' || c == ')' || c == '\\')
      out += '\\';
    out += c;
  }
  return out;
}

// Writes the parts back as a normalised pattern string, built from encoded text rather than from
// what the user typed. Literals are escaped again, and a wildcard's own text is put in front of
// its star.
std::string generate_pattern_string(const std::vector<UrlPatternPart>& parts, ComponentOptions options) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const UrlPatternPart& part = parts[i];
    if (part.kind == UrlPatternPart::Kind::fixed) {
      out += escape_pattern_string(part.text);
      continue;
    }
    const UrlPatternPart* previous = i > 0 ? &parts[i - 1] : nullptr;
    // A wildcard right after literal text that ends in the prefix character
    // must be grouped, or it would read back as a prefixed wildcard.
    const bool needs_grouping = part.text.empty() && previous != nullptr &&
                                previous->kind == UrlPatternPart::Kind::fixed && options.prefix != 0 &&
                                !previous->text.empty() &&
                                static_cast<unsigned char>(previous->text.back()) == options.prefix;
    if (needs_grouping) out += '{';
    out += escape_pattern_string(part.text);
    // A wildcard without text that directly follows another wildcard is written "(.*)", because a
    // second bare "*" would be read as a modifier of the first.
    const bool plain = previous == nullptr || previous->kind == UrlPatternPart::Kind::fixed || needs_grouping ||
                       !part.text.empty();
    out += plain ? "*" : "(.*)";
    if (needs_grouping) out += '}';
  }
  return out;
}

// Literal characters gather in `pending` and are encoded as one run when a wildcard or the end is
// reached, so the encoder sees "example.com" whole and not letter by letter. An empty input gives
// a component with no parts, which matches the empty string alone.
Expected<UrlPatternComponent> compile_component(std::string_view input, const Encoder& encode,
                                                ComponentOptions options) {
  const std::u32string code_points = utf8_decode(input);
  auto tokens = tokenize(code_points, true);
  if (!tokens) return std::unexpected(tokens.error());

  UrlPatternComponent component;
  std::string pending;
  std::size_t index = 0;
  // Moves past the next token if it has the wanted type, and otherwise leaves the position alone.
  // The returned pointers stay valid because the token list is not changed during compilation.
  const auto try_consume = [&](TokenType type) -> const Token* {
    if (index < tokens->size() && (*tokens)[index].type == type) return &(*tokens)[index++];
    return nullptr;
  };
  // With nothing pending it adds no part, so two calls in a row are harmless. The error quotes the
  // text as it was before encoding, which is why `pending` is cleared after that test.
  const auto flush_pending = [&]() -> Expected<void> {
    if (pending.empty()) return {};
    auto encoded = encode(pending);
    if (!encoded) return invalid("\"" + pending + "\" cannot stand in this part of a URL");
    pending.clear();
    component.parts.push_back({UrlPatternPart::Kind::fixed, std::move(*encoded)});
    return {};
  };

  while (index < tokens->size()) {
    // The character is taken before looking at what follows, since it may turn out to be the
    // prefix of a "*". If no wildcard follows, it is used as ordinary literal text further down.
    const Token* character = try_consume(TokenType::character);
    if (try_consume(TokenType::name) != nullptr) return unsupported("named groups");
    if (try_consume(TokenType::regexp) != nullptr) return unsupported("regular expression groups");
    if (try_consume(TokenType::asterisk) != nullptr) {
      std::string prefix = character != nullptr ? utf8_encode(character->value) : std::string();
      // A character that is not the component's prefix is plain literal text in front of the
      // wildcard. In a hostname "a*", where no prefix is set, "a" joins the pending run and the
      // wildcard's text stays empty.
      if (!prefix.empty() && (options.prefix == 0 || character->value[0] != options.prefix)) {
        pending += prefix;
        prefix.clear();
      }
      // The literal run has to become a part before the wildcard is added, or the parts would be
      // out of order.
      if (auto flushed = flush_pending(); !flushed) return std::unexpected(flushed.error());
      if (try_consume(TokenType::other_modifier) != nullptr || try_consume(TokenType::asterisk) != nullptr)
        return unsupported("modifiers");
      auto encoded_prefix = encode(prefix);
      if (!encoded_prefix) return invalid("\"" + prefix + "\" cannot stand in this part of a URL");
      component.parts.push_back({UrlPatternPart::Kind::wildcard, std::move(*encoded_prefix)});
      continue;
    }
    const Token* fixed = character != nullptr ? character : try_consume(TokenType::escaped_character);
    if (fixed != nullptr) {
      pending += utf8_encode(fixed->value);
      continue;
    }
    if (try_consume(TokenType::open) != nullptr) return unsupported("groups in braces");
    // What is left here is the end, a stray "}" or a modifier without a wildcard, such as the "?"
    // in "a?", which is reported as unexpected at 1. Consuming the end token moves the index past
    // the list and so ends the loop.
    if (auto flushed = flush_pending(); !flushed) return std::unexpected(flushed.error());
    if (try_consume(TokenType::end) == nullptr) {
      const Token& token = (*tokens)[index];
      return invalid("unexpected \"" + utf8_encode(token.value) + "\" at " + std::to_string(token.index));
    }
  }
  component.pattern = generate_pattern_string(component.parts, options);
  return component;
}

// ---- matching ---------------------------------------------------------------

bool same_text(std::string_view a, std::string_view b, bool ignore_case) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (ignore_case ? ascii_lower(x) != ascii_lower(y) : x != y) return false;
  }
  return true;
}

// Matches the parts against the whole of `input`, wildcards taking as much
// as they can first, the way a greedy regular expression does. Worked out
// from the last part back: for each part and offset, whether the parts from
// there match the rest of the input, and for a wildcard the furthest offset
// at which the following parts can take over. So the time grows with parts
// times input length, however many wildcards there are, and only the groups
// of the match are ever copied.
std::optional<UrlPatternComponentMatch> match_component(const UrlPatternComponent& component,
                                                        std::string_view input, bool ignore_case) {
  const auto& parts = component.parts;
  const std::size_t n = input.size(), width = n + 1;
  // rest_matches[i * width + p]: parts[i..] match input[p..] exactly.
  std::vector<char> rest_matches((parts.size() + 1) * width, 0);
  // furthest[i * width + p]: the largest q >= p with rest_matches at (i, q), or npos.
  std::vector<std::size_t> furthest((parts.size() + 1) * width, std::string_view::npos);
  // Scans from the right, so the first hit is the largest matching offset, and every offset at or
  // before it shares that answer. Offsets beyond it keep npos. Row i of rest_matches must be
  // complete before this is called.
  const auto fill_furthest = [&](std::size_t i) {
    std::size_t last = std::string_view::npos;
    for (std::size_t p = width; p-- > 0;) {
      if (last == std::string_view::npos && rest_matches[i * width + p]) last = p;
      furthest[i * width + p] = last;
    }
  };
  // Base case: with no parts left, only the end of the input matches. This is what forces the
  // pattern to cover the whole input.
  rest_matches[parts.size() * width + n] = 1;
  fill_furthest(parts.size());
  for (std::size_t i = parts.size(); i-- > 0;) {
    const UrlPatternPart& part = parts[i];
    for (std::size_t p = 0; p <= n; ++p) {
      // The length test comes first, so the text fits and `after` is at most n, which keeps the
      // index within its row.
      if (n - p < part.text.size() || !same_text(input.substr(p, part.text.size()), part.text, ignore_case)) continue;
      const std::size_t after = p + part.text.size();
      // A literal needs the next parts to match right behind it; a wildcard needs them to match at
      // some offset from there on. For "*.com" on "a.com", the literal matches at 1, so furthest
      // is 1 for offsets 0 and 1, and the wildcard matches at 0.
      rest_matches[i * width + p] = part.kind == UrlPatternPart::Kind::fixed
                                        ? rest_matches[(i + 1) * width + after]
                                        : furthest[(i + 1) * width + after] != std::string_view::npos;
    }
    fill_furthest(i);
  }
  // Entry 0 stands for all parts from offset 0, so nothing else needs to be checked for a match.
  if (!rest_matches[0]) return std::nullopt;

  UrlPatternComponentMatch result{std::string(input), {}};
  std::size_t p = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    p += parts[i].text.size();
    if (parts[i].kind == UrlPatternPart::Kind::fixed) continue;
    const std::size_t end = furthest[(i + 1) * width + p];
    result.groups.emplace_back(input.substr(p, end - p));
    p = end;
  }
  return result;
}

// Compares case-sensitively, whatever options the pattern was given.
bool component_matches(const UrlPatternComponent& component, std::string_view input) {
  return match_component(component, input, false).has_value();
}

// Tries the pattern on each special scheme by name, so a pattern that can match one of them counts
// as special: "http*" and "*" both do, "data" does not.
bool matches_special_scheme(const UrlPatternComponent& protocol) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (component_matches(protocol, scheme)) return true;
  }
  return false;
}

// ---- init processing --------------------------------------------------------

enum class InitType { pattern, url };

// The order of the fields matters, because match_url_pattern fills this struct by position.
struct Components {
  std::string protocol, username, password, hostname, port, pathname, search, hash;
};

std::string strip_suffix(std::string value, char c) {
  if (!value.empty() && value.back() == c) value.pop_back();
  return value;
}

std::string strip_prefix(std::string value, char c) {
  if (!value.empty() && value.front() == c) value.erase(0, 1);
  return value;
}

// A pattern may also write its leading slash as "\/" or "{/", so those count as absolute for type
// pattern. In a concrete URL such a start is ordinary text.
bool is_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::url || input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

Expected<std::string> canonical_or_error(std::optional<std::string> value, std::string_view component) {
  if (!value) return invalid("the " + std::string(component) + " is not valid");
  return std::move(*value);
}

// Fills every given component of `init` into `result`, borrowing the absent
// ones from the base URL as the standard's "process a URLPatternInit" does;
// components of type url are put into canonical form.
Expected<void> process_init(const UrlPatternInit& init, InitType type, std::optional<Components>& defaults,
                            UrlPatternInit& result) {
  // Values set here are overwritten by the base URL and then by `init`. When matching, the
  // defaults are eight empty strings, which guarantees that each component has a value afterwards;
  // when compiling there are none, and an absent component stays absent.
  if (defaults) {
    result.protocol = defaults->protocol;
    result.username = defaults->username;
    result.password = defaults->password;
    result.hostname = defaults->hostname;
    result.port = defaults->port;
    result.pathname = defaults->pathname;
    result.search = defaults->search;
    result.hash = defaults->hash;
  }
  // Base URL text is literal, so for a pattern its special characters are escaped. A "+" in the
  // base path must not turn into a modifier.
  const auto from_base = [&](std::string value) {
    return type == InitType::pattern ? escape_pattern_string(value) : value;
  };
  std::optional<Url> base;
  if (init.base_url) {
    base = parse_url(*init.base_url);
    if (!base) return invalid("the base URL does not parse");
    const bool p = init.protocol.has_value();
    const bool h = init.hostname.has_value();
    const bool o = init.port.has_value();
    const bool u = init.username.has_value();
    const bool a = init.pathname.has_value();
    const bool s = init.search.has_value();
    if (!p) result.protocol = from_base(base->scheme);
    // A pattern does not take credentials from its base URL, so they remain unset here and later
    // become "*".
    if (type != InitType::pattern && !p && !h && !o && !u) result.username = from_base(base->username);
    if (type != InitType::pattern && !p && !h && !o && !u && !init.password)
      result.password = from_base(base->password);
    if (!p && !h) result.hostname = from_base(host_text(*base));
    // Needs no escaping, as a port consists of digits or is empty.
    if (!p && !h && !o) result.port = port_text(*base);
    if (!p && !h && !o && !a) result.pathname = from_base(vorn::pathname(*base));
    if (!p && !h && !o && !a && !s) result.search = from_base(base->query.value_or(""));
    if (!p && !h && !o && !a && !s && !init.hash) result.hash = from_base(base->fragment.value_or(""));
  }
  const bool as_pattern = type == InitType::pattern;
  // Has to run before the port and pathname steps, which read result.protocol to choose how to
  // canonicalise. One trailing ":" is dropped, so "https:" and "https" are the same.
  if (init.protocol) {
    std::string value = strip_suffix(*init.protocol, ':');
    if (!as_pattern) {
      auto canonical = canonical_or_error(url_canonical::protocol(value), "protocol");
      if (!canonical) return std::unexpected(canonical.error());
      value = std::move(*canonical);
    }
    result.protocol = std::move(value);
  }
  if (init.username) result.username = as_pattern ? *init.username : url_canonical::username(*init.username);
  if (init.password) result.password = as_pattern ? *init.password : url_canonical::password(*init.password);
  if (init.hostname) {
    if (as_pattern) {
      result.hostname = *init.hostname;
    } else {
      auto canonical = canonical_or_error(url_canonical::hostname(*init.hostname), "hostname");
      if (!canonical) return std::unexpected(canonical.error());
      result.hostname = std::move(*canonical);
    }
  }
  if (init.port) {
    if (as_pattern) {
      result.port = *init.port;
    } else {
      // The view refers to a temporary string that lives until the end of this statement. That
      // covers the call, but the view must not be kept any longer.
      auto canonical = canonical_or_error(
          url_canonical::port(*init.port, std::string_view(result.protocol.value_or(""))), "port");
      if (!canonical) return std::unexpected(canonical.error());
      result.port = std::move(*canonical);
    }
  }
  if (init.pathname) {
    std::string value = *init.pathname;
    // A relative pathname replaces whatever follows the last slash of the base path: "c" against
    // "/a/b" becomes "/a/c". The base part is escaped for patterns before joining, while the given
    // value keeps its pattern syntax. An opaque base path has no segments to resolve against.
    if (base && !base->opaque_path && !is_absolute_pathname(value, type)) {
      const std::string base_path = from_base(vorn::pathname(*base));
      if (const auto slash = base_path.rfind('/'); slash != std::string::npos) {
        value = base_path.substr(0, slash + 1) + value;
      }
    }
    if (!as_pattern) {
      const std::string protocol = result.protocol.value_or("");
      // An empty protocol is handled like a special scheme, so the value gets standard path
      // treatment unless a non-special scheme is known.
      auto canonical = canonical_or_error(is_special_scheme(protocol) || protocol.empty()
                                              ? url_canonical::pathname(value)
                                              : url_canonical::opaque_pathname(value),
                                          "pathname");
      if (!canonical) return std::unexpected(canonical.error());
      value = std::move(*canonical);
    }
    result.pathname = std::move(value);
  }
  // Drops one leading "?", so "?a=b" and "a=b" give the same component. A second one is kept as
  // part of the query.
  if (init.search) {
    std::string value = strip_prefix(*init.search, '?');
    if (!as_pattern) {
      auto canonical = canonical_or_error(url_canonical::search(value), "search");
      if (!canonical) return std::unexpected(canonical.error());
      value = std::move(*canonical);
    }
    result.search = std::move(value);
  }
  if (init.hash) {
    std::string value = strip_prefix(*init.hash, '#');
    if (!as_pattern) {
      auto canonical = canonical_or_error(url_canonical::hash(value), "hash");
      if (!canonical) return std::unexpected(canonical.error());
      value = std::move(*canonical);
    }
    result.hash = std::move(value);
  }
  return {};
}

// ---- constructor string -----------------------------------------------------

enum class ParserState { init, protocol, authority, username, password, hostname, port, pathname, search, hash,
                         done };

class ConstructorStringParser {
 public:
  ConstructorStringParser(std::u32string input, std::vector<Token> tokens)
      : input_(std::move(input)), tokens_(std::move(tokens)) {}

  Expected<UrlPatternInit> parse() {
    while (token_index_ < tokens_.size()) {
      // A state change or rewind sets the increment back to 0, so the next round looks at the
      // token the index was moved to instead of stepping over it.
      token_increment_ = 1;
      if (tokens_[token_index_].type == TokenType::end) {
        // The end was reached without a ":", so the string is relative. The scan returns to the
        // start, and the first token decides whether it is a hash, a search or a pathname.
        if (state_ == ParserState::init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(ParserState::hash, 1);
          } else if (is_search_prefix()) {
            change_state(ParserState::search, 1);
          } else {
            change_state(ParserState::pathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        // No "@", "/", "?" or "#" followed the authority, so all of it is the hostname and is read
        // again in that state.
        if (state_ == ParserState::authority) {
          rewind_and_set_state(ParserState::hostname);
          token_index_ += token_increment_;
          continue;
        }
        change_state(ParserState::done, 0);
        break;
      }
      if (group_depth_ > 0) {
        if (tokens_[token_index_].type == TokenType::close) --group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (tokens_[token_index_].type == TokenType::open) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      switch (state_) {
        case ParserState::init:
          // Finding a ":" shows only that there is a scheme. The scan goes back to the start and
          // meets the same colon again in the protocol state, which cuts the text out.
          if (is_non_special_pattern_char(token_index_, ':')) rewind_and_set_state(ParserState::protocol);
          break;
        case ParserState::protocol:
          if (is_non_special_pattern_char(token_index_, ':')) {
            // Must be asked before change_state, while the current token is still the colon that
            // ends the protocol text. An error here means the protocol itself does not compile.
            auto special = protocol_matches_special_scheme();
            if (!special) return std::unexpected(special.error());
            protocol_is_special_ = *special;
            ParserState next = ParserState::pathname;
            std::size_t skip = 1;
            // "//" leads to an authority for any scheme, and the skip of 3 covers "://". A special
            // scheme gets one without slashes too; otherwise what follows the colon is the
            // pathname, as in "data:foo".
            if (is_non_special_pattern_char(token_index_ + 1, '/') &&
                is_non_special_pattern_char(token_index_ + 2, '/')) {
              next = ParserState::authority;
              skip = 3;
            } else if (protocol_is_special_) {
              next = ParserState::authority;
            }
            change_state(next, skip);
          }
          break;
        case ParserState::authority:
          // Whether the authority starts with a username is not known until an "@" turns up, so
          // this state just looks ahead and then rewinds to its start.
          if (is_non_special_pattern_char(token_index_, '@')) {
            rewind_and_set_state(ParserState::username);
          } else if (is_non_special_pattern_char(token_index_, '/') || is_search_prefix() || is_hash_prefix()) {
            rewind_and_set_state(ParserState::hostname);
          }
          break;
        case ParserState::username:
          if (is_non_special_pattern_char(token_index_, ':')) {
            change_state(ParserState::password, 1);
          } else if (is_non_special_pattern_char(token_index_, '@')) {
            change_state(ParserState::hostname, 1);
          }
          break;
        case ParserState::password:
          if (is_non_special_pattern_char(token_index_, '@')) change_state(ParserState::hostname, 1);
          break;
        case ParserState::hostname:
          // Colons between brackets belong to an IPv6 address, so in "[::1]:80" only the last one
          // starts the port.
          if (is_non_special_pattern_char(token_index_, '[')) {
            ++ipv6_bracket_depth_;
          } else if (is_non_special_pattern_char(token_index_, ']')) {
            --ipv6_bracket_depth_;
          } else if (is_non_special_pattern_char(token_index_, ':') && ipv6_bracket_depth_ == 0) {
            change_state(ParserState::port, 1);
          } else if (is_non_special_pattern_char(token_index_, '/')) {
            // Skips nothing, because the "/" is part of the pathname. The "?" and "#" separators
            // are skipped, as the components are stored without them.
            change_state(ParserState::pathname, 0);
          } else if (is_search_prefix()) {
            change_state(ParserState::search, 1);
          } else if (is_hash_prefix()) {
            change_state(ParserState::hash, 1);
          }
          break;
        case ParserState::port:
          if (is_non_special_pattern_char(token_index_, '/')) {
            change_state(ParserState::pathname, 0);
          } else if (is_search_prefix()) {
            change_state(ParserState::search, 1);
          } else if (is_hash_prefix()) {
            change_state(ParserState::hash, 1);
          }
          break;
        case ParserState::pathname:
          if (is_search_prefix()) {
            change_state(ParserState::search, 1);
          } else if (is_hash_prefix()) {
            change_state(ParserState::hash, 1);
          }
          break;
        case ParserState::search:
          if (is_hash_prefix()) change_state(ParserState::hash, 1);
          break;
        case ParserState::hash:
        case ParserState::done:
          break;
      }
      token_index_ += token_increment_;
    }
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

 private:
  // Reading past the list gives the end token, whose empty value equals no character, so looking
  // one or two tokens ahead needs no bounds check.
  const Token& safe_token(std::size_t index) const {
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }

  bool is_non_special_pattern_char(std::size_t index, char32_t value) const {
    const Token& token = safe_token(index);
    if (token.value.size() != 1 || token.value[0] != value) return false;
    return token.type == TokenType::character || token.type == TokenType::escaped_character ||
           token.type == TokenType::invalid_character;
  }

  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, '#'); }

  // An unescaped "?" is ambiguous. After a name, a group or a "*" it is a modifier of that item,
  // as in "/:id?"; anywhere else it begins the search, as in "/a?b".
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(token_index_, '?')) return true;
    if (tokens_[token_index_].value != U"?") return false;
    if (token_index_ == 0) return true;
    const TokenType previous = safe_token(token_index_ - 1).type;
    return !(previous == TokenType::name || previous == TokenType::regexp || previous == TokenType::close ||
             previous == TokenType::asterisk);
  }

  // Positions in the parser count tokens, while Token::index counts code points, so both ends are
  // translated before cutting. The text is taken from the input as written, with escapes and
  // groups intact for the later compilation. The current token is not included.
  std::string make_component_string() const {
    const std::size_t start = safe_token(component_start_).index;
    const std::size_t end = tokens_[token_index_].index;
    return utf8_encode(std::u32string_view(input_).substr(start, end - start));
  }

  // Gives nullptr for init, authority and done, which have no component of their own, so
  // change_state stores nothing when leaving them.
  std::optional<std::string>* field(ParserState state) {
    switch (state) {
      case ParserState::protocol: return &result_.protocol;
      case ParserState::username: return &result_.username;
      case ParserState::password: return &result_.password;
      case ParserState::hostname: return &result_.hostname;
      case ParserState::port: return &result_.port;
      case ParserState::pathname: return &result_.pathname;
      case ParserState::search: return &result_.search;
      case ParserState::hash: return &result_.hash;
      default: return nullptr;
    }
  }

  // Stores the text of the state being left, fills in components that were jumped over, and starts
  // the next one `skip` tokens further on. The index must still be on the terminating token at the
  // call, since the stored text ends there.
  void change_state(ParserState next, std::size_t skip) {
    if (auto* target = field(state_)) *target = make_component_string();
    if (state_ != ParserState::init && next != ParserState::done) {
      const auto in = [](ParserState s, std::initializer_list<ParserState> set) {
        for (ParserState x : set) {
          if (x == s) return true;
        }
        return false;
      };
      using S = ParserState;
      if (in(state_, {S::protocol, S::authority, S::username, S::password}) &&
          in(next, {S::port, S::pathname, S::search, S::hash}) && !result_.hostname)
        result_.hostname = "";
      if (in(state_, {S::protocol, S::authority, S::username, S::password, S::hostname, S::port}) &&
          in(next, {S::search, S::hash}) && !result_.pathname)
        result_.pathname = protocol_is_special_ ? "/" : "";
      if (in(state_, {S::protocol, S::authority, S::username, S::password, S::hostname, S::port, S::pathname}) &&
          next == S::hash && !result_.search)
        result_.search = "";
    }
    state_ = next;
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }

  // Leaves component_start_ alone and stores nothing, so the same tokens are scanned again under
  // the new state.
  void rewind_and_set_state(ParserState state) {
    rewind();
    state_ = state;
  }

  // Compiles the protocol text read so far with the protocol encoder and throws the component
  // away; create() compiles it again for the pattern.
  Expected<bool> protocol_matches_special_scheme() const {
    auto component = compile_component(make_component_string(), url_canonical::protocol, {});
    if (!component) return std::unexpected(component.error());
    return matches_special_scheme(*component);
  }

  std::u32string input_;
  std::vector<Token> tokens_;
  UrlPatternInit result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int ipv6_bracket_depth_ = 0;
  bool protocol_is_special_ = false;
  ParserState state_ = ParserState::init;
};

// Looks at the raw pattern text, so it accepts "[" as well as its escaped and grouped forms "\["
// and "{[". Anything shorter than two characters is not treated as an address.
bool hostname_pattern_is_ipv6(std::string_view pattern) {
  if (pattern.size() < 2) return false;
  return pattern[0] == '[' || ((pattern[0] == '{' || pattern[0] == '\\') && pattern[1] == '[');
}

// The last stage shared by all the compile_url_pattern overloads. Components still absent after
// process_init become "*" and match anything.
Expected<UrlPattern> create(const UrlPatternInit& init, UrlPatternOptions options) {
  std::optional<Components> no_defaults;
  UrlPatternInit processed;
  if (auto done = process_init(init, InitType::pattern, no_defaults, processed); !done)
    return std::unexpected(done.error());
  const std::string protocol = processed.protocol.value_or("*");
  std::string port = processed.port.value_or("*");
  // For "https" with port "443" the port pattern becomes empty, because a parsed URL holds no port
  // when it is the scheme's default. This needs the protocol to be a literal scheme name; with
  // "http*" the port is kept as given.
  if (const auto default_port_number = default_port(protocol);
      is_special_scheme(protocol) && default_port_number && port == std::to_string(*default_port_number))
    port.clear();

  UrlPattern pattern;
  pattern.ignore_case = options.ignore_case;
  const auto compile = [](UrlPatternComponent& target, const std::string& text, const Encoder& encode,
                          ComponentOptions component_options = {}) -> Expected<void> {
    auto component = compile_component(text, encode, component_options);
    if (!component) return std::unexpected(component.error());
    target = std::move(*component);
    return {};
  };
  const std::string hostname = processed.hostname.value_or("*");
  const Encoder port_encoder = [](std::string_view value) { return url_canonical::port(value, std::nullopt); };
  const Encoder hostname_encoder = hostname_pattern_is_ipv6(hostname) ? Encoder(url_canonical::ipv6_hostname)
                                                                      : Encoder(url_canonical::hostname);
  const Encoder username_encoder = [](std::string_view value) {
    return std::optional<std::string>(url_canonical::username(value));
  };
  const Encoder password_encoder = [](std::string_view value) {
    return std::optional<std::string>(url_canonical::password(value));
  };
  // The five calls run in the written order before the loop body starts, so all targets are
  // attempted and the first error in that order is returned.
  for (auto result : {compile(pattern.protocol, protocol, url_canonical::protocol),
                      compile(pattern.username, processed.username.value_or("*"), username_encoder),
                      compile(pattern.password, processed.password.value_or("*"), password_encoder),
                      compile(pattern.hostname, hostname, hostname_encoder),
                      compile(pattern.port, port, port_encoder)}) {
    if (!result) return std::unexpected(result.error());
  }
  const std::string pathname = processed.pathname.value_or("*");
  // Relies on pattern.protocol having been compiled above. With a special scheme "/" is the
  // wildcard prefix and the path encoder is used; otherwise the text is encoded as an opaque path
  // without a prefix.
  auto path_result = matches_special_scheme(pattern.protocol)
                         ? compile(pattern.pathname, pathname, url_canonical::pathname, ComponentOptions{'/'})
                         : compile(pattern.pathname, pathname, url_canonical::opaque_pathname);
  if (!path_result) return std::unexpected(path_result.error());
  for (auto result : {compile(pattern.search, processed.search.value_or("*"), url_canonical::search),
                      compile(pattern.hash, processed.hash.value_or("*"), url_canonical::hash)}) {
    if (!result) return std::unexpected(result.error());
  }
  return pattern;
}

// Stops at the first component that does not match. The tuples point into the local result, so the
// groups are written in place and returned together once all eight have matched.
std::optional<UrlPatternMatch> match_components(const UrlPattern& pattern, const Components& input) {
  UrlPatternMatch result;
  const std::array<std::tuple<const UrlPatternComponent*, const std::string*, UrlPatternComponentMatch*>, 8>
      components = {{
          {&pattern.protocol, &input.protocol, &result.protocol},
          {&pattern.username, &input.username, &result.username},
          {&pattern.password, &input.password, &result.password},
          {&pattern.hostname, &input.hostname, &result.hostname},
          {&pattern.port, &input.port, &result.port},
          {&pattern.pathname, &input.pathname, &result.pathname},
          {&pattern.search, &input.search, &result.search},
          {&pattern.hash, &input.hash, &result.hash},
      }};
  for (const auto& [component, value, out] : components) {
    auto matched = match_component(*component, *value, pattern.ignore_case);
    if (!matched) return std::nullopt;
    *out = std::move(*matched);
  }
  return result;
}

}  // namespace

std::expected<UrlPattern, std::string> compile_url_pattern(std::string_view pattern, UrlPatternOptions options) {
  std::u32string input = utf8_decode(pattern);
  // The lenient mode gives the parser a token for each stray character. Malformed syntax inside a
  // component is reported later, when compile_component tokenizes that piece strictly.
  auto tokens = tokenize(input, false);
  if (!tokens) return std::unexpected(tokens.error());
  auto init = ConstructorStringParser(std::move(input), std::move(*tokens)).parse();
  if (!init) return std::unexpected(init.error());
  // A string such as "/foo" leaves the protocol unset, and without a base URL there is nothing to
  // take it from.
  if (!init->protocol) return invalid("a pattern without a scheme needs a base URL");
  return create(*init, options);
}

std::expected<UrlPattern, std::string> compile_url_pattern(std::string_view pattern, std::string_view base_url,
                                                           UrlPatternOptions options) {
  std::u32string input = utf8_decode(pattern);
  auto tokens = tokenize(input, false);
  if (!tokens) return std::unexpected(tokens.error());
  auto init = ConstructorStringParser(std::move(input), std::move(*tokens)).parse();
  if (!init) return std::unexpected(init.error());
  // Set after parsing, so process_init can fill what the string left out. For "/foo" that is the
  // protocol, hostname and port.
  init->base_url = std::string(base_url);
  return create(*init, options);
}

std::expected<UrlPattern, std::string> compile_url_pattern(const UrlPatternInit& init, UrlPatternOptions options) {
  return create(init, options);
}

// Takes the components from an already parsed URL, so nothing is canonicalised again. A missing
// query or fragment counts as empty text.
std::optional<UrlPatternMatch> match_url_pattern(const UrlPattern& pattern, const Url& url) {
  const Components input{url.scheme,        url.username,    url.password,
                         host_text(url),    port_text(url),  vorn::pathname(url),
                         url.query.value_or(""), url.fragment.value_or("")};
  return match_components(pattern, input);
}

std::optional<UrlPatternMatch> match_url_pattern(const UrlPattern& pattern, const UrlPatternInit& input) {
  // The empty defaults are what make the dereferences below valid, because process_init then
  // leaves no component unset.
  std::optional<Components> empty = Components{};
  UrlPatternInit processed;
  // Input that cannot be put into canonical form is treated as no match, and the error text is
  // dropped.
  if (!process_init(input, InitType::url, empty, processed)) return std::nullopt;
  const Components components{*processed.protocol, *processed.username, *processed.password,
                              *processed.hostname, *processed.port,     *processed.pathname,
                              *processed.search,   *processed.hash};
  return match_components(pattern, components);
}

bool matches(const UrlPattern& pattern, const Url& url) { return match_url_pattern(pattern, url).has_value(); }

}  // namespace vorn
