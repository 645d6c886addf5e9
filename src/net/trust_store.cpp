#include "net/trust_store.hpp"

#include "net/curl_handles.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::net_detail {

namespace {

// Where libcurl takes its trusted certificates from when a transfer names none.
struct TrustLocations {
  std::string bundle;     // PEM file, parsed whole; empty: none
  std::string directory;  // hashed directory, searched on demand; empty: none
};

// The locations built into libcurl, as a fresh handle reports them. Empty
// when libcurl has none (its transfers would trust nothing).
std::optional<TrustLocations> curl_default_locations() {
  TrustLocations locations;
  curl::EasyHandle easy(curl_easy_init());
  if (!easy) return std::nullopt;
#if LIBCURL_VERSION_NUM >= 0x075400  // these queries came with libcurl 7.84
  char* bundle = nullptr;
  char* directory = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK &&
      curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &directory) == CURLE_OK) {
    if (bundle) locations.bundle = bundle;
    if (directory) locations.directory = directory;
    if (locations.bundle.empty() && locations.directory.empty()) return std::nullopt;
    return locations;
  }
#endif
  // A libcurl too old to say: the bundle every Debian-like system keeps.
  locations.bundle = "/etc/ssl/certs/ca-certificates.crt";
  return locations;
}

// The TLS context libcurl hands to its callback is only ours to touch when
// libcurl runs on the very OpenSSL this program links.
bool curl_uses_our_openssl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !info->ssl_version) return false;
  return std::string_view(info->ssl_version) == std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
}

// Tells whether the bundle file was replaced or rewritten since it was parsed.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<FileIdentity> identify(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// Loads the way libcurl loads into each connection's store, the same calls
// with the same flags, so that verification decides alike.
TrustStoreRef load_store(const TrustLocations& where) {
  TrustStoreRef store(X509_STORE_new());
  bool loaded = store != nullptr;
  if (loaded && !where.bundle.empty()) loaded = X509_STORE_load_file(store.get(), where.bundle.c_str()) == 1;
  if (loaded && !where.directory.empty()) loaded = X509_STORE_load_path(store.get(), where.directory.c_str()) == 1;
  if (!loaded) {
    ERR_clear_error();  // not this thread's next TLS error
    return {};
  }
  // Chains are built towards trusted certificates first, and a CA in the
  // store ends a chain even when it is an intermediate one. libcurl sets
  // these two on every connection's store, this shared one included: set
  // beforehand, they never change while other threads verify with it.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

struct SharedTrust {
  std::mutex mutex;
  bool settled = false;                     // the checks below were made
  std::optional<TrustLocations> locations;  // empty: libcurl keeps its own loading
  bool attempted = false;
  std::optional<FileIdentity> parsed;  // the bundle as it was when last parsed
  TrustStoreRef store;                 // empty when that parse failed
};

// Never destroyed: transfer threads are detached and may still ask while the
// process exits.
SharedTrust& shared_trust() {
  static SharedTrust* const shared = new SharedTrust;
  return *shared;
}

CURLcode hand_over_store(CURL*, void* ssl_context, void* store) {
  // The context takes a reference of its own. With no files named, libcurl
  // loads nothing into the store.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

void TrustStoreRelease::operator()(X509_STORE* store) const { X509_STORE_free(store); }

TrustStoreRef system_trust_store() {
  SharedTrust& shared = shared_trust();
  // Held while parsing, so that transfers starting together wait for one
  // parse instead of each doing their own.
  std::lock_guard lock(shared.mutex);
  if (!shared.settled) {
    if (curl_uses_our_openssl()) shared.locations = curl_default_locations();
    shared.settled = true;
  }
  if (!shared.locations) return {};
  auto bundle = identify(shared.locations->bundle);
  if (!shared.attempted || bundle != shared.parsed) {
    // Contexts still using the previous store hold references to it.
    shared.store = load_store(*shared.locations);
    shared.parsed = bundle;
    shared.attempted = true;
  }
  if (!shared.store || X509_STORE_up_ref(shared.store.get()) != 1) return {};
  return TrustStoreRef(shared.store.get());
}

bool use_trust_store(CURL* easy, X509_STORE* store) {
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &hand_over_store) != CURLE_OK) return false;
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<char*>(nullptr)) != CURLE_OK ||
      curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)) != CURLE_OK) {
    // Whatever was cleared stays cleared: fewer trusted certificates, never more.
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    return false;
  }
  // The same store for an HTTPS proxy; a libcurl built without proxies
  // refuses these, which is fine.
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  return true;
}

}  // namespace vorn::net_detail
