/*
 * Forks a child process that accepts TLS connections on loopback and handles each on its own
 * detached thread, while the parent waits on a pipe to learn whether the child got as far as
 * listening. All connection threads share one SSL_CTX, which the child sets up before it accepts
 * anything. A thread reads up to the blank line after the headers, takes the announced length from
 * them, then drains the body through one reused buffer.
 */
#include "tls_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::bench {

namespace {

constexpr std::size_t read_buffer = 1 << 20;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The value of Content-Length in a request head, or -1.
long long content_length(std::string_view head) {
  std::size_t at = 0;
  // Starts after the first line break, so the request line is never matched. Only the request's
  // side is lowercased, so `name` has to stay lowercase.
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    constexpr std::string_view name = "content-length:";
    if (head.size() - at < name.size()) break;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = std::tolower((unsigned char)head[at + i]) == name[i];
    if (same) return std::strtoll(std::string(head.substr(at + name.size())).c_str(), nullptr, 10);
  }
  return -1;
}

void serve_connection(SSL_CTX* ctx, int socket) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  // SSL_set_fd doesn't hand over the descriptor: freeing the SSL leaves it open, so both ways out
  // close it.
  if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 || SSL_accept(ssl.get()) != 1) {
    ::close(socket);
    return;
  }
  std::vector<char> buffer(read_buffer);
  std::string head;
  std::size_t head_end = std::string::npos;
  unsigned long long received = 0;
  while (head_end == std::string::npos) {
    std::size_t count = 0;
    if (SSL_read_ex(ssl.get(), buffer.data(), buffer.size(), &count) != 1) break;
    head.append(buffer.data(), count);
    head_end = head.find("\r\n\r\n");
  }
  // The + 2 keeps the last header's own line break, where strtoll stops, and leaves out the blank
  // line and any body bytes.
  const long long length = head_end == std::string::npos ? -1 : content_length(std::string_view(head).substr(0, head_end + 2));
  if (length >= 0) {
    // The read that completed the head may have brought body bytes too: with head_end at 200 and
    // 1000 bytes in `head`, 796 already count.
    received = head.size() - (head_end + 4);
    while (received < static_cast<unsigned long long>(length)) {
      std::size_t count = 0;
      if (SSL_read_ex(ssl.get(), buffer.data(), buffer.size(), &count) != 1) break;
      received += count;
    }
  }
  const bool whole = length >= 0 && received == static_cast<unsigned long long>(length);
  const std::string answer = whole ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                   : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  std::size_t written = 0;
  SSL_write_ex(ssl.get(), answer.data(), answer.size(), &written);
  SSL_shutdown(ssl.get());
  ::close(socket);
}

[[noreturn]] void serve(int listening, std::unique_ptr<SSL_CTX, SslCtxFree> ctx) {
  while (true) {
    const int socket = ::accept(listening, nullptr, nullptr);
    if (socket < 0) continue;
    // The threads borrow the raw pointer. It stays valid because this function never returns, so
    // `ctx` is never freed under them.
    std::thread([ctx = ctx.get(), socket] { serve_connection(ctx, socket); }).detach();
  }
}

}  // namespace

pid_t start_tls_sink(int port, const std::filesystem::path& cert_dir) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(ready[1]);
    // With the parent's write end closed, a child that exits early makes this read return 0
    // instead of blocking.
    char byte = 0;
    const bool listening = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    return listening ? pid : -1;
  }
  ::close(ready[0]);
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), (cert_dir / "server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), (cert_dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    std::_Exit(1);
  }
  // No read-ahead: with it OpenSSL moves what is left in its buffer to the
  // front for every record, which costs more than the reads it saves.
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listening, 64) != 0) {
    std::_Exit(1);
  }
  // Sent only after listen(), so a client connecting as soon as the parent returns is queued even
  // before the first accept().
  if (::write(ready[1], "r", 1) != 1) std::_Exit(1);
  ::close(ready[1]);
  serve(listening, std::move(ctx));
}

}  // namespace vorn::bench
