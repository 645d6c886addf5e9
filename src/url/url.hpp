// A URL reader after the WHATWG URL Standard: the basic URL parser with and
// without a base URL, the URL serialiser, the URL API's getters and
// application/x-www-form-urlencoded parsing.
// Invalid input gives nullopt; nothing throws. Input is UTF-8; byte
// sequences that are not UTF-8 are read as U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialised host ("example.com", "127.0.0.1", "[::1]"); nullopt = no host
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  bool opaque_path = false;           // true: `opaque` holds the path and `path` is empty
  std::vector<std::string> path;      // segments as written (percent-encoded)
  std::string opaque;                 // the opaque path when opaque_path
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"
};

std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

bool is_special_scheme(std::string_view scheme);
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Serialisations, as the URL API's getters give them.
std::string href(const Url& url);
std::string origin(const Url& url);         // "null" for opaque origins
std::string protocol(const Url& url);       // scheme followed by ":"
std::string host_text(const Url& url);      // host without port; "" when there is none
std::string host_and_port(const Url& url);  // host, then ":" and the port when there is one
std::string port_text(const Url& url);      // "" for no port or the default one
std::string pathname(const Url& url);
std::string search_text(const Url& url);    // "?" + query, or "" when the query is null or empty
std::string hash_text(const Url& url);      // "#" + fragment, or "" when it is null or empty

// application/x-www-form-urlencoded parsing and serialising. Names and
// values are UTF-8; decoded bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace vorn
