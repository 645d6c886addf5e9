// The application's local origin, vorn://localhost/: serves the embedded
// offline page (kept brotli-compressed in the program) at /index.html.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace vorn::shell {

// The decoded offline page (exposed for tests); nullopt if it won't decode.
std::optional<std::string> offline_page();

// The embedded asset at `path` ("/index.html"), decoded; nullopt for any other path.
std::optional<std::string> local_asset(std::string_view path);

// Registers the "vorn" scheme on the context as a secure origin.
void install_local_origin(WebKitWebContext* context);

}  // namespace vorn::shell
