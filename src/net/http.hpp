// HTTP(S) on libcurl: GET and PUT, a total time limit per request with a
// connect limit inside it, at most 10 redirects and never one from https to
// plain http, status checks, whole or streamed bodies, and error texts a user can act on:
//   "error sending request for url (https://…)"
//   "HTTP status client error (404 Not Found) for url (https://…)"
// The phrase and the address come first; a short detail from curl may follow.
// HTTPS peers and host names are always verified, against the system's
// trusted authorities, which are parsed once per process (again when the CA
// bundle changes) rather than for every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace vorn {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// How long a connection (name lookup, TCP, TLS) may take, inside the total
// limit: a host that drops the packets fails in this time, not the whole
// download's.
inline constexpr std::chrono::milliseconds default_connect_timeout{30'000};

// One client is made per command call or installation pass.
struct HttpClient {
  std::chrono::milliseconds total_timeout{0};  // whole request: connect, send, receive; 0 = none
  HttpHeaders default_headers;                 // sent with every request (besides Accept: */*)
  // Each connection, redirects' included; met, the request fails with
  // "error sending request for url (…): connection timed out". 0 = only the total limit.
  std::chrono::milliseconds connect_timeout = default_connect_timeout;
};

// Fails with "builder error" when the client can't be set up.
Result<HttpClient> make_http_client(std::chrono::milliseconds total_timeout, HttpHeaders default_headers = {});

// A request body of known length, read in pieces from the caller's source.
// `read` fills at most the given span and gives how many bytes it wrote
// (0 at the end), or an error text. The request keeps a copy of it and
// doesn't wait for a read in progress when it ends (a source that stalls
// would hold it for good), so `read` must own what it uses.
struct HttpBody {
  std::uint64_t length = 0;
  std::size_t max_piece = 4096;
  std::function<Result<std::size_t>(std::span<char>)> read;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "PUT"
  std::string url;
  HttpHeaders headers;
  std::optional<HttpBody> body;  // sent with Content-Length, never chunked
  bool read_body = true;         // false: the status of the head decides, the body is not waited for
  bool follow_redirects = true;  // false: a 3xx head is the answer
  // The longest final response body taken, collected or streamed. A longer
  // one, whether its head announces it (Content-Length) or it only arrives,
  // ends the transfer at once as a body failure: "…: the body is larger than
  // 64 MiB". None: no limit.
  std::optional<std::uint64_t> max_body_bytes;
  // Told after each piece of the final response's body: the bytes so far and
  // the size its head announced (Content-Length), if any. Called on the
  // transfer's thread.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_received;
};

// Which stage failed decides how callers word their message.
enum class HttpFailure {
  builder,   // "builder error"
  send,      // "error sending request": connection, TLS, time limit before the response head, no
             // descriptor or thread left ("…: too many open files: vorn has no descriptor left for this request")
  redirect,  // "error following redirect": more than 10, or one that may not be followed
  status,    // "HTTP status client error" / "HTTP status server error"
  body,      // "request or response body error": reading the body failed, time limit included
};

struct HttpError {
  HttpFailure failure;
  std::string text;  // the full error text in the shared form
  long status = 0;   // the final status, for failures of kind `status`
};

struct HttpResponse {
  long status = 0;
  std::string url;   // the final address, after redirects
  std::string body;  // empty unless read_body
};

// Sends the request; a final status of 400 to 599 is an error of kind
// `status`. Each transfer runs on a thread of its own, so any number run at
// once; the sink is called on that thread while the task waits, and the
// body's `read` on one more thread of the transfer's own, which reads at most
// 512 KiB ahead of what has been sent. The time limit also ends a wait for a
// body source that stalls ("operation timed out", as for a silent server).
// When the waiting task is cancelled (a time limit of its own, say), the
// transfer is aborted at once.
Task<std::expected<HttpResponse, HttpError>> http_send(const HttpClient& client, HttpRequest request);

// A response body handed over piece by piece as it arrives.
using HttpSink = std::function<Result<void>(std::span<const char>)>;
Task<std::expected<HttpResponse, HttpError>> http_send_streamed(const HttpClient& client, HttpRequest request,
                                                                  HttpSink sink);

// The error text http_send gives when the body's source fails with
// `detail`: for callers that find a source unusable before sending.
std::string http_body_error_text(const std::string& url, std::string_view detail);

// "404 Not Found"; "<unknown status code>" in place of the phrase for codes
// that have none.
std::string status_with_reason(long status);

}  // namespace vorn
