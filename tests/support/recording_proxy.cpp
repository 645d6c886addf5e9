/*
 * Runs an HTTP proxy on the loopback address that records each request it can parse, then refuses
 * it, tunnels it or forwards it. An acceptor thread gives each client its own thread, where serve
 * reads one request head, connects upstream and leaves the copying to pump. mutex_ guards the
 * recorded requests and the list of open sockets. serve only shuts its sockets down; the
 * destructor closes them after joining the threads, so no descriptor number is reused while a
 * thread may still hold it.
 */
#include "recording_proxy.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace vorn::test {

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; otherwise SIGPIPE would end the test program.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

int connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // The addresses are tried in the resolver's order until one connects. If none does, or the
  // lookup fails, the result is -1.
  for (addrinfo* each = found; each && fd < 0; each = each->ai_next) {
    fd = ::socket(each->ai_family, each->ai_socktype | SOCK_CLOEXEC, each->ai_protocol);
    if (fd >= 0 && ::connect(fd, each->ai_addr, each->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

std::string decode_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return {};
  out.resize(static_cast<std::size_t>(length));
  // EVP_DecodeBlock yields 3 bytes for every 4 characters and counts padding as zero bytes. Eight
  // characters ending in "==" give 6 bytes, of which the last two are dropped here, leaving 4.
  for (auto padding = text.rbegin(); padding != text.rend() && *padding == '=' && !out.empty(); ++padding) out.pop_back();
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

// Copies bytes both ways until either side closes or the proxy stops.
void pump(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[65536];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!stopping) {
    // The 200 ms limit is there so that stopping_ is noticed on a quiet connection.
    if (::poll(fds, 2, 200) < 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors also go to recv, whose result of 0 or less then ends the copying in
      // both directions.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !send_all(fds[1 - i].fd, {buffer, static_cast<std::size_t>(got)})) return;
    }
  }
}

}  // namespace

RecordingProxy::RecordingProxy(int port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("the test proxy can't listen: " + std::string(std::strerror(errno)));
  }
  // Port 0 lets the system choose a free one, so the real number is read back from the socket.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because the thread uses listener_ straight away.
  acceptor_ = std::thread([this] { accept_loop(); });
}

RecordingProxy::~RecordingProxy() {
  // The flag comes before the shutdown: accept4 then fails, and accept_loop sees that it should
  // end instead of trying again. Once the acceptor is joined, no more connections are added.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes threads blocked in recv. The lock is released before they are joined, since serve
    // takes it too and would otherwise wait forever.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& connection : connections_) connection.join();
  for (int fd : open_) ::close(fd);
  ::close(listener_);
}

std::vector<ProxiedRequest> RecordingProxy::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void RecordingProxy::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    open_.push_back(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void RecordingProxy::serve(int client) {
  // The request's head.
  std::string buffer;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    char chunk[4096];
    const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(got));
    // The whole buffer is searched each time, because the blank line may be split between two
    // reads.
    head_end = buffer.find("\r\n\r\n");
  }
  // The head keeps the last header's line end, so every line in it ends in "\r\n". What follows
  // the blank line is the start of the body or tunnel data and is sent upstream later.
  const std::string head = buffer.substr(0, head_end + 2);
  const std::string rest = buffer.substr(head_end + 4);

  const auto line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  ProxiedRequest request{line.substr(0, first_space), line.substr(first_space + 1, second_space - first_space - 1), {}};

  // The other header lines: Proxy-* stay here, the rest go on.
  std::string forwarded;
  for (std::size_t at = line_end + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    const std::string header = head.substr(at, end - at);
    at = end + 2;
    const auto colon = header.find(':');
    const std::string name = header.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (same_name(name, "Proxy-Authorization")) {
      // Only the Basic scheme is decoded, its name in any case; other schemes leave the
      // credentials as they were.
      if (value.size() > 6 && same_name(value.substr(0, 6), "Basic ")) request.credentials = decode_base64(value.substr(6));
    } else if (!same_name(name, "Proxy-Connection") && !same_name(name, "Connection")) {
      forwarded += header + "\r\n";
    }
  }
  {
    // Recorded before the refusal below, so requests answered with 407 are listed as well.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (refusing_) {
    send_all(client,
             "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
             "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }

  // Where to: "host:port" for a tunnel, else from the absolute address.
  std::string authority = request.target, path = "/";
  std::string default_port = "443";
  if (request.method != "CONNECT") {
    const auto scheme_end = request.target.find("://");
    if (scheme_end == std::string::npos) return;
    default_port = request.target.substr(0, scheme_end) == "https" ? "443" : "80";
    authority = request.target.substr(scheme_end + 3);
    const auto slash = authority.find('/');
    if (slash != std::string::npos) {
      path = authority.substr(slash);
      authority.resize(slash);
    }
  }
  std::string host = authority, port = default_port;
  const auto colon = authority.rfind(':');
  // A last colon with a "]" after it belongs to an IPv6 address: "[::1]" has no port, while
  // "[::1]:8080" is split. The brackets then go, as getaddrinfo wants the bare address.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const int upstream = connect_to(host, port);
  if (upstream < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  {
    // Listed so that the destructor can wake the thread using it and close it afterwards.
    std::lock_guard lock(mutex_);
    open_.push_back(upstream);
  }
  bool started;
  if (request.method == "CONNECT") {
    // The client waits for this answer before it uses the tunnel; anything it sent early is in
    // `rest` and goes first.
    started = send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(upstream, rest);
  } else {
    // The upstream server gets just the path, not the absolute address. "Connection: close" asks
    // it to close after its reply, which ends pump, so one connection serves one request.
    started = send_all(upstream, request.method + " " + path + " HTTP/1.1\r\n" + forwarded + "Connection: close\r\n\r\n" + rest);
  }
  if (started) pump(client, upstream, stopping_);
  ::shutdown(upstream, SHUT_RDWR);
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace vorn::test
