#include "wire/tls/cert.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "core/format.h"

namespace sb::wire::tls {

namespace {
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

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
  static std::shared_ptr<TrustStore> sys = [] {
    auto t = std::make_shared<TrustStore>();
    t->store_ = X509_STORE_new();
    X509_STORE_set_default_paths(t->store_);
    return t;
  }();
  return sys;
}

Result<std::shared_ptr<TrustStore>> TrustStore::FromPEMFile(const std::string& path) {
  auto t = std::make_shared<TrustStore>();
  t->store_ = X509_STORE_new();
  if (X509_STORE_load_file(t->store_, path.c_str()) != 1)
    return Errorf("tls: cannot load trust roots from %q", path);
  return t;
}

Error VerifyChain(const std::vector<Bytes>& chain, const std::string& host, const TrustStore& roots) {
  if (chain.empty()) return Error::New("tls: server sent no certificate");
  X509Ptr leaf = ParseDER(chain[0]);
  if (!leaf) return Error::New("tls: failed to parse certificate from server");
  STACK_OF(X509)* inter = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); i++) {
    X509Ptr c = ParseDER(chain[i]);
    if (!c) {
      sk_X509_pop_free(inter, X509_free);
      return Error::New("tls: failed to parse certificate from server");
    }
    sk_X509_push(inter, c.release());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, roots.get(), leaf.get(), inter);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  unsigned char ip[16];
  if (inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  int ok = X509_verify_cert(ctx);
  int code = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(inter, X509_free);
  if (ok == 1) return {};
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
  if (tls13 && (pad == RSA_PKCS1_PADDING || md == EVP_sha1()))
    return Errorf("tls: signature scheme %x not allowed in TLS 1.3", scheme);
  if (type != want) return Error::New("tls: signature scheme does not match the certificate key");
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  bool ok = EVP_DigestVerifyInit(c, &pc, md, nullptr, key) == 1;
  if (ok && pad) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pc, pad) == 1;
    if (ok && pad == RSA_PKCS1_PSS_PADDING)
      ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(pc, RSA_PSS_SALTLEN_DIGEST) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pc, md) == 1;
  }
  ok = ok && EVP_DigestVerify(c, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) return Error::New("tls: invalid signature by the server certificate");
  return {};
}

Bytes CertificateVerifyContent(ByteView transcriptHash) {
  std::string s(64, ' ');
  s += "TLS 1.3, server CertificateVerify";
  s.push_back('\0');
  s.append(reinterpret_cast<const char*>(transcriptHash.data()), transcriptHash.size());
  return Bytes(s.begin(), s.end());
}

}  // namespace sb::wire::tls
