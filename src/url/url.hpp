// A URL reader after the WHATWG URL Standard (https://url.spec.whatwg.org/).
// Invalid input gives nullopt; nothing throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised host ("example.com", "127.0.0.1", "[::1]"); nullopt = no host
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  bool opaque_path = false;           // true: `path` holds the opaque path text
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
std::string origin(const Url& url);      // "null" for opaque origins
std::string pathname(const Url& url);
std::string host_text(const Url& url);   // host without port; "" when there is none

// application/x-www-form-urlencoded parsing.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace vorn
