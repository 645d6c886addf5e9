// Loopback HTTP(S) servers for tests, on cpp-httplib. HTTPS servers use the
// test CA's server certificate (VORN_TEST_CERT_DIR, set by sandbox.sh).
#pragma once

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace vorn::test {

std::filesystem::path test_cert_dir();
std::unique_ptr<httplib::Server> make_https_server();
std::unique_ptr<httplib::Server> make_http_server();

// Serves `server` on a background thread until destroyed. Port 0 picks a free one.
class ServedOnLoopback {
 public:
  ServedOnLoopback(httplib::Server& server, int port = 0, const std::string& address = "127.0.0.1");
  ~ServedOnLoopback();
  ServedOnLoopback(const ServedOnLoopback&) = delete;
  ServedOnLoopback& operator=(const ServedOnLoopback&) = delete;
  int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vorn::test
