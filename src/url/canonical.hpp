// Canonical forms of single URL components, as the URL API's setters would
// produce them on a placeholder URL. URL patterns use them for their literal
// text and for inputs given component by component. Internal to the URL room.
// nullopt means the value cannot be such a component.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::url_canonical {

std::optional<std::string> protocol(std::string_view value);
std::string username(std::string_view value);
std::string password(std::string_view value);
std::optional<std::string> hostname(std::string_view value);
std::optional<std::string> ipv6_hostname(std::string_view value);
// `scheme` decides the default port; nullopt leaves the placeholder's https.
std::optional<std::string> port(std::string_view value, std::optional<std::string_view> scheme);
std::optional<std::string> pathname(std::string_view value);
std::optional<std::string> opaque_pathname(std::string_view value);
std::optional<std::string> search(std::string_view value);
std::optional<std::string> hash(std::string_view value);

}  // namespace vorn::url_canonical
