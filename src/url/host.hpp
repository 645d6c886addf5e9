// The URL Standard's host parser: domains (through UTS #46 "domain to
// ASCII"), IPv4 in all its number forms, IPv6 and opaque hosts. Internal to
// the URL room; a host comes out already serialised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::url_host {

// `is_opaque` is true for the hosts of non-special schemes. nullopt: failure.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque);

// "domain to ASCII" with beStrict false, including the empty-result and
// forbidden-domain-code-point checks. Input is UTF-8.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace vorn::url_host
