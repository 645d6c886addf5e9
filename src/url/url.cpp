// The basic URL parser and serialiser of the WHATWG URL Standard. The state
// overrides exist only for the single-component canonicalisers that URL
// patterns use; no caller edits a parsed URL in place.
#include "url/url.hpp"

#include <cstddef>

#include "url/canonical.hpp"
#include "url/host.hpp"
#include "url/text.hpp"

namespace vorn {
namespace {

using namespace vorn::url_text;

// This value lies above U+10FFFF, so utf8_decode cannot produce it and no input character is
// mistaken for the end.
constexpr char32_t eof = char32_t(-1);

// States of run_parser. As overrides, the functions in url_canonical use only host, port,
// path_start, opaque_path, query and fragment.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }

bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Meant for segments already stored, where the path state has turned a leading "C|" into "C:";
// hence only the colon form counts.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  // The pair must end the input or be followed by a delimiter: "C:/x" counts, "C:x" does not.
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool ascii_case_insensitive_equal(std::u32string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only the first argument is lower-cased, so the second must be given in lower case.
    if (ascii_lower(a[i]) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

// The path encode set leaves percent signs alone, so an escaped dot arrives here as its three
// characters and has to be recognised in that form.
bool is_single_dot_segment(std::u32string_view s) {
  return s == U"." || ascii_case_insensitive_equal(s, "%2e");
}

bool is_double_dot_segment(std::u32string_view s) {
  return s == U".." || ascii_case_insensitive_equal(s, ".%2e") || ascii_case_insensitive_equal(s, "%2e.") ||
         ascii_case_insensitive_equal(s, "%2e%2e");
}

void shorten_path(Url& url) {
  // A file path that is down to its drive letter stays put, so ".." cannot climb above it: "C:"
  // remains, while "C:" followed by "a" loses the "a".
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines
// anywhere.
std::u32string preprocess(std::string_view input) {
  const std::u32string decoded = utf8_decode(input);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = decoded[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

}  // namespace

// The answer steers much of run_parser: for these schemes a backslash counts as a slash, the host
// is read as a domain rather than as opaque text, and path_start always goes on to path.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

// The file scheme is special yet has no default port, so it gives nullopt just as an unknown
// scheme does.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

namespace {

// The basic URL parser. With a state override it edits `url` in place, the
// way the URL API's setters use it; URL patterns need that to put their
// literal parts into canonical form. Returns false on failure.
bool run_parser(std::u32string_view input, const Url* base, Url& url, std::optional<State> state_override) {
  // Signed, because the pointer drops to -1 when a state steps back from the first character.
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  State state = state_override.value_or(State::scheme_start);
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::ptrdiff_t pointer = 0;

  const auto at = [&](std::ptrdiff_t i) -> char32_t {
    return i >= 0 && i < size ? input[static_cast<std::size_t>(i)] : eof;
  };
  const auto remaining = [&]() -> std::u32string_view {
    const auto start = pointer + 1;
    return start < size ? std::u32string_view(input).substr(static_cast<std::size_t>(start)) : std::u32string_view();
  };
  const auto from_pointer = [&]() -> std::u32string_view {
    return pointer < size ? std::u32string_view(input).substr(static_cast<std::size_t>(pointer))
                          : std::u32string_view();
  };
  const auto special = [&] { return is_special_scheme(url.scheme); };

  // Each round handles one code point, and the end of input is handled as a round of its own with
  // c == eof. A state that decrements the pointer hands the same character to the next state,
  // since the loop increments it again.
  for (;; ++pointer) {
    const char32_t c = at(pointer);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = utf8_encode(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (special() && base != nullptr && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (special()) {
            state = State::special_authority_slashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state = State::path_or_authority;
            // Skips the slash just seen, so that path_or_authority looks at the character after
            // it: a second slash starts an authority, anything else a path.
            ++pointer;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme was not one, so reading starts over; the loop's increment
          // brings the pointer back to 0.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // Without a base a scheme is required. A base with an opaque path has no segments to
        // resolve against and accepts nothing but a fragment.
        if (base == nullptr || (base->opaque_path && c != '#')) return false;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        // The base is dereferenced without a test here and in relative_slash. Both states are
        // reached only by routes that have already found it to be non-null.
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::relative_slash;
        } else if (special() && c == '\\') {
          state = State::relative_slash;
        } else {
          // An empty reference keeps everything copied here, query included. The base's fragment
          // is not carried over.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            // The last segment of the base gives way to the new text: "c" against the path "/a/b"
            // first leaves "/a" and then yields "/a/c".
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && !remaining().empty() && remaining().front() == '/') {
          ++pointer;
        } else {
          // Missing slashes are tolerated for special schemes: the character is read again by the
          // next state, which skips any number of slashes, including none.
          --pointer;
        }
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turns out to belong to the credentials. For "a@b@c" the username is
          // first "a", then "%40b" is appended to it, and the host is "c". The percent sign is not
          // in the userinfo set and so is not escaped again.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t code_point : buffer) {
            // Only the first colon separates username from password; later ones are encoded into
            // the password.
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username, code_point,
                                   EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Credentials must be followed by a host.
          if (at_sign_seen && buffer.empty()) return false;
          // The text since the last "@" was the host, not credentials. The pointer goes back by
          // its length, plus one for the loop's increment, so that the host state reads it from
          // its first character. This works because the buffer holds exactly one entry per input
          // character.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        if (state_override && url.scheme == "file") {
          --pointer;
          // Inside brackets a colon is part of an IPv6 address, so only one outside them ends the
          // host.
          state = State::file_host;
        } else if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return false;
          // A hostname given on its own may not carry a port, so "a:80" is refused.
          if (state_override == State::host) return false;
          auto host = url_host::parse_host(buffer, !special());
          if (!host) return false;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // The delimiter is left for path_start, which has to tell a path from a query or
          // fragment.
          --pointer;
          if (special() && buffer.empty()) return false;
          if (state_override && buffer.empty() &&
              (!url.username.empty() || !url.password.empty() || url.port.has_value()))
            return false;
          auto host = url_host::parse_host(buffer, !special());
          if (!host) return false;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
          if (state_override) return true;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          // Under an override any non-digit ends the port, so "8080x" yields 8080, whereas in a
          // full URL it is a failure.
          buffer.push_back(c);
        } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') || state_override) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer) {
              port = port * 10 + (digit - '0');
              // Testing inside the loop keeps the sum from overflowing, however many digits
              // follow.
              if (port > 65535) return false;
            }
            const auto value = static_cast<std::uint16_t>(port);
            if (default_port(url.scheme) == value) {
              // A default port is stored as absent, so the serialisers print a port only when it
              // differs from the scheme's own.
              url.port.reset();
            } else {
              url.port = value;
            }
            buffer.clear();
            if (state_override) return true;
          }
          // An override that found no digits fails; in a full URL an empty port, as in "h:/", is
          // simply dropped.
          if (state_override) return false;
          state = State::path_start;
          --pointer;
        } else {
          return false;
        }
        break;

      case State::file:
        url.scheme = "file";
        // The host is set to empty rather than left absent, which makes href write the "//" of a
        // file URL.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != eof) {
            url.query.reset();
            // A drive letter in the input replaces the whole base path. Against the path "/C:/a",
            // the input "D|/x" gives "/D:/x", while "x" gives "/C:/x".
            if (!starts_with_windows_drive_letter(from_pointer())) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host = base->host;
            // A path that starts with a slash still stays on the base's drive: "/b" against
            // "/C:/a" becomes "/C:/b". When the input names a drive itself, the base's drive is
            // not taken over.
            if (!starts_with_windows_drive_letter(from_pointer()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: it becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = url_host::parse_host(buffer, !special());
            if (!host) return false;
            // In file URLs "localhost" means the same as no host, so both serialise alike. The
            // comparison works on the parsed host, which is already in lower case.
            if (*host == "localhost") host = "";
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (special()) {
          state = State::path;
          // A missing slash is implied, so a special URL that ends after its host still gets one
          // empty segment and the pathname "/". With another scheme the path stays empty in that
          // case.
          if (c != '/' && c != '\\') --pointer;
        } else if (!state_override && c == '?') {
          url.query = "";
          state = State::query;
        } else if (!state_override && c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != eof) {
          state = State::path;
          if (c != '/') --pointer;
        } else if (state_override && !url.host) {
          url.path.emplace_back();
        }
        break;

      case State::path:
        // Under an override "?" and "#" do not end the path; they fall to the branch below, where
        // the path set encodes them as "%3F" and "%23".
        if (c == eof || c == '/' || (special() && c == '\\') || (!state_override && (c == '?' || c == '#'))) {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot_segment(buffer)) {
            shorten_path(url);
            // A dot segment at the very end leaves an empty segment behind, which keeps the
            // trailing slash: "/a/b/.." becomes "/a/".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot_segment(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot_segment(buffer)) {
            // Only the first segment of a file path can be a drive letter. The path set does not
            // encode "|", so it is still there to be replaced.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            // The buffer holds code points already percent-encoded, so all ASCII.
            url.path.push_back(utf8_encode(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          std::string encoded;
          append_percent_encoded(encoded, c, EncodeSet::path);
          for (char byte : encoded) buffer.push_back(static_cast<unsigned char>(byte));
        }
        break;

      case State::opaque_path:
        if (c == '?' || c == '#') {
          // Spaces that end an opaque path before a query or fragment go.
          while (!url.opaque.empty() && url.opaque.back() == ' ') url.opaque.pop_back();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else {
            url.fragment = "";
            state = State::fragment;
          }
        } else if (c != eof) {
          // Only controls and characters above "~" are escaped, so inner spaces stay as they are.
          append_percent_encoded(url.opaque, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        // Under an override "#" is ordinary text and comes out encoded: search("a#b") gives
        // "a%23b".
        if ((!state_override && c == '#') || c == eof) {
          // Special schemes also encode the apostrophe, which the others leave alone.
          const EncodeSet set = special() ? EncodeSet::special_query : EncodeSet::query;
          for (char32_t code_point : buffer) append_percent_encoded(*url.query, code_point, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::fragment:
        if (c != eof) append_percent_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // The test looks at the pointer after the state has run: a state that stepped back at the end
    // of input gets another round, so the following states see eof as well.
    if (pointer >= size) break;
  }
  return true;
}

}  // namespace

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  Url url;
  if (!run_parser(preprocess(input), base, url, std::nullopt)) return std::nullopt;
  return url;
}

namespace url_canonical {
namespace {

// A setter's input: tabs and newlines go, nothing is trimmed.
std::u32string setter_input(std::string_view value) {
  std::u32string out;
  for (char32_t c : utf8_decode(value)) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The literal is known to parse, so the dereference holds. The result already has one empty path
// segment, a fact pathname has to deal with.
Url placeholder_url() { return *parse_url("https://dummy.invalid/"); }

// Nothing is removed here: a tab comes out as "%09", whereas setter_input would drop it.
std::string percent_encoded(std::string_view value, EncodeSet set) {
  std::string out;
  for (char32_t c : utf8_decode(value)) append_percent_encoded(out, c, set);
  return out;
}

}  // namespace

std::optional<std::string> protocol(std::string_view value) {
  if (value.empty()) return std::string();
  // Parsing the value as the scheme of a whole URL lower-cases and checks it in one go. "1a"
  // cannot begin a scheme, and as there is no base to fall back on, the result is nullopt.
  auto url = parse_url(std::string(value) + "://dummy.test");
  if (!url) return std::nullopt;
  return url->scheme;
}

std::string username(std::string_view value) { return percent_encoded(value, EncodeSet::userinfo); }

std::string password(std::string_view value) { return percent_encoded(value, EncodeSet::userinfo); }

std::optional<std::string> hostname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = placeholder_url();
  if (!run_parser(setter_input(value), nullptr, url, State::host)) return std::nullopt;
  return url.host.value_or("");
}

std::optional<std::string> ipv6_hostname(std::string_view value) {
  std::string out;
  for (char c : value) {
    const auto code = static_cast<unsigned char>(c);
    // Only the characters are checked, not the structure, so a part such as "[2001:DB8" is
    // accepted and becomes "[2001:db8".
    if (!is_ascii_hex_digit(code) && c != '[' && c != ']' && c != ':') return std::nullopt;
    out.push_back(static_cast<char>(ascii_lower(code)));
  }
  return out;
}

std::optional<std::string> port(std::string_view value, std::optional<std::string_view> scheme) {
  if (value.empty()) return std::string();
  Url url = placeholder_url();
  // The scheme decides which port counts as the default: "80" with "http" gives an empty string,
  // but without a scheme it stays "80".
  if (scheme) url.scheme = std::string(*scheme);
  if (!run_parser(setter_input(value), nullptr, url, State::port)) return std::nullopt;
  return port_text(url);
}

std::optional<std::string> pathname(std::string_view value) {
  if (value.empty()) return std::string();
  const bool leading_slash = value.front() == '/';
  // Without a leading slash, "/-" is put in front and its two characters are cut off again at the
  // end. The dash keeps a leading ".." from being resolved as a dot segment: "../b" is parsed as
  // "/-../b" and comes back unchanged.
  const std::string modified = leading_slash ? std::string(value) : "/-" + std::string(value);
  Url url = placeholder_url();
  // Without this the placeholder's empty segment would stay in front and "/a" would come out as
  // "//a".
  url.path.clear();
  if (!run_parser(setter_input(modified), nullptr, url, State::path_start)) return std::nullopt;
  std::string result = vorn::pathname(url);
  if (!leading_slash) result.erase(0, 2);
  return result;
}

std::optional<std::string> opaque_pathname(std::string_view value) {
  if (value.empty()) return std::string();
  Url url;
  url.opaque_path = true;
  if (!run_parser(setter_input(value), nullptr, url, State::opaque_path)) return std::nullopt;
  return url.opaque;
}

std::optional<std::string> search(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = placeholder_url();
  // The query state appends to the existing string, so one must be present before the parser runs.
  // The fragment in hash needs the same.
  url.query = "";
  if (!run_parser(setter_input(value), nullptr, url, State::query)) return std::nullopt;
  return url.query.value_or("");
}

std::optional<std::string> hash(std::string_view value) {
  if (value.empty()) return std::string();
  Url url = placeholder_url();
  url.fragment = "";
  if (!run_parser(setter_input(value), nullptr, url, State::fragment)) return std::nullopt;
  return url.fragment.value_or("");
}

}  // namespace url_canonical

std::string protocol(const Url& url) { return url.scheme + ":"; }

std::string host_text(const Url& url) { return url.host.value_or(""); }

std::string port_text(const Url& url) { return url.port ? std::to_string(*url.port) : std::string(); }

std::string host_and_port(const Url& url) {
  if (!url.host) return "";
  return url.port ? *url.host + ":" + std::to_string(*url.port) : *url.host;
}

std::string pathname(const Url& url) {
  if (url.opaque_path) return url.opaque;
  std::string out;
  for (const auto& segment : url.path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string search_text(const Url& url) {
  // An empty query gives the same result as an absent one. Only href tells the two apart and keeps
  // the bare "?"; fragments are treated alike.
  return url.query && !url.query->empty() ? "?" + *url.query : std::string();
}

std::string hash_text(const Url& url) {
  return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : std::string();
}

std::string href(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      // A password without a username is still written, as ":password@".
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += host_and_port(url);
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
    // Keeps "web+demo:/.//not-a-host/" from reading back as a URL with a host.
    out += "/.";
  }
  out += pathname(url);
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::string origin(const Url& url) {
  if (url.scheme == "blob") {
    // The path of a blob URL is itself a URL, and its origin is the one that counts. The recursion
    // goes one level deep, because only http and https are let through.
    const auto inner = parse_url(pathname(url));
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return origin(*inner);
    return "null";
  }
  if (url.scheme == "ftp" || url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" ||
      url.scheme == "wss") {
    return url.scheme + "://" + host_and_port(url);
  }
  return "null";
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto decode = [](std::string_view bytes) {
    std::string text(bytes);
    for (char& c : text) {
      // Plus signs are replaced before the escapes are decoded, so that "%2B" survives as a real
      // plus. "a+b=%2B&&c" gives the pairs "a b" with "+" and "c" with an empty value; the empty
      // piece is skipped.
      if (c == '+') c = ' ';
    }
    return utf8_encode(utf8_decode(percent_decode(text)));
  };
  std::size_t start = 0;
  // The start may equal the size after a trailing "&"; the piece is then empty and adds no pair.
  while (start <= input.size()) {
    const auto amp = input.find('&', start);
    const std::string_view piece =
        input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), "");
      } else {
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const auto encode = [](std::string& out, std::string_view text) {
    for (char32_t c : utf8_decode(text)) {
      // A space must be caught first, since the form set would otherwise encode it as "%20".
      if (c == ' ') {
        out += '+';
      } else {
        append_percent_encoded(out, c, EncodeSet::form_urlencoded);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The output is non-empty after the first pair even when name and value are both empty,
    // because the "=" is written regardless.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace vorn
