/*
 * Answers requests on the application's own URI scheme from a page compiled into the program.
 * install_local_origin registers handle_local_request with the web context; each request's path
 * goes through local_asset, which decompresses the page afresh, and finish sends the result.
 * Nothing is cached between requests.
 */
#include "shell/bridge/local_origin.hpp"

#include <brotli/decode.h>

#include <cstdint>

#include "shell/bridge/access.hpp"
#include "shell/glib_handles.hpp"

namespace vorn::shell {
namespace {

constexpr std::uint8_t compressed_offline_page[] = {
#include "shell/offline_index_html.inc"
};

// Decodes in a loop with a fixed buffer, since the decoded size isn't known beforehand. The
// decoder advances next_in and available_in itself, so each pass resumes where the last one
// stopped.
std::optional<std::string> brotli_decode(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string text;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  for (;;) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const auto status =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the status is looked at, because the pass that reports success can also
    // deliver the final bytes. A text of 20000 bytes, for instance, can arrive as 16384 and then
    // 3616.
    text.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (status == BROTLI_DECODER_RESULT_SUCCESS) return text;
    if (status == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // corrupt, or cut short
  }
}

void finish(WebKitURISchemeRequest* request, guint status, const char* content_type, const std::string& body) {
  // g_bytes_new copies the body, so the stream may be read after the caller's string is gone.
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response =
      GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void handle_local_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing path, an unknown one and a page that won't decode all end in the 404 branch.
  if (auto asset = path ? local_asset(path) : std::nullopt) {
    finish(request, 200, "text/html; charset=utf-8", *asset);
  } else {
    finish(request, 404, "text/plain; charset=utf-8", "Not Found");
  }
}

}  // namespace

std::optional<std::string> offline_page() {
  return brotli_decode(compressed_offline_page, sizeof compressed_offline_page);
}

std::optional<std::string> local_asset(std::string_view path) {
  if (path == "/index.html") return offline_page();
  return std::nullopt;
}

void install_local_origin(WebKitWebContext* context) {
  const std::string scheme(local_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), handle_local_request, nullptr, nullptr);
  // Marked secure so that an HTTPS page including this scheme doesn't count it as mixed content.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
}

}  // namespace vorn::shell
