// The TLS client as a codec: no I/O. The caller starts it, sends what it
// queues, feeds it what the server sends, and reads decrypted data back.
// TLS 1.3 (HelloRetryRequest, PSK resumption, KeyUpdate, compressed
// certificates, ALPS) and a TLS 1.2 ECDHE-AEAD fallback.
//
// What later layers need is exposed: the built ClientHello and a way to
// rewrite its session id, the key-share private keys, unread plaintext and
// undecrypted input.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "wire/tls/bytes.h"
#include "wire/tls/cert.h"
#include "wire/tls/crypto.h"
#include "wire/tls/errors.h"
#include "wire/tls/hello.h"
#include "wire/tls/key_share.h"
#include "wire/tls/record.h"
#include "wire/tls/session_cache.h"

namespace sb::wire::tls {

struct Config {
  std::string serverName;
  // The address the connection reached ("ip:port"); tickets are offered only
  // back to the address that issued them. The TLS handshake layer fills it
  // from the connection.
  std::string serverAddress;
  bool insecure = false;  // skip the chain and host name checks
  std::shared_ptr<SessionCache> sessionCache;  // none: no resumption
  bool sessionTicketsDisabled = false;
  std::shared_ptr<TrustStore> roots;  // none: the system's store
  // When set, replaces the chain and host checks: gets the DER chain, leaf
  // first. Such a check cannot be told apart from another, so handshakes
  // that use one neither keep nor offer tickets.
  std::function<Error(const std::vector<Bytes>& chain)> verifyPeer;
  // Our answer when the server takes up ALPS for the negotiated protocol.
  Bytes alpsSettings;
  // The random source for randoms, the session id and key shares; none: the
  // system's generator. Tests make it fail.
  RandomFn random;
};

struct ConnectionState {
  uint16_t version = 0;
  uint16_t suite = 0;
  uint16_t group = 0;
  std::string alpn;
  bool resumed = false;
  bool helloRetried = false;
  bool alps = false;
  Bytes peerALPS;
  std::vector<Bytes> peerCertificates;
};

// The client's sentinel errors (kHandshake, kRandom) are in errors.h.

// The session cache key of a configuration: server name, server address and
// how the server is checked (insecure, system roots, or a given trust store);
// empty when the configuration must not resume (a custom peer check).
std::string SessionKey(const Config& cfg);

class Engine {
 public:
  Engine(Config cfg, ClientHelloSpec spec);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The description, editable until the hello is sent.
  ClientHelloSpec& spec() { return spec_; }
  const Config& config() const { return cfg_; }

  // Builds (or rebuilds after a change of the description) the ClientHello.
  Error BuildHello();
  // The ClientHello handshake message (type, length, body).
  const Bytes& helloBytes() const { return hello_; }
  const std::array<uint8_t, 32>& clientRandom() const { return random_; }
  // Puts a new 32-byte session id into the built hello (REALITY).
  Error SetSessionID(ByteView id);
  const std::map<uint16_t, KeyShare>& keyShares() const { return keys_; }

  // Queues the ClientHello (building it first if needed).
  Error Start();
  // Consumes bytes from the server. After an error the engine is dead and
  // a fatal alert is queued.
  Error Feed(ByteView in);
  bool handshakeDone() const { return phase_ == Phase::kConnected || phase_ == Phase::kClosed; }

  // Bytes to send to the server, in order.
  Bytes& output() { return out_; }

  // Seals application data (split into records as needed).
  Error Write(ByteView plain);
  // Queues close_notify; nothing is written after it.
  void CloseNotify();
  bool peerClosed() const { return peerClosed_; }

  // Decrypted application data not yet taken by the reader.
  ByteView plaintext() const { return ByteView(plain_).subspan(plainAt_); }
  void Consume(size_t n);
  // Received bytes not yet decrypted (an incomplete record).
  ByteView undecrypted() const { return ByteView(in_).subspan(inAt_); }

  const ConnectionState& state() const { return st_; }
  const Error& failure() const { return failed_; }

  // Parsers of server messages, also used directly by the fuzz harnesses.
  // The DER chain of a TLS 1.3 Certificate message body.
  static Result<std::vector<Bytes>> ParseCertificate13(ByteView body);
  // The Certificate message body inside a CompressedCertificate body.
  static Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered);

 private:
  enum class Phase {
    kIdle, kWaitServerHello, kWaitEncryptedExtensions, kWaitCertificateOrRequest, kWaitCertificate,
    kWaitCertificateVerify, kWaitFinished,
    k12WaitCertificate, k12WaitKeyExchange, k12WaitHelloDone, k12WaitChangeCipher, k12WaitFinished,
    kConnected, kClosed, kFailed,
  };

  Error Fail(Error e, uint8_t alert);
  Error ProcessRecord(uint8_t type, ByteView hdr, ByteView body);
  Error ProcessHandshakeBytes(ByteView data);
  Error HandleMessage(uint8_t type, ByteView msg);
  Error OnServerHello(ByteView msg);
  Error OnHelloRetry(ByteView msg, uint16_t suite, Reader exts);
  Error OnEncryptedExtensions(ByteView body);
  Error OnCertificate13(ByteView body);
  Error CheckPeer();
  Error OnCertificateVerify(ByteView body, bool tls13);
  Error OnFinished13(ByteView body);
  Error OnNewSessionTicket(ByteView body);
  Error OnKeyUpdate(ByteView body);
  Error OnCertificate12(ByteView body);
  Error OnServerKeyExchange(ByteView body);
  Error SendClientFlight12();
  Error OnFinished12(ByteView body);
  void SendPlain(uint8_t type, ByteView data);
  void SendHandshake(ByteView msg);
  Error ComputeBinder();
  void StartHandshakeKeys(ByteView shared);
  void SetReadKey13(ByteView secret);
  // Whether a ticket of `ticketLen` bytes still fits a hello like the one sent.
  bool TicketFits(size_t ticketLen, size_t binderLen) const;

  Config cfg_;
  ClientHelloSpec spec_;
  Phase phase_ = Phase::kIdle;
  ConnectionState st_;
  Error failed_;
  Error initErr_;  // the random source failed while the engine was made
  std::string sessionKey_;

  // hello
  std::array<uint8_t, 32> random_{};
  Bytes sessionID_;
  std::array<uint16_t, 8> grease_{};
  std::map<uint16_t, KeyShare> keys_;
  Bytes hello_;
  Bytes firstHello_;  // kept for the transcript until the suite is known
  size_t binderAt_ = 0;
  Bytes cookie_;
  std::optional<Session> offered_;  // the session offered for resumption
  bool helloBuilt_ = false;
  bool pskAllowed_ = true;
  bool sentCCS_ = false;

  // schedule
  const Suite* suite_ = nullptr;
  Transcript transcript_;
  Secret earlySecret_, handshakeSecret_, masterSecret_;
  Secret clientHS_, serverHS_, clientAP_, serverAP_;
  uint64_t readKeys_ = 0;  // changes of the read key so far
  Bytes serverRandom_;
  RecordCipher read_, write_;
  uint16_t recordLimit_ = kMaxPlaintext;
  bool certRequested_ = false;
  Bytes certRequestContext_;
  std::vector<uint16_t> offeredCompression_;

  // TLS 1.2
  bool ems_ = false;
  Secret master12_;
  uint16_t ecGroup12_ = 0;
  Bytes ecPoint12_;

  // buffers
  Bytes in_;
  size_t inAt_ = 0;
  Bytes hsBuf_;
  Bytes plain_;
  size_t plainAt_ = 0;
  Bytes out_;
  bool peerClosed_ = false;
  bool sentClose_ = false;
};

}  // namespace sb::wire::tls
