/*
 * Builds the cpp-httplib servers that tests talk to and runs a given one on its own thread,
 * binding before the thread starts so that the port is known when the constructor returns.
 */
#include "test_server.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vorn::test {

std::filesystem::path test_cert_dir() {
  const char* dir = std::getenv("VORN_TEST_CERT_DIR");
  if (!dir) throw std::runtime_error("VORN_TEST_CERT_DIR is not set: run this test through tests/support/sandbox.sh");
  return dir;
}

std::unique_ptr<httplib::Server> make_https_server() {
  auto dir = test_cert_dir();
  auto server = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
  if (!server->is_valid()) throw std::runtime_error("couldn't load the test server certificate");
  return server;
}

std::unique_ptr<httplib::Server> make_http_server() { return std::make_unique<httplib::Server>(); }

ServedOnLoopback::ServedOnLoopback(httplib::Server& server, int port, const std::string& address) : server_(server) {
  if (port == 0) {
    port_ = server_.bind_to_any_port(address);
  } else {
    // bind_to_port answers only yes or no, so failure becomes -1, as bind_to_any_port reports it,
    // and one check covers both.
    port_ = server_.bind_to_port(address, port) ? port : -1;
  }
  if (port_ <= 0) throw std::runtime_error("couldn't bind the test server on " + address);
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServedOnLoopback::~ServedOnLoopback() {
  server_.stop();
  // stop makes listen_after_bind return, so the join can finish.
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorn::test
