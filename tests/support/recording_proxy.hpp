// A small HTTP proxy on loopback for tests: CONNECT tunnels and plain
// requests in absolute form, each relayed to the host it names (looked up
// the ordinary way, so inside sandbox.sh the served names reach loopback).
// It records every request's target and the credentials it carried, and can
// refuse everything with 407.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

struct ProxiedRequest {
  std::string method;  // "CONNECT", "GET", "PUT", …
  std::string target;  // "host:port" for CONNECT, else the absolute address
  std::optional<std::string> credentials;  // "user:password", decoded from Basic Proxy-Authorization
};

class RecordingProxy {
 public:
  // Listens on 127.0.0.1:`port` (0: a free one).
  explicit RecordingProxy(int port = 0);
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const { return port_; }
  // From now on every request is answered "407 Proxy Authentication Required".
  void refuse_all() { refusing_ = true; }
  std::vector<ProxiedRequest> requests();

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<ProxiedRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_;  // descriptors to shut down at the end
  std::thread acceptor_;
};

}  // namespace vorn::test
