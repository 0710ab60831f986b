// Server certificate checks: the chain against a trust store (the system's
// unless a test gives its own roots), the host name, and the handshake
// signatures made with the leaf key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "wire/tls/bytes.h"

typedef struct x509_store_st X509_STORE;

namespace sb::wire::tls {

// A shared trust store. The system store is loaded once and kept.
class TrustStore {
 public:
  static std::shared_ptr<TrustStore> System();
  // A store holding only the certificates of a PEM file (for tests).
  static Result<std::shared_ptr<TrustStore>> FromPEMFile(const std::string& path);
  // A new store with the system's roots and, beside them, the certificates
  // of a PEM file (a test CA for test servers).
  static Result<std::shared_ptr<TrustStore>> SystemPlus(const std::string& path);
  ~TrustStore();
  X509_STORE* get() const { return store_; }

 private:
  X509_STORE* store_ = nullptr;
};

// Verifies the DER chain (leaf first) for `host` (a name or an IP literal).
Error VerifyChain(const std::vector<Bytes>& chain, const std::string& host, const TrustStore& roots);

// Verifies `sig` made with the leaf certificate's key under a TLS signature
// scheme over `msg`. `tls13` refuses the schemes TLS 1.3 forbids.
Error VerifySignature(ByteView leafDER, uint16_t scheme, ByteView msg, ByteView sig, bool tls13);

// The content signed in a TLS 1.3 server CertificateVerify.
Bytes CertificateVerifyContent(ByteView transcriptHash);

}  // namespace sb::wire::tls
