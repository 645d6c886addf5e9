// An HTTPS upload sink for the benchmarks, written so that it is never the
// slower side: OpenSSL straight on a socket, reads into a large buffer, the
// body counted and dropped. It answers each request, whatever its method,
// with 200 when the whole announced body arrived and 400 otherwise, then
// closes the connection.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vorn::bench {

// Forks a child that serves on 127.0.0.1:`port` with the certificate and key
// in `cert_dir` (server.pem, server.key). Gives the child's pid once it
// listens, or -1.
pid_t start_tls_sink(int port, const std::filesystem::path& cert_dir);

}  // namespace vorn::bench
