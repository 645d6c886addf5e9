#include "net/http.hpp"

#include "net/curl_handles.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/body_read_ahead.hpp"
#include "net/descriptor_check.hpp"
#include "net/proxy.hpp"
#include "net/trust_store.hpp"
#include "runtime/runtime.hpp"

namespace vorn {

namespace {

constexpr long max_redirects = 10;
// curl's upload buffer: twice its default, so fewer trips through curl and
// TLS per megabyte, yet small enough that the bytes are still in the cache
// when TLS copies them. Measured against its largest size, 2 MB, which cost
// the sending thread more and sent no faster. libcurl takes 16 KiB at least.
constexpr std::uint64_t min_upload_buffer = 16 * 1024;
constexpr std::uint64_t upload_buffer = 128 * 1024;
// Room for the source to read ahead while buffers are being sent.
constexpr std::size_t read_ahead_ring = 4 * upload_buffer;

// --- libcurl handles ---------------------------------------------------------

using curl::EasyHandle;
using curl::HeaderList;
using curl::MultiHandle;

// An easy handle attached to a multi handle, detached again on every way out.
class AttachedTransfer {
 public:
  AttachedTransfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    attached_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  ~AttachedTransfer() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  AttachedTransfer(const AttachedTransfer&) = delete;
  AttachedTransfer& operator=(const AttachedTransfer&) = delete;
  bool attached() const { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
};

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// --- error texts ---------------------------------------------------------------

std::string for_url(std::string phrase, const std::string& url, std::string_view detail = {}) {
  phrase += " for url (";
  phrase += url;
  phrase += ")";
  if (!detail.empty()) {
    phrase += ": ";
    phrase += detail;
  }
  return phrase;
}

HttpError builder_error(const std::string& url = {}, std::string_view detail = {}) {
  return HttpError{HttpFailure::builder, url.empty() ? std::string("builder error") : for_url("builder error", url, detail)};
}

// "64 MiB", "16 KiB", "1000 bytes": the limit as it was most likely set.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = kib * 1024;
  if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
  if (bytes >= kib && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string too_large_text(std::uint64_t limit) { return "the body is larger than " + size_text(limit); }

// A header line is sent as given, so a name or value that could end the line
// or start another one is refused.
bool valid_header(const std::pair<std::string, std::string>& header) {
  const auto& [name, value] = header;
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

bool starts_with_name(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' && same_name(line.substr(0, name.size()), name);
}

// Whether `url` begins with "<scheme>:", in any case, as URL schemes compare.
bool has_scheme(std::string_view url, std::string_view scheme) { return starts_with_name(url, scheme); }

// --- one transfer ---------------------------------------------------------------

// A collected body, in blocks of at most 1 MiB: a growing string would copy
// itself each time its room doubles, so a body near a size limit would for a
// moment take about twice that limit.
class CollectedBody {
 public:
  void append(const char* data, std::size_t length) {
    while (length > 0) {
      if (blocks_.empty() || blocks_.back().size() == block_size) blocks_.emplace_back();
      std::string& block = blocks_.back();
      const std::size_t taken = std::min(length, block_size - block.size());
      block.append(data, taken);
      data += taken;
      length -= taken;
    }
  }
  // The whole body; each block is freed as soon as it is copied.
  std::string take() {
    if (blocks_.size() == 1) return std::move(blocks_.front());
    std::size_t total = 0;
    for (const auto& block : blocks_) total += block.size();
    std::string whole;
    whole.reserve(total);
    for (auto& block : blocks_) {
      whole += block;
      std::string().swap(block);
    }
    blocks_.clear();
    return whole;
  }

 private:
  static constexpr std::size_t block_size = 1024 * 1024;
  std::vector<std::string> blocks_;
};

// What the transfer thread and the waiting task share. The task is suspended
// for the whole transfer, so the request, the sink and the response belong to
// the thread until it completes the task.
struct Transfer {
  HttpClient client;
  HttpRequest request;
  HttpSink sink;  // empty: collect the body (or drop it)

  // Cancellation, from any thread.
  std::atomic<bool> abandoned{false};
  std::mutex multi_mutex;
  CURLM* multi = nullptr;  // set while the thread polls

  // Progress of the response, written by curl's callbacks.
  long head_status = 0;
  bool head_has_location = false;
  bool final_head = false;        // the head that the request ends with has arrived
  bool stopped_after_head = false;  // ended on purpose there: the body wasn't wanted
  std::optional<std::uint64_t> head_length;  // Content-Length of the latest head
  std::uint64_t body_received = 0;
  std::optional<long> failed_status;
  net_detail::BodyReadAhead* read_ahead = nullptr;  // set while a request body is sent
  // When the total limit ends a wait for the body's source, which curl
  // can't time while its read callback waits.
  std::chrono::steady_clock::time_point body_deadline = std::chrono::steady_clock::time_point::max();
  bool body_timed_out = false;
  std::optional<std::string> body_failure;  // the request body's source or the sink failed, or the body is too large
  CollectedBody body;
  int descriptor_error = 0;  // EMFILE or ENFILE, when curl was refused a descriptor that we opened for it

  void abandon() {
    abandoned = true;
    std::lock_guard lock(multi_mutex);
    if (multi) curl_multi_wakeup(multi);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new head: "HTTP/1.1 404 Not Found" or "HTTP/2 404". The reason phrase
    // that the server sent is never used.
    auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && i < space + 4 && std::isdigit((unsigned char)line[i]); ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    transfer.head_status = status;
    transfer.head_has_location = false;
    transfer.head_length.reset();
    transfer.body_received = 0;
    return length;
  }
  if (starts_with_name(line, "content-length")) {
    std::uint64_t value = 0;
    bool digits = false;
    for (char c : line.substr(line.find(':') + 1)) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        digits = true;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        digits = false;
        break;
      }
    }
    if (digits) transfer.head_length = value;
    return length;
  }
  if (starts_with_name(line, "location")) {
    transfer.head_has_location = true;
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long status = transfer.head_status;
    bool interim = status >= 100 && status < 200;
    bool followed = transfer.request.follow_redirects && status >= 300 && status < 400 && transfer.head_has_location;
    if (!interim && !followed) {
      transfer.final_head = true;
      if (status >= 400 && status <= 599) {
        transfer.failed_status = status;
        return 0;  // stop here: the body of a failed request isn't wanted
      }
      if (!transfer.request.read_body && !transfer.sink) {
        // The status decides; a body that is slow or breaks off must not
        // turn an answered request into a failed one.
        transfer.stopped_after_head = true;
        return 0;
      }
      const auto& limit = transfer.request.max_body_bytes;
      if (limit && transfer.head_length && *transfer.head_length > *limit) {
        transfer.body_failure = too_large_text(*limit);
        return 0;
      }
    }
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  size_t length = size * count;
  const auto& limit = transfer.request.max_body_bytes;
  if (limit && transfer.body_received + length > *limit) {
    transfer.body_failure = too_large_text(*limit);
    return CURL_WRITEFUNC_ERROR;
  }
  if (transfer.sink) {
    auto written = transfer.sink(std::span<const char>(data, length));
    if (!written) {
      transfer.body_failure = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (transfer.request.read_body) {
    transfer.body.append(data, length);
  }
  transfer.body_received += length;
  if (transfer.request.on_received) transfer.request.on_received(transfer.body_received, transfer.head_length);
  return length;
}

size_t on_request_body(char* buffer, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  // A PUT without a body sends Content-Length: 0.
  if (!transfer.read_ahead) return 0;
  // curl's whole buffer at once, gathered from as many of the source's small
  // pieces as fit, so that a small piece size doesn't make every send small.
  auto taken =
      transfer.read_ahead->take(std::span<char>(buffer, size * count), transfer.abandoned, transfer.body_deadline);
  if (!taken) {
    transfer.body_timed_out = !transfer.abandoned;
    return CURL_READFUNC_ABORT;
  }
  if (!*taken) {
    transfer.body_failure = taken->error();
    return CURL_READFUNC_ABORT;
  }
  return **taken;
}

// curl's sockets, opened here so that a refused one says why; close-on-exec,
// so that no program that vorn starts meanwhile inherits a connection.
curl_socket_t on_open_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE) {
      static_cast<Transfer*>(user)->descriptor_error = error;
      net_detail::note_descriptor_error(error);
    }
    errno = error;  // curl reports it
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// Before each name lookup, which needs descriptors of its own: without
// them, curl would call the failure a host that could not be resolved.
int on_lookup_start(void*, void*, void* user) {
  const int shortage = net_detail::descriptor_shortage(net_detail::descriptors_per_lookup);
  if (shortage == 0) return 0;
  static_cast<Transfer*>(user)->descriptor_error = shortage;
  return 1;  // the lookup is not started
}

// The failures that a want of descriptors shows up as where we can't see
// it happen: inside the name lookup, or in curl's own set-up. (A refused
// socket is seen as it happens, in on_open_socket.)
bool descriptor_failure_possible(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

HttpError no_descriptor_error(const std::string& url, int error) {
  return HttpError{HttpFailure::send, for_url("error sending request", url, net_detail::descriptor_shortage_text(error))};
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->abandoned ? 1 : 0;
}

using Outcome = std::expected<HttpResponse, HttpError>;

// Builds the header list: the client's defaults, then the request's own, a
// request header replacing a default of the same name.
HeaderList make_header_list(const Transfer& transfer, bool uploading) {
  HttpHeaders headers;
  for (const auto& header : transfer.client.default_headers) {
    bool replaced = std::ranges::any_of(transfer.request.headers, [&](const auto& own) { return same_name(own.first, header.first); });
    if (!replaced) headers.push_back(header);
  }
  headers.insert(headers.end(), transfer.request.headers.begin(), transfer.request.headers.end());
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) return false;
    list = grown;
    return true;
  };
  bool ok = true;
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's way to send a header with an empty value.
    ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would ask for "100-continue" before larger uploads.
  if (uploading) ok = ok && append("Expect:");
  HeaderList owned(list);
  if (!ok) owned.reset();
  return owned;
}

std::string curl_detail(CURLcode code, CURL* easy, const char* error_buffer) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "operation timed out";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported URL scheme";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      long os_error = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
      if (os_error != 0) return std::generic_category().message(static_cast<int>(os_error));
      break;
    }
    default:
      break;
  }
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

std::chrono::milliseconds connect_limit(const HttpClient& client) {
  const auto total = client.total_timeout, connect = client.connect_timeout;
  if (connect.count() <= 0) return total;
  if (total.count() <= 0) return connect;
  return std::min(connect, total);
}

// curl runs two timers, the total and the connect limit: a time-out before
// the total limit ran out is the connect limit's, told apart from a slow
// transfer.
bool connect_limit_met(CURLcode result, const HttpClient& client, std::chrono::steady_clock::time_point started) {
  if (result != CURLE_OPERATION_TIMEDOUT || client.connect_timeout.count() <= 0) return false;
  const auto total = client.total_timeout;
  return total.count() <= 0 || (client.connect_timeout < total && std::chrono::steady_clock::now() - started < total);
}

Outcome perform(Transfer& transfer, detail::CompletionGate& gate) {
  const auto& request = transfer.request;
  if (!curl_ready()) return std::unexpected(builder_error());
  if (!std::ranges::all_of(request.headers, valid_header)) return std::unexpected(builder_error(request.url, "invalid header"));

  // A transfer that can't get the descriptors it needs fails before curl
  // starts, where the reason is still known.
  const auto started = std::chrono::steady_clock::now();
  if (int shortage = net_detail::descriptor_shortage(net_detail::descriptors_per_transfer)) {
    return std::unexpected(no_descriptor_error(request.url, shortage));
  }

  // Declared before the handles, so that it outlives every use curl makes of it.
  net_detail::TrustStoreRef trust = net_detail::system_trust_store();
  EasyHandle easy(curl_easy_init());
  MultiHandle multi(curl_multi_init());
  if (!easy || !multi) {
    if (int shortage = net_detail::descriptor_shortage(net_detail::descriptors_per_transfer)) {
      return std::unexpected(no_descriptor_error(request.url, shortage));
    }
    return std::unexpected(builder_error());
  }
  CURL* handle = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};

  bool uploading = request.body.has_value() || request.method == "PUT";
  HeaderList headers = make_header_list(transfer, uploading);
  if (!headers && (!transfer.client.default_headers.empty() || !request.headers.empty() || uploading)) {
    return std::unexpected(builder_error());
  }

  bool ok = true;
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A request made over https is never carried on in plain text.
  const bool secure = has_scheme(request.url, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, max_redirects);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(transfer.client.total_timeout.count()));
  // Set either way: curl's own connect limit (300 s) would otherwise apply.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit(transfer.client).count()));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's CONNECT answer is no response head
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, &transfer);
  set(CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, &transfer);
  set(CURLOPT_RESOLVER_START_FUNCTION, &on_lookup_start);
  set(CURLOPT_RESOLVER_START_DATA, &transfer);
  if (uploading) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->length : 0));
    set(CURLOPT_READFUNCTION, &on_request_body);
    set(CURLOPT_READDATA, &transfer);
    // A small body gets a small buffer.
    const std::uint64_t length = request.body ? request.body->length : 0;
    set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::clamp<std::uint64_t>(length, min_upload_buffer, upload_buffer)));
  }
  if (request.method != "GET" && !(uploading && request.method == "PUT")) {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // The proxy that the desktop sets for this address, which libcurl can't
  // read itself; without one, libcurl reads the environment as it always did.
  // The credentials go apart, so they never show in curl's texts.
  const auto keep_waiting = [&transfer, &gate] {
    std::lock_guard lock(gate.mutex);
    return gate.open && !transfer.abandoned;
  };
  const auto proxy = net_detail::curl_proxy(desktop_proxy_for(request.url, keep_waiting));
  if (proxy) {
    set(CURLOPT_PROXY, proxy->url.c_str());
    set(CURLOPT_NOPROXY, "");  // the resolver has judged this address already
    if (proxy->user) set(CURLOPT_PROXYUSERNAME, proxy->user->c_str());
    if (proxy->password) set(CURLOPT_PROXYPASSWORD, proxy->password->c_str());
  }
  if (!ok || request.method.empty()) return std::unexpected(builder_error(request.url));
  // Without the shared store (or when curl refuses it) curl parses the CA
  // files itself, at a cost of tens of milliseconds per connection.
  if (trust) net_detail::use_trust_store(handle, trust.get());

  if (transfer.client.total_timeout.count() > 0) {
    transfer.body_deadline = std::chrono::steady_clock::now() + transfer.client.total_timeout;
  }
  std::optional<net_detail::BodyReadAhead> read_ahead;
  if (request.body && request.body->length > 0) {
    try {
      read_ahead.emplace(*request.body, read_ahead_ring);
    } catch (const std::system_error&) {
      return std::unexpected(HttpError{HttpFailure::send, for_url("error sending request", request.url, "no thread for the body")});
    }
    transfer.read_ahead = &*read_ahead;
  }

  CURLcode result = CURLE_OK;
  {
    AttachedTransfer attached(multi.get(), handle);
    if (!attached.attached()) return std::unexpected(builder_error());
    {
      std::lock_guard lock(transfer.multi_mutex);
      transfer.multi = multi.get();
    }
    bool finished = false;
    while (!finished) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
          result = message->data.result;
          finished = true;
        }
      }
      if (finished) break;
      {
        std::lock_guard lock(gate.mutex);
        if (!gate.open) transfer.abandoned = true;  // nobody is left to hear the answer
      }
      if (transfer.abandoned) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    std::lock_guard lock(transfer.multi_mutex);
    transfer.multi = nullptr;
  }

  char* effective_url = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url);
  std::string final_url = effective_url ? effective_url : request.url;

  if (transfer.failed_status) {
    long status = *transfer.failed_status;
    std::string phrase = status < 500 ? "HTTP status client error (" : "HTTP status server error (";
    return std::unexpected(HttpError{HttpFailure::status, for_url(phrase + status_with_reason(status) + ")", final_url), status});
  }
  if (transfer.stopped_after_head) {
    HttpResponse response;
    response.status = transfer.head_status;
    response.url = std::move(final_url);
    return response;
  }
  // The time limit, met while the body's source stalled: the same answer as
  // when curl's own timer ends the request.
  if (transfer.body_timed_out) result = CURLE_OPERATION_TIMEDOUT;
  if (result != CURLE_OK) {
    if (transfer.abandoned) return std::unexpected(HttpError{HttpFailure::send, for_url("error sending request", request.url, "abandoned")});
    switch (result) {
      case CURLE_TOO_MANY_REDIRECTS:
        return std::unexpected(HttpError{HttpFailure::redirect, for_url("error following redirect", final_url, "too many redirects")});
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        if (transfer.head_status != 0) {
          const bool downgrade = secure && has_scheme(final_url, "http");
          return std::unexpected(HttpError{
              HttpFailure::redirect, for_url("error following redirect", final_url,
                                             downgrade ? "redirect from https to http refused"
                                                       : curl_detail(result, handle, error_buffer))});
        }
        return std::unexpected(builder_error(request.url, curl_detail(result, handle, error_buffer)));
      default:
        break;
    }
    // Out of descriptors, curl blames the name lookup or the connection.
    // When the lookup itself found none, it can't say so; if none are left
    // now, or other transfers found none meanwhile, that is the likely cause.
    if (!transfer.body_failure && (result == CURLE_COULDNT_CONNECT || descriptor_failure_possible(result))) {
      int shortage = transfer.descriptor_error;
      if (shortage == 0 && descriptor_failure_possible(result)) {
        shortage = net_detail::descriptor_shortage(net_detail::descriptors_per_transfer);
        if (shortage == 0 && net_detail::descriptor_shortage_seen_since(started)) shortage = EMFILE;
      }
      if (shortage != 0) return std::unexpected(no_descriptor_error(request.url, shortage));
    }
    // curl's words when it could not start the lookup's thread: that is no
    // host that failed to resolve.
    if (result == CURLE_COULDNT_RESOLVE_HOST && std::string_view(error_buffer).starts_with("getaddrinfo() thread failed")) {
      return std::unexpected(HttpError{HttpFailure::send, for_url("error sending request", request.url, "no thread for the name lookup")});
    }
    if (!transfer.body_timed_out && connect_limit_met(result, transfer.client, started)) {
      return std::unexpected(HttpError{HttpFailure::send, for_url("error sending request", request.url, "connection timed out")});
    }
    std::string detail = transfer.body_failure ? *transfer.body_failure : curl_detail(result, handle, error_buffer);
    // The OS's text alone wouldn't say that it was the desktop's proxy that
    // couldn't be reached; libcurl's names its address.
    if (proxy && !transfer.body_failure && result == CURLE_COULDNT_CONNECT && error_buffer[0] != '\0') {
      detail = error_buffer;
    }
    if (transfer.final_head || transfer.body_failure) {
      return std::unexpected(HttpError{HttpFailure::body, for_url("request or response body error", final_url, detail)});
    }
    return std::unexpected(HttpError{HttpFailure::send, for_url("error sending request", request.url, detail)});
  }

  HttpResponse response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.url = std::move(final_url);
  response.body = transfer.body.take();
  return response;
}

// Cancels the transfer when the waiting task is cancelled.
struct AbandonTransfer {
  std::weak_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type) {
    if (auto shared = transfer.lock()) shared->abandon();
  }
};

Task<Outcome> run_transfer(std::shared_ptr<Transfer> transfer) {
  auto gate = detail::completion_gate(co_await asio::this_coro::executor);
  auto initiation = [transfer, gate](auto handler) {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<AbandonTransfer>(AbandonTransfer{transfer});
    struct Job {
      std::shared_ptr<Transfer> transfer;
      std::shared_ptr<detail::CompletionGate> gate;
      Handler handler;
    };
    auto job = std::make_unique<Job>(Job{transfer, gate, std::move(handler)});
    try {
      std::thread([job = job.get()] {
        std::unique_ptr<Job> owned(job);
        Outcome outcome = perform(*owned->transfer, *owned->gate);
        detail::complete_later(owned->gate, std::move(owned->handler), std::move(outcome));
      }).detach();
      job.release();  // the thread owns it now
    } catch (const std::system_error&) {
      Outcome failed = std::unexpected(
          HttpError{HttpFailure::send, for_url("error sending request", job->transfer->request.url, "no thread for the transfer")});
      detail::complete_later(job->gate, std::move(job->handler), std::move(failed));
    }
  };
  Outcome outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(std::move(initiation),
                                                                                               asio::use_awaitable);
  co_return outcome;
}

}  // namespace

std::string http_body_error_text(const std::string& url, std::string_view detail) {
  return for_url("request or response body error", url, detail);
}

Result<HttpClient> make_http_client(std::chrono::milliseconds total_timeout, HttpHeaders default_headers) {
  if (!curl_ready() || total_timeout.count() < 0 || !std::ranges::all_of(default_headers, valid_header)) {
    return std::unexpected(std::string("builder error"));
  }
  return HttpClient{total_timeout, std::move(default_headers)};
}

Task<std::expected<HttpResponse, HttpError>> http_send(const HttpClient& client, HttpRequest request) {
  auto transfer = std::make_shared<Transfer>();
  transfer->client = client;
  transfer->request = std::move(request);
  Outcome outcome = co_await run_transfer(std::move(transfer));
  co_return outcome;
}

Task<std::expected<HttpResponse, HttpError>> http_send_streamed(const HttpClient& client, HttpRequest request,
                                                                  HttpSink sink) {
  auto transfer = std::make_shared<Transfer>();
  transfer->client = client;
  transfer->request = std::move(request);
  transfer->sink = std::move(sink);
  Outcome outcome = co_await run_transfer(std::move(transfer));
  co_return outcome;
}

std::string status_with_reason(long status) {
  // IANA's HTTP Status Code Registry. Codes it lists as unused or obsolete
  // have no phrase here.
  static constexpr std::pair<long, std::string_view> reasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03ld", status);
  std::string text = digits;
  auto found = std::ranges::find(reasons, status, &std::pair<long, std::string_view>::first);
  text += ' ';
  text += found != std::end(reasons) ? found->second : std::string_view("<unknown status code>");
  return text;
}

}  // namespace vorn
