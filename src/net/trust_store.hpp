// The system's trusted certificate authorities, parsed once per process and
// shared by every HTTPS transfer (used by http.cpp). Parsing the CA bundle
// costs tens of milliseconds of CPU, more than everything else a request
// does, so libcurl must not repeat it for each connection.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <memory>

namespace vorn::net_detail {

struct TrustStoreRelease {
  void operator()(X509_STORE* store) const;  // drops one reference
};
// One reference to the shared store. Each connection's TLS context takes a
// reference of its own, so a store replaced meanwhile lives on while in use.
using TrustStoreRef = std::unique_ptr<X509_STORE, TrustStoreRelease>;

// A store holding exactly what libcurl would load by default (its CA bundle,
// and its CA directory for lookups), with the verification flags libcurl
// sets. The bundle is parsed again only when the file changes. Empty when
// libcurl's TLS library isn't the OpenSSL we link or the bundle can't be
// read: then libcurl loads the certificates itself, as it otherwise would.
TrustStoreRef system_trust_store();

// Makes the transfer verify peers (and HTTPS proxies) against `store` instead
// of loading the certificate files itself; `store` must outlive the transfer.
// Peer and host verification stay as they are. False when libcurl refuses
// the TLS context callback: the transfer is left unchanged.
bool use_trust_store(CURL* easy, X509_STORE* store);

}  // namespace vorn::net_detail
