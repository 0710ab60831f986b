/*
 * Checks a TLS server's certificates with libcrypto. TrustStore wraps an X509_STORE holding the
 * system roots, roots from a PEM file, or both; the system store is cached process-wide behind a
 * mutex. VerifyChain parses the DER chain, sets the server purpose and a host or IP check, and
 * maps libcrypto's verdict to an error. VerifySignature checks a handshake signature with the
 * leaf's key, and CertificateVerifyContent builds the bytes that a TLS 1.3 server signs.
 */
#include "wire/tls/cert.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>

#include "core/format.h"
#include "core/text.h"

namespace sb::wire::tls {

namespace {
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Parses exactly one DER certificate: d2i_X509 moves p past what it read, and any bytes left after
// the certificate reject the whole input.
X509Ptr ParseDER(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}
}  // namespace

TrustStore::~TrustStore() { X509_STORE_free(store_); }

std::shared_ptr<TrustStore> TrustStore::System() {
  // Loaded on first use and kept; a load that failed is not kept, so the
  // next handshake tries again (and this one is refused, never unchecked).
  static std::mutex mu;
  static std::shared_ptr<TrustStore> sys;
  std::lock_guard lock(mu);
  if (sys && sys->store_) return sys;
  auto t = std::make_shared<TrustStore>();
  t->store_ = X509_STORE_new();
  if (t->store_ && X509_STORE_set_default_paths(t->store_) != 1) {
    X509_STORE_free(t->store_);
    t->store_ = nullptr;
  }
  if (t->store_) sys = t;
  return t;
}

Result<std::shared_ptr<TrustStore>> TrustStore::FromPEMFile(const std::string& path) {
  auto t = std::make_shared<TrustStore>();
  t->store_ = X509_STORE_new();
  // On failure the half-built store is freed by ~TrustStore when t goes out of scope.
  if (!t->store_ || X509_STORE_load_file(t->store_, path.c_str()) != 1)
    return Errorf("tls: cannot load trust roots from %q", path);
  return t;
}

Result<std::shared_ptr<TrustStore>> TrustStore::SystemPlus(const std::string& path) {
  auto t = std::make_shared<TrustStore>();
  t->store_ = X509_STORE_new();
  if (!t->store_ || X509_STORE_set_default_paths(t->store_) != 1)
    return Error::New("tls: cannot load the system's trust roots");
  if (X509_STORE_load_file(t->store_, path.c_str()) != 1) return Errorf("tls: cannot load trust roots from %q", path);
  return t;
}

namespace {
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// A name we are willing to match against a certificate: not empty (an empty
// name would switch the host check off), and no NUL, control characters or
// DEL anywhere (libcrypto's own checks stop at the first NUL or refuse only
// some of them).
bool UsableName(const std::string& host) { return !host.empty() && !HasControl(host); }

Error SetupFailed(const char* what) { return Errorf("tls: failed to verify certificate: %s failed", what); }
}  // namespace

Error VerifyChain(const std::vector<Bytes>& chain, const std::string& host, const TrustStore& roots) {
  if (chain.empty()) return Error::New("tls: server sent no certificate");
  // Every step of the setup is checked: a failed step refuses the
  // certificate instead of verifying less than asked.
  if (!UsableName(host)) return Error::New("tls: failed to verify certificate: x509: unusable server name");
  if (!roots.get()) return Error::New("tls: failed to verify certificate: x509: no trust roots loaded");
  X509Ptr leaf = ParseDER(chain[0]);
  if (!leaf) return Error::New("tls: failed to parse certificate from server");
  // The intermediates go into a stack that frees its certificates with it; libcrypto treats them
  // as untrusted path candidates, never as roots.
  std::unique_ptr<STACK_OF(X509), StackFree> inter(sk_X509_new_null());
  if (!inter) return SetupFailed("intermediates list");
  for (size_t i = 1; i < chain.size(); i++) {
    X509Ptr c = ParseDER(chain[i]);
    if (!c) return Error::New("tls: failed to parse certificate from server");
    if (sk_X509_push(inter.get(), c.get()) <= 0) return SetupFailed("intermediates list");
    (void)c.release();  // owned by the stack now
  }
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx) return SetupFailed("verification context");
  if (X509_STORE_CTX_init(ctx.get(), roots.get(), leaf.get(), inter.get()) != 1)
    return SetupFailed("verification context");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (!param) return SetupFailed("verification parameters");
  if (X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER) != 1) return SetupFailed("purpose");
  unsigned char ip[16];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return SetupFailed("address check");
  } else {
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) return SetupFailed("host name check");
  }
  int ok = X509_verify_cert(ctx.get());
  int code = X509_STORE_CTX_get_error(ctx.get());
  // Success needs both a return of 1 and no recorded error; a 1 with an error code set becomes
  // X509_V_ERR_UNSPECIFIED, so it can never pass as valid.
  if (ok == 1 && code == X509_V_OK) return {};
  if (ok == 1) code = X509_V_ERR_UNSPECIFIED;
  // Name and address mismatches get their own message naming the host; every other code uses
  // libcrypto's text for it.
  if (code == X509_V_ERR_HOSTNAME_MISMATCH || code == X509_V_ERR_IP_ADDRESS_MISMATCH)
    return Errorf("tls: failed to verify certificate: x509: certificate is not valid for %s", host);
  return Errorf("tls: failed to verify certificate: x509: %s", X509_verify_cert_error_string(code));
}

Error VerifySignature(ByteView leafDER, uint16_t scheme, ByteView msg, ByteView sig, bool tls13) {
  X509Ptr leaf = ParseDER(leafDER);
  if (!leaf) return Error::New("tls: failed to parse certificate from server");
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (!key) return Error::New("tls: unsupported certificate key");
  const EVP_MD* md = nullptr;
  int pad = 0;
  int type = EVP_PKEY_get_base_id(key);
  int want = 0;
  // Each scheme fixes the digest, the RSA padding (0 for EC and Ed25519) and the key type the leaf
  // must have. Ed25519 keeps md null because it signs the message itself, with no separate digest.
  switch (scheme) {
    case 0x0403: md = EVP_sha256(); want = EVP_PKEY_EC; break;
    case 0x0503: md = EVP_sha384(); want = EVP_PKEY_EC; break;
    case 0x0603: md = EVP_sha512(); want = EVP_PKEY_EC; break;
    case 0x0804: md = EVP_sha256(); pad = RSA_PKCS1_PSS_PADDING; want = EVP_PKEY_RSA; break;
    case 0x0805: md = EVP_sha384(); pad = RSA_PKCS1_PSS_PADDING; want = EVP_PKEY_RSA; break;
    case 0x0806: md = EVP_sha512(); pad = RSA_PKCS1_PSS_PADDING; want = EVP_PKEY_RSA; break;
    case 0x0809: md = EVP_sha256(); pad = RSA_PKCS1_PSS_PADDING; want = EVP_PKEY_RSA_PSS; break;
    case 0x080a: md = EVP_sha384(); pad = RSA_PKCS1_PSS_PADDING; want = EVP_PKEY_RSA_PSS; break;
    case 0x080b: md = EVP_sha512(); pad = RSA_PKCS1_PSS_PADDING; want = EVP_PKEY_RSA_PSS; break;
    case 0x0807: want = EVP_PKEY_ED25519; break;
    case 0x0401: md = EVP_sha256(); pad = RSA_PKCS1_PADDING; want = EVP_PKEY_RSA; break;
    case 0x0501: md = EVP_sha384(); pad = RSA_PKCS1_PADDING; want = EVP_PKEY_RSA; break;
    case 0x0601: md = EVP_sha512(); pad = RSA_PKCS1_PADDING; want = EVP_PKEY_RSA; break;
    case 0x0201: md = EVP_sha1(); pad = RSA_PKCS1_PADDING; want = EVP_PKEY_RSA; break;
    case 0x0203: md = EVP_sha1(); want = EVP_PKEY_EC; break;
    default: return Errorf("tls: unsupported signature scheme %x", scheme);
  }
  // TLS 1.3 forbids PKCS#1 v1.5 padding and SHA-1 in handshake signatures, so 0x0401, 0x0501,
  // 0x0601, 0x0201 and 0x0203 are refused when tls13 is set.
  if (tls13 && (pad == RSA_PKCS1_PADDING || md == EVP_sha1()))
    return Errorf("tls: signature scheme %x not allowed in TLS 1.3", scheme);
  // The key type must match exactly: 0x0804 needs an rsaEncryption key and 0x0809 an RSASSA-PSS
  // key, and neither is accepted for the other.
  if (type != want) return Error::New("tls: signature scheme does not match the certificate key");
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  bool ok = EVP_DigestVerifyInit(c, &pc, md, nullptr, key) == 1;
  if (ok && pad) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, pad) == 1;
    // PSS uses a salt as long as the digest and MGF1 with the same digest, as TLS requires.
    if (ok && pad == RSA_PKCS1_PSS_PADDING)
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pc, md) == 1;
  }
  // Any failed step leaves ok false, so the context is freed in one place and one error is
  // returned.
  ok = ok && EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return Error::New("tls: invalid signature by the server certificate");
  return {};
}

Bytes CertificateVerifyContent(ByteView transcriptHash) {
  // 64 spaces, the context string, a zero byte, then the hash: with a 32-byte SHA-256 hash that is
  // 64 + 33 + 1 + 32 = 130 bytes.
  std::string s(64, ' ');
  s += "TLS 1.3, server CertificateVerify";
  s.push_back('\0');
  s.append(reinterpret_cast<const char*>(transcriptHash.data()), transcriptHash.size());
  return Bytes(s.begin(), s.end());
}

}  // namespace sb::wire::tls
