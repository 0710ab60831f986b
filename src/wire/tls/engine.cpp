/*
 * A client-side TLS 1.2 and TLS 1.3 engine that works on byte buffers, not sockets: outgoing
 * records are appended to out_, received bytes go in through Feed, and decrypted application data
 * collects in plain_ for the caller to drain with Consume. BuildHello builds the ClientHello from
 * spec_, either directly or through Start or SetSessionID, and may offer one cached TLS 1.3 ticket
 * with a binder; Start sends it. Feed splits records, ProcessRecord decrypts and dispatches them,
 * ProcessHandshakeBytes reassembles handshake messages, and HandleMessage routes each message by
 * phase_ to an On* handler. Each handler advances phase_, extends transcript_ and installs keys in
 * read_ and write_. Fail records the first error and queues an alert, and later Feed and Write
 * calls return that stored error.
 */
#include "wire/tls/engine.h"

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "core/format.h"

namespace sb::wire::tls {

namespace {

namespace hs {
// Handshake message type codes, used both to dispatch received messages and to build the client's
// own messages.
constexpr uint8_t kClientHello = 1, kServerHello = 2, kNewSessionTicket = 4, kEncryptedExtensions = 8,
                  kCertificate = 11, kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14,
                  kCertificateVerify = 15, kClientKeyExchange = 16, kFinished = 20, kCertificateStatus = 22,
                  kKeyUpdate = 24, kCompressedCertificate = 25;
}

namespace alert {
// Alert description codes passed to Fail and sent in the alert record's second byte.
constexpr uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMAC = 20, kRecordOverflow = 22,
                  kHandshakeFailure = 40, kBadCertificate = 42, kIllegalParameter = 47, kDecodeError = 50,
                  kDecryptError = 51, kProtocolVersion = 70, kInternalError = 80, kMissingExtension = 109,
                  kUnsupportedExtension = 110;
}

// OnServerHello treats a ServerHello whose 32-byte random equals this value as a
// HelloRetryRequest.
constexpr uint8_t kHRRRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                    0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                    0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
// ProcessHandshakeBytes checks this bound (262144 bytes) against each header's 24-bit length
// before it waits for the rest of the message.
constexpr size_t kMaxHandshakeMessage = 1 << 18;  // certificate chains are far below this
// Bound on the declared uncompressed length in DecompressCertificate; the output buffer is
// allocated at that length, so this also bounds that allocation to 1 MiB.
constexpr size_t kMaxDecompressed = 1 << 20;

Error Bad(const char* what) { return Error::New(std::string("tls: ") + what); }

// The size of a pre_shared_key extension (type, length, body) offering one
// ticket of `ticket` bytes with a binder of `binder` bytes.
size_t PskExtensionSize(size_t ticket, size_t binder) { return 4 + 2 + (2 + ticket + 4) + 2 + (1 + binder); }

// The length of a built ClientHello's extensions block without its
// pre_shared_key extension; nullopt when a length field in it does not add up.
std::optional<size_t> ExtensionsWithoutPSK(ByteView hello) {
  // Walks the hello as built: the handshake header (whose 24-bit length must equal the rest), then
  // 2 bytes of version and 32 of random, the 1-byte-prefixed session id, the 2-byte-prefixed
  // cipher suites, the 1-byte-prefixed compression methods, and finally the extension block, which
  // must end the message.
  Reader m(hello), exts;
  uint8_t type;
  uint32_t len;
  ByteView skip;
  if (!m.U8(type) || !m.U24(len) || len != m.Left()) return std::nullopt;
  if (!m.Take(2 + 32, skip) || !m.BlockBytes(1, skip) || !m.BlockBytes(2, skip) || !m.BlockBytes(1, skip) ||
      !m.Block(2, exts) || !m.Empty())
    return std::nullopt;
  // Each extension other than pre_shared_key counts its 4-byte type and length header plus its
  // body; for example, an extension with a 20-byte body adds 24.
  size_t n = 0;
  while (!exts.Empty()) {
    uint16_t t;
    ByteView b;
    if (!exts.U16(t) || !exts.BlockBytes(2, b)) return std::nullopt;
    if (t != ext::kPreSharedKey) n += 4 + b.size();
  }
  return n;
}

// Linear search, used for cipher suites, groups, signature schemes and compression algorithms.
bool Contains(const std::vector<uint16_t>& l, uint16_t v) { return std::find(l.begin(), l.end(), v) != l.end(); }

}  // namespace

// Builds the session-cache key from server name, server address and trust setting, one per line.
// An empty key turns off both storing tickets (OnNewSessionTicket) and offering them (BuildHello).
std::string SessionKey(const Config& cfg) {
  // A config with a verifyPeer callback gets no key, so its connections never store or offer
  // tickets.
  if (cfg.verifyPeer) return "";
  std::string k = cfg.serverName;
  k += '\n';
  k += cfg.serverAddress;
  k += '\n';
  if (cfg.insecure) {
    k += "insecure";
  } else if (!cfg.roots) {
    k += "system roots";
  } else {
    // Custom roots are keyed by the store object's address, so two configs share tickets only when
    // they hold the same store instance.
    k += "roots " + std::to_string(reinterpret_cast<uintptr_t>(cfg.roots.get()));
  }
  return k;
}

// The client random and the 32-byte session id come from cfg_.random. A failure is kept in
// initErr_ and reported by the first BuildHello. sessionKey_ stays empty unless a cache is set and
// tickets are enabled.
Engine::Engine(Config cfg, ClientHelloSpec spec) : cfg_(std::move(cfg)), spec_(std::move(spec)) {
  sessionID_.resize(32);
  if (!FillRandom(cfg_.random, random_) || !FillRandom(cfg_.random, sessionID_)) initErr_ = tlserrs::kRandom;
  grease_ = NewGrease();
  if (cfg_.sessionCache && !cfg_.sessionTicketsDisabled) sessionKey_ = SessionKey(cfg_);
}

// The secrets are Secret buffers and the record ciphers wipe their keys.
Engine::~Engine() = default;

// The first failure wins: once failed, this returns the stored error unchanged and queues no
// second alert.
Error Engine::Fail(Error e, uint8_t alertCode) {
  if (phase_ == Phase::kFailed) return failed_;
  // A fault before the handshake ended is a handshake failure; its text stays.
  if (!handshakeDone()) e = Error::Marked(tlserrs::kHandshake, std::move(e));
  phase_ = Phase::kFailed;
  failed_ = e;
  // The alert body is a level byte followed by the description code.
  Bytes a = {2, alertCode};
  // Once a write key is installed, the alert is sealed under it; before that, it goes out as a
  // plaintext record.
  if (write_.active()) {
    write_.Seal(content::kAlert, a, out_);
  } else {
    SendPlain(content::kAlert, a);
  }
  // Marks our side as closed, so CloseNotify and KeyUpdate replies add nothing more to out_.
  sentClose_ = true;
  return e;
}

// Frames data into plaintext records of at most kMaxPlaintext bytes, each with a 5-byte header of
// type, record version and length.
void Engine::SendPlain(uint8_t type, ByteView data) {
  // The first ClientHello carries record version 1.0, like the browsers'.
  uint16_t recVer = (type == content::kHandshake && !st_.helloRetried && phase_ <= Phase::kWaitServerHello)
                        ? kVersionTLS10
                        : kVersionTLS12;
  // The loop condition still emits one zero-length record for an empty payload, and the break
  // below ends the loop, because at stays 0 in that case. A payload of twice the limit plus one
  // byte gives three records.
  for (size_t at = 0; at < data.size() || (at == 0 && data.empty());) {
    size_t n = std::min(kMaxPlaintext, data.size() - at);
    PutU8(out_, type);
    PutU16(out_, recVer);
    PutU16(out_, uint16_t(n));
    PutBytes(out_, data.subspan(at, n));
    at += n;
    if (data.empty()) break;
  }
}

// Adds the message to the transcript before sending, so transcript_ holds every handshake message
// in the order it goes on the wire. Under encryption the message is cut into chunks of
// recordLimit_, which a record_size_limit from the server may lower.
void Engine::SendHandshake(ByteView msg) {
  transcript_.Add(msg);
  if (write_.active()) {
    for (size_t at = 0; at < msg.size(); at += recordLimit_)
      write_.Seal(content::kHandshake, msg.subspan(at, std::min<size_t>(recordLimit_, msg.size() - at)), out_);
  } else {
    SendPlain(content::kHandshake, msg);
  }
}

// Generates any missing key shares, decides whether to offer a cached ticket, builds the hello and
// then fills in the binder. Calling it again is allowed only while phase_ is idle, as OnHelloRetry
// does after resetting the phase.
Error Engine::BuildHello() {
  if (phase_ != Phase::kIdle) return Bad("client hello already sent");
  if (initErr_) return initErr_;
  for (uint16_t g : KeyShareGroups(spec_)) {
    // Existing shares are reused, so after a HelloRetryRequest the single share generated there is
    // what the rebuilt hello carries.
    if (keys_.count(g)) continue;
    auto k = KeyShare::Generate(g, cfg_.random);
    if (!k) return k.error();
    keys_.emplace(g, std::move(*k));
  }
  HelloInputs in;
  in.serverName = cfg_.serverName;
  in.random = random_;
  in.sessionID = sessionID_;
  in.keys = &keys_;
  in.grease = grease_;
  in.cookie = cookie_;
  offered_.reset();
  bool offers13 = spec_.versMax >= kVersionTLS13;
  // A ticket is offered only when the spec allows TLS 1.3 and includes a pre_shared_key extension,
  // a session key exists, and pskAllowed_ has not been cleared by a retry whose hash did not
  // match.
  if (offers13 && pskAllowed_ && !sessionKey_.empty() && spec_.find(ExtKind::kPreSharedKey)) {
    auto s = cfg_.sessionCache->Get(sessionKey_);
    const Suite* su = s ? FindSuite(s->suite) : nullptr;
    // An entry with an unknown suite, or whose extension would overflow 16 bits, is removed. With
    // a 33-byte binder, a 65000-byte ticket gives 4+2+65006+2+34 = 65048 and is kept; a 65500-byte
    // ticket gives 65548 and is removed.
    if (s && (!su || PskExtensionSize(s->ticket.size(), HashLen(su->md())) > 0xffff)) {
      cfg_.sessionCache->Remove(sessionKey_);  // could never be offered
    } else if (s) {
      // Sessions stored under custom roots keep a weak pointer to them. With custom roots
      // configured, the ticket is offered only if that same store is still alive; without custom
      // roots this check is skipped.
      bool sameRoots = !cfg_.roots || s->roots.lock() == cfg_.roots;
      // A session whose suite is no longer in the spec stays cached but is not offered.
      if (sameRoots && Contains(spec_.cipherSuites, s->suite)) {
        offered_ = *s;
        auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() -
                                                                         s->received)
                       .count();
        Bytes ids;
        PutU16(ids, uint16_t(2 + s->ticket.size() + 4));
        PutU16(ids, uint16_t(s->ticket.size()));
        PutBytes(ids, s->ticket);
        PutU32(ids, uint32_t(age) + s->ageAdd);
        in.pskIdentities = std::move(ids);
        // Reserves binder bytes equal to the session suite's hash length; ComputeBinder fills them
        // in once the rest of the hello is final.
        in.pskBinderLen = HashLen(su->md());
      }
    }
  }
  auto built = ::sb::wire::tls::BuildHello(spec_, in);
  // The hello is treated as not fitting both when building fails and when its extension lengths do
  // not add up; it is then rebuilt once without any ticket.
  if (offered_ && (!built || !ExtensionsWithoutPSK(built->msg))) {
    // The ticket does not fit this hello: forget it rather than fail every
    // hello to this server until it expires.
    cfg_.sessionCache->Remove(sessionKey_);
    offered_.reset();
    in.pskIdentities.clear();
    in.pskBinderLen = 0;
    built = ::sb::wire::tls::BuildHello(spec_, in);
  }
  if (!built) return built.error();
  hello_ = std::move(built->msg);
  binderAt_ = built->binderAt;
  // Remembers the offered compression algorithms, so DecompressCertificate accepts only those.
  offeredCompression_.clear();
  if (auto* e = spec_.find(ExtKind::kCompressCert)) offeredCompression_ = e->list16;
  helloBuilt_ = true;
  // The binder is computed last, because it covers every hello byte before it.
  if (offered_) return ComputeBinder();
  return {};
}

// Tells whether a ticket of ticketLen bytes would fit in the current hello's extension block. For
// example, a 500-byte block without PSK plus a 1000-byte ticket and a 32-byte binder gives
// 500+4+2+1006+2+33 = 1547, which fits. It returns false when hello_ cannot be parsed.
bool Engine::TicketFits(size_t ticketLen, size_t binderLen) const {
  auto base = ExtensionsWithoutPSK(hello_);
  return base && *base + PskExtensionSize(ticketLen, binderLen) <= 0xffff;
}

// Derives the binder: early secret from the PSK, then the "res binder" key, then a finished key.
// The binder is an HMAC over the transcript hash that ends with the hello truncated before its
// binders. It is written into hello_ in place, so the hello's length does not change.
Error Engine::ComputeBinder() {
  const Suite* su = FindSuite(offered_->suite);
  const EVP_MD* md = su->md();
  Secret early = HkdfExtract(md, {}, offered_->psk);
  Secret binderKey = DeriveSecret(md, early, "res binder", Digest(md, {}));
  Secret finishedKey = HkdfExpandLabel(md, binderKey, "finished", {}, HashLen(md));
  // The binder covers the transcript so far (after a retry: the synthetic
  // message hash and the HelloRetryRequest) plus the truncated hello.
  Bytes th;
  // binderAt_ is where the binders list starts; the partial hello is every byte before it.
  ByteView partial(hello_.data(), binderAt_);
  // After a retry, firstHello_ holds the synthetic message-hash message plus the
  // HelloRetryRequest, and these come before the truncated second hello.
  if (st_.helloRetried && transcript_.md() == md) {
    Transcript t;
    t.SetHash(md);
    // Rebuild from the retry prefix kept in firstHello_.
    t.Add(firstHello_);
    t.Add(partial);
    th = t.Current();
  } else {
    th = Digest(md, partial);
  }
  Secret binder = Hmac(md, finishedKey, th);
  // The +3 skips the 2-byte binders list length and the 1-byte binder length, matching the layout
  // counted in PskExtensionSize.
  std::memcpy(hello_.data() + binderAt_ + 3, binder.data(), binder.size());
  return {};
}

// Replaces the 32-byte session id before Start. It builds the hello if needed, patches the id
// bytes at kSessionIDOffset, and recomputes the binder, since the binder covers those bytes.
Error Engine::SetSessionID(ByteView id) {
  if (id.size() != 32) return Bad("session id must be 32 bytes");
  if (!helloBuilt_) {
    if (auto e = BuildHello()) return e;
  }
  if (phase_ != Phase::kIdle) return Bad("client hello already sent");
  sessionID_.assign(id.begin(), id.end());
  std::memcpy(hello_.data() + kSessionIDOffset, id.data(), 32);
  if (offered_) return ComputeBinder();
  return {};
}

// Sends the first hello. The transcript starts with it, and firstHello_ keeps a copy that
// OnHelloRetry turns into the binder prefix.
Error Engine::Start() {
  if (!helloBuilt_) {
    if (auto e = BuildHello()) return e;
  }
  if (phase_ != Phase::kIdle) return Bad("client hello already sent");
  transcript_.Add(hello_);
  firstHello_ = hello_;
  // phase_ is still idle here, so SendPlain gives this record version 1.0.
  SendPlain(content::kHandshake, hello_);
  phase_ = Phase::kWaitServerHello;
  return {};
}

// Advances the read offset into plain_, clamped to what remains. For example, with 100 bytes
// buffered and 90 consumed, Consume(50) reaches the end and resets the buffer.
void Engine::Consume(size_t n) {
  plainAt_ += std::min(n, plain_.size() - plainAt_);
  if (plainAt_ == plain_.size()) {
    plain_.clear();
    plainAt_ = 0;
  }
}

// Seals application data in chunks of recordLimit_. It is allowed only while connected and before
// close_notify; an empty input writes nothing.
Error Engine::Write(ByteView plain) {
  if (phase_ == Phase::kFailed) return failed_;
  if (phase_ != Phase::kConnected) return Bad("write before the handshake or after close");
  if (sentClose_) return Bad("write after close_notify");
  for (size_t at = 0; at < plain.size(); at += recordLimit_)
    write_.Seal(content::kApplicationData, plain.subspan(at, std::min<size_t>(recordLimit_, plain.size() - at)),
                out_);
  return {};
}

// Does nothing before Start, after a failure, or once an alert that closed our side has been
// queued.
void Engine::CloseNotify() {
  if (sentClose_ || phase_ == Phase::kFailed || phase_ == Phase::kIdle) return;
  sentClose_ = true;
  // A close_notify alert with level byte 1.
  Bytes a = {1, alert::kCloseNotify};
  if (write_.active()) {
    write_.Seal(content::kAlert, a, out_);
  } else {
    SendPlain(content::kAlert, a);
  }
}

// Appends the bytes to in_ and handles every complete record. Partial records stay buffered for
// the next call.
Error Engine::Feed(ByteView data) {
  if (phase_ == Phase::kFailed) return failed_;
  if (phase_ == Phase::kIdle) return Bad("data before the client hello");
  // Resets the buffer when every byte has already been used, so it does not grow across calls.
  if (inAt_ > 0 && inAt_ == in_.size()) {
    in_.clear();
    inAt_ = 0;
  }
  PutBytes(in_, data);
  Bytes rec;
  while (in_.size() - inAt_ >= kRecordHeader) {
    const uint8_t* h = in_.data() + inAt_;
    // Bytes 3 and 4 of the header are the length, and byte 1 must be 3. Both are checked from the
    // 5-byte header alone, before the body has arrived.
    size_t len = size_t(h[3]) << 8 | h[4];
    if (len > kMaxCiphertext) return Fail(Bad("oversized record received"), alert::kRecordOverflow);
    if (h[1] != 3) return Fail(Bad("received a record with a bad version"), alert::kProtocolVersion);
    if (in_.size() - inAt_ < kRecordHeader + len) break;
    ByteView hdr(h, kRecordHeader), body(h + kRecordHeader, len);
    // The offset moves past the record before it is processed, so a failed record is not read
    // again.
    inAt_ += kRecordHeader + len;
    if (auto e = ProcessRecord(hdr[0], hdr, body)) return e;
    // After the peer's close_notify, any remaining buffered records are left unprocessed.
    if (peerClosed_) break;
  }
  // Compacts only when more than 64 KiB has been used and that part is over half the buffer. For
  // example, 70000 of 100000 bytes used triggers an erase; 40000 used does not.
  if (inAt_ > 65536 && inAt_ * 2 > in_.size()) {
    in_.erase(in_.begin(), in_.begin() + long(inAt_));
    inAt_ = 0;
  }
  return {};
}

// Handles one record. change_cipher_spec is dealt with before any decryption; other records are
// opened when a read key is set, then dispatched on content type.
Error Engine::ProcessRecord(uint8_t type, ByteView hdr, ByteView body) {
  Bytes plain;
  bool tls13 = st_.version == kVersionTLS13;
  if (type == content::kChangeCipherSpec) {
    if (body.size() != 1 || body[0] != 1) return Fail(Bad("bad change_cipher_spec"), alert::kUnexpectedMessage);
    // In TLS 1.3, or before the ServerHello, a well-formed change_cipher_spec is dropped while the
    // handshake runs.
    if (tls13 || phase_ == Phase::kWaitServerHello) {
      // Middlebox compatibility: ignored until the handshake ends.
      if (handshakeDone()) return Fail(Bad("change_cipher_spec after the handshake"), alert::kUnexpectedMessage);
      return {};
    }
    // In TLS 1.2 it is accepted only while waiting for it, and only with no partial handshake
    // message buffered.
    if (phase_ != Phase::k12WaitChangeCipher || !hsBuf_.empty())
      return Fail(Bad("unexpected change_cipher_spec"), alert::kUnexpectedMessage);
    // Server keys for TLS 1.2 were prepared with the key block; switch now.
    phase_ = Phase::k12WaitFinished;
    // The key block is laid out as client key, server key, client IV, server IV, derived the same
    // way as in SendClientFlight12. Reading takes the second key and the second IV.
    Secret kb = Prf12(suite_->md(), master12_, "key expansion",
                     [&] {
                       Bytes s = serverRandom_;
                       PutBytes(s, random_);
                       return s;
                     }(),
                     2 * suite_->keyLen + 2 * suite_->fixedIVLen);
    ByteView k(kb);
    read_.Init12(*suite_, k.subspan(suite_->keyLen, suite_->keyLen),
                 k.subspan(2 * suite_->keyLen + suite_->fixedIVLen, suite_->fixedIVLen));
    // readKeys_ counts read-key installs; ProcessHandshakeBytes compares it around each message.
    ++readKeys_;
    return {};
  }
  if (read_.active()) {
    // Under TLS 1.3 protection, every record must arrive with the outer type application data.
    if (tls13 && type != content::kApplicationData)
      return Fail(Bad("unexpected plaintext record"), alert::kUnexpectedMessage);
    if (!read_.Open(hdr, body, plain, type)) return Fail(Bad("bad record MAC"), alert::kBadRecordMAC);
    if (plain.size() > kMaxPlaintext) return Fail(Bad("oversized record received"), alert::kRecordOverflow);
    body = plain;
  } else if (type == content::kApplicationData) {
    return Fail(Bad("unexpected application data"), alert::kUnexpectedMessage);
  }
  switch (type) {
    case content::kHandshake:
      if (body.empty()) return Fail(Bad("empty handshake record"), alert::kUnexpectedMessage);
      return ProcessHandshakeBytes(body);
    case content::kAlert: {
      if (body.size() != 2) return Fail(Bad("bad alert"), alert::kDecodeError);
      // close_notify is recognised by its description byte, whatever the level byte.
      if (body[1] == alert::kCloseNotify) {
        peerClosed_ = true;
        if (!handshakeDone()) return Fail(Errorf("tls: server closed during the handshake"), alert::kCloseNotify);
        return {};
      }
      // Description 90 with level 1 is ignored, and the connection goes on.
      if (body[0] == 1 && body[1] == 90) return {};  // user_canceled warning
      // Any other alert ends the connection without sending an alert back; phase_ and failed_ are
      // set here rather than through Fail.
      Error e = Errorf("tls: remote error: alert %d", int(body[1]));
      phase_ = Phase::kFailed;
      failed_ = handshakeDone() ? e : Error::Marked(tlserrs::kHandshake, Error::Wrap(tlserrs::kHandshake.message(), e));
      return failed_;
    }
    case content::kApplicationData:
      if (phase_ != Phase::kConnected) return Fail(Bad("application data before the handshake ended"),
                                                   alert::kUnexpectedMessage);
      // Application data may not split a handshake message that is still being reassembled.
      if (!hsBuf_.empty()) return Fail(Bad("application data inside a handshake message"), alert::kUnexpectedMessage);
      PutBytes(plain_, body);
      return {};
    default:
      return Fail(Errorf("tls: received a record of unknown type %d", int(type)), alert::kUnexpectedMessage);
  }
}

// Reassembles handshake messages, each a 1-byte type and a 24-bit length, across record boundaries
// in hsBuf_, and passes each complete message to HandleMessage.
Error Engine::ProcessHandshakeBytes(ByteView data) {
  PutBytes(hsBuf_, data);
  size_t at = 0;
  while (hsBuf_.size() - at >= 4) {
    size_t len = size_t(hsBuf_[at + 1]) << 16 | size_t(hsBuf_[at + 2]) << 8 | hsBuf_[at + 3];
    if (len > kMaxHandshakeMessage) return Fail(Bad("handshake message too large"), alert::kIllegalParameter);
    if (hsBuf_.size() - at < 4 + len) break;
    Bytes msg(hsBuf_.begin() + long(at), hsBuf_.begin() + long(at + 4 + len));
    at += 4 + len;
    uint64_t keysBefore = readKeys_;
    if (auto e = HandleMessage(msg[0], msg)) {
      // On a handler error, any buffered partial message is dropped.
      hsBuf_.clear();
      return e;
    }
    if (phase_ == Phase::kFailed) return failed_;
    // A message after which the server's key changes (ServerHello, Finished,
    // KeyUpdate) must end its record: what follows it in the same record
    // was protected under the old key.
    if (readKeys_ != keysBefore && at != hsBuf_.size()) {
      hsBuf_.clear();
      return Fail(Bad("handshake message crosses a change of keys"), alert::kUnexpectedMessage);
    }
  }
  // Complete messages are removed, and a trailing partial message stays for the next record.
  hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + long(at));
  return {};
}

// The handshake state machine: each phase accepts only certain message types. Each branch decides
// whether the message enters the transcript before or after its handler, depending on what the
// handler's hash must cover.
Error Engine::HandleMessage(uint8_t type, ByteView msg) {
  ByteView body = msg.subspan(4);
  auto unexpected = [&] {
    return Fail(Errorf("tls: unexpected handshake message of type %d", int(type)), alert::kUnexpectedMessage);
  };
  // Turns a handler's error into Fail with the given alert; a success passes through unchanged.
  auto wrap = [&](Error e, uint8_t a) { return e ? Fail(e, a) : Error(); };
  switch (phase_) {
    case Phase::kWaitServerHello:
      if (type != hs::kServerHello) return unexpected();
      // OnServerHello adds the message to the transcript itself, because a HelloRetryRequest first
      // replaces the transcript.
      return OnServerHello(msg);
    case Phase::kWaitEncryptedExtensions:
      if (type != hs::kEncryptedExtensions) return unexpected();
      transcript_.Add(msg);
      return wrap(OnEncryptedExtensions(body), alert::kDecodeError);
    case Phase::kWaitCertificateOrRequest:
      if (type == hs::kCertificateRequest) {
        Reader r(body);
        ByteView ctx;
        if (!r.BlockBytes(1, ctx)) return Fail(Bad("bad certificate request"), alert::kDecodeError);
        certRequested_ = true;
        certRequestContext_.assign(ctx.begin(), ctx.end());
        transcript_.Add(msg);
        phase_ = Phase::kWaitCertificate;
        return {};
      }
      // A CertificateRequest is accepted only before the Certificate; falling through lets the
      // Certificate arrive in this phase too.
      [[fallthrough]];
    case Phase::kWaitCertificate:
      if (type == hs::kCertificate) {
        transcript_.Add(msg);
        return wrap(OnCertificate13(body), alert::kBadCertificate);
      }
      if (type == hs::kCompressedCertificate) {
        // The transcript takes the compressed message as received, while the certificate parser
        // sees the decompressed body.
        transcript_.Add(msg);
        auto plain = DecompressCertificate(body, offeredCompression_);
        if (!plain) return Fail(plain.error(), alert::kBadCertificate);
        return wrap(OnCertificate13(*plain), alert::kBadCertificate);
      }
      return unexpected();
    case Phase::kWaitCertificateVerify:
      if (type != hs::kCertificateVerify) return unexpected();
      // The signature covers the transcript through the Certificate, so CertificateVerify is added
      // only after it is checked.
      if (auto e = OnCertificateVerify(body, true)) return Fail(e, alert::kDecryptError);
      transcript_.Add(msg);
      phase_ = Phase::kWaitFinished;
      return {};
    case Phase::kWaitFinished:
      if (type != hs::kFinished) return unexpected();
      // OnFinished13 adds the Finished to the transcript after checking it, because the expected
      // MAC excludes it.
      return OnFinished13(msg);
    case Phase::k12WaitCertificate:
      if (type != hs::kCertificate) return unexpected();
      transcript_.Add(msg);
      return wrap(OnCertificate12(body), alert::kBadCertificate);
    case Phase::k12WaitKeyExchange:
      // A CertificateStatus is hashed into the transcript, and its content is not read.
      if (type == hs::kCertificateStatus) {
        transcript_.Add(msg);
        return {};
      }
      if (type != hs::kServerKeyExchange) return unexpected();
      transcript_.Add(msg);
      return wrap(OnServerKeyExchange(body), alert::kHandshakeFailure);
    case Phase::k12WaitHelloDone:
      // In TLS 1.2 the request's content is not parsed; SendClientFlight12 answers it with an
      // empty certificate.
      if (type == hs::kCertificateRequest) {
        certRequested_ = true;
        transcript_.Add(msg);
        return {};
      }
      if (type != hs::kServerHelloDone) return unexpected();
      transcript_.Add(msg);
      return SendClientFlight12();
    case Phase::k12WaitChangeCipher:
      if (type == hs::kNewSessionTicket) {  // TLS 1.2 tickets are not kept
        transcript_.Add(msg);
        return {};
      }
      return unexpected();
    case Phase::k12WaitFinished:
      if (type != hs::kFinished) return unexpected();
      return OnFinished12(msg);
    case Phase::kConnected:
    case Phase::kClosed:
      // After a TLS 1.2 handshake, any further handshake message fails the connection.
      if (st_.version != kVersionTLS13) return Fail(Bad("renegotiation is not supported"), alert::kUnexpectedMessage);
      if (type == hs::kNewSessionTicket) return wrap(OnNewSessionTicket(body), alert::kDecodeError);
      if (type == hs::kKeyUpdate) return wrap(OnKeyUpdate(body), alert::kDecodeError);
      return unexpected();
    default:
      return unexpected();
  }
}

// Parses a ServerHello or HelloRetryRequest, then branches: TLS 1.3 derives handshake keys, TLS
// 1.2 records the suite and waits for the certificate, and a retry goes to OnHelloRetry.
Error Engine::OnServerHello(ByteView msg) {
  Reader r(msg.subspan(4));
  uint16_t legacy, suiteID;
  ByteView rnd, sid;
  uint8_t comp;
  if (!r.U16(legacy) || !r.Take(32, rnd) || !r.BlockBytes(1, sid) || !r.U16(suiteID) || !r.U8(comp))
    return Fail(Bad("bad server hello"), alert::kDecodeError);
  Reader exts;
  // Extensions are optional, but when present their block must end the message.
  if (!r.Empty() && (!r.Block(2, exts) || !r.Empty())) return Fail(Bad("bad server hello"), alert::kDecodeError);
  if (comp != 0) return Fail(Bad("server chose a compression method"), alert::kIllegalParameter);
  if (!Contains(spec_.cipherSuites, suiteID))
    return Fail(Bad("server chose an unconfigured cipher suite"), alert::kIllegalParameter);

  // Scan the extensions once.
  uint16_t selVersion = 0, ksGroup = 0, pskIndex = 0xffff;
  ByteView ksData, cookie, reneg;
  bool hasKS = false, hasEMS = false, hasReneg = false, hasALPN = false;
  std::string alpn;
  Reader e = exts;
  // The retry check comes before the extension scan, because a retry's key_share holds only a
  // group and no key.
  bool isHRR = std::memcmp(rnd.data(), kHRRRandom, 32) == 0;
  while (!e.Empty()) {
    uint16_t t;
    Reader b;
    if (!e.U16(t) || !e.Block(2, b)) return Fail(Bad("bad server hello extensions"), alert::kDecodeError);
    switch (t) {
      case ext::kSupportedVersions:
        if (!b.U16(selVersion)) return Fail(Bad("bad supported_versions"), alert::kDecodeError);
        break;
      case ext::kKeyShare:
        hasKS = true;
        if (!b.U16(ksGroup) || (!isHRR && !b.BlockBytes(2, ksData)))
          return Fail(Bad("bad key_share"), alert::kDecodeError);
        break;
      case ext::kPreSharedKey:
        // The selected identity index; 0xffff stands for no PSK chosen.
        if (!b.U16(pskIndex)) return Fail(Bad("bad pre_shared_key"), alert::kDecodeError);
        break;
      case ext::kCookie:
        if (!b.BlockBytes(2, cookie) || cookie.empty()) return Fail(Bad("bad cookie"), alert::kDecodeError);
        break;
      case ext::kExtendedMasterSecret:
        hasEMS = true;
        break;
      case ext::kRenegotiationInfo:
        hasReneg = true;
        // The renegotiation_info body is kept raw and checked only on the TLS 1.2 path.
        reneg = b.Rest();
        break;
      case ext::kALPN: {
        Reader list, p;
        ByteView name;
        // The list must hold exactly one non-empty protocol name.
        if (!b.Block(2, list) || !list.BlockBytes(1, name) || !list.Empty() || name.empty())
          return Fail(Bad("bad ALPN"), alert::kDecodeError);
        hasALPN = true;
        alpn.assign(name.begin(), name.end());
        break;
      }
      default:
        break;
    }
  }
  (void)legacy;

  // If supported_versions is present, it must select TLS 1.3, and the spec must allow TLS 1.3.
  if (selVersion != 0) {
    if (selVersion != kVersionTLS13 || spec_.versMax < kVersionTLS13)
      return Fail(Bad("server selected an unsupported protocol version"), alert::kIllegalParameter);
  }
  if (selVersion == kVersionTLS13) {
    const Suite* s = FindSuite(suiteID);
    if (!s || !s->tls13) return Fail(Bad("server chose a cipher suite this client cannot run"), alert::kIllegalParameter);
    if (!SameBytes(sid, sessionID_)) return Fail(Bad("server echoed the wrong session id"), alert::kIllegalParameter);
    if (isHRR) return OnHelloRetry(msg, suiteID, exts);
    // After a retry, the ServerHello must keep the suite the HelloRetryRequest chose.
    if (suite_ && suite_ != s) return Fail(Bad("server changed the cipher suite after a retry"), alert::kIllegalParameter);
    suite_ = s;
    st_.version = kVersionTLS13;
    st_.suite = suiteID;
    // The hash is set before the ServerHello is added; the hello added at Start is already held.
    transcript_.SetHash(s->md());
    transcript_.Add(msg);
    serverRandom_.assign(rnd.begin(), rnd.end());
    if (!hasKS) return Fail(Bad("server sent no key share"), alert::kMissingExtension);
    // The server's share must be for a group we hold a private key for.
    auto k = keys_.find(ksGroup);
    if (k == keys_.end()) return Fail(Bad("server chose a group it was not offered a share for"), alert::kIllegalParameter);
    auto shared = k->second.Agree(ksData);
    if (!shared) return Fail(Error::Wrap("tls: bad server key share", shared.error()), alert::kIllegalParameter);
    st_.group = ksGroup;
    const EVP_MD* md = s->md();
    if (pskIndex != 0xffff) {
      // Only one identity is ever offered, so only index 0 is valid.
      if (!offered_ || pskIndex != 0) return Fail(Bad("server selected an unoffered PSK"), alert::kIllegalParameter);
      if (FindSuite(offered_->suite)->md() != md)
        return Fail(Bad("server selected a PSK with a different hash"), alert::kIllegalParameter);
      st_.resumed = true;
      earlySecret_ = HkdfExtract(md, {}, offered_->psk);
      Forget(offered_->psk);  // the early secret replaces it
    } else {
      // Without a PSK, the early secret is extracted from a hash-length string of zeros.
      Bytes zero(HashLen(md), 0);
      earlySecret_ = HkdfExtract(md, {}, zero);
    }
    // Keys are derived only after the ServerHello is in the transcript, since the traffic secrets
    // cover it.
    StartHandshakeKeys(*shared);
    phase_ = Phase::kWaitEncryptedExtensions;
    return {};
  }

  // TLS 1.2.
  if (isHRR) return Fail(Bad("retry request without TLS 1.3"), alert::kIllegalParameter);
  // The TLS 1.2 path requires legacy_version 1.2 and a spec whose minimum allows it.
  if (legacy != kVersionTLS12 || spec_.versMin > kVersionTLS12)
    return Fail(Bad("server selected an unsupported protocol version"), alert::kProtocolVersion);
  // A client that offers TLS 1.3 rejects a server random whose last 8 bytes equal this marker.
  if (spec_.versMax >= kVersionTLS13 && std::memcmp(rnd.data() + 24, "DOWNGRD\x01", 8) == 0)
    return Fail(Bad("downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"),
                alert::kIllegalParameter);
  const Suite* s = FindSuite(suiteID);
  if (!s || s->tls13) return Fail(Bad("server chose a cipher suite this client cannot run"), alert::kHandshakeFailure);
  // renegotiation_info is accepted only as the single byte 0.
  if (hasReneg && (reneg.size() != 1 || reneg[0] != 0))
    return Fail(Bad("bad renegotiation_info"), alert::kHandshakeFailure);
  suite_ = s;
  st_.version = kVersionTLS12;
  st_.suite = suiteID;
  // The extended master secret is used only when the server echoed it and our spec offered it.
  ems_ = hasEMS && spec_.find(ExtKind::kEMS);
  if (hasALPN) st_.alpn = alpn;
  transcript_.SetHash(s->md());
  transcript_.Add(msg);
  serverRandom_.assign(rnd.begin(), rnd.end());
  phase_ = Phase::k12WaitCertificate;
  return {};
}

// Handles the one allowed HelloRetryRequest. It rebuilds the transcript, takes the selected group
// and cookie, and sends a second hello built with them.
Error Engine::OnHelloRetry(ByteView msg, uint16_t suiteID, Reader exts) {
  if (st_.helloRetried) return Fail(Bad("server sent two HelloRetryRequests"), alert::kUnexpectedMessage);
  st_.helloRetried = true;
  const Suite* s = FindSuite(suiteID);
  suite_ = s;
  transcript_.SetHash(s->md());
  // The first hello is replaced by its synthetic message-hash form, and then the retry request is
  // appended.
  transcript_.ReplaceWithMessageHash();
  transcript_.Add(msg);
  uint16_t selGroup = 0;
  bool hasKS = false;
  cookie_.clear();
  while (!exts.Empty()) {
    uint16_t t = 0;
    Reader b;
    exts.U16(t);
    exts.Block(2, b);
    if (t == ext::kKeyShare) {
      // A retry's key_share body is just the selected group.
      hasKS = b.U16(selGroup);
    } else if (t == ext::kCookie) {
      ByteView c;
      b.BlockBytes(2, c);
      cookie_.assign(c.begin(), c.end());
    }
  }
  if (hasKS) {
    auto* groups = spec_.find(ExtKind::kGroups);
    // The group must be in our supported_groups, supported here, and not already shared; a retry
    // naming an offered share would change nothing.
    if (!groups || !Contains(groups->list16, selGroup) || !GroupSupported(selGroup) || keys_.count(selGroup))
      return Fail(Bad("server selected an unsupported group in its retry request"), alert::kIllegalParameter);
    auto k = KeyShare::Generate(selGroup, cfg_.random);
    if (!k) return Fail(k.error(), alert::kInternalError);
    // Earlier shares are dropped, and the spec's key_share list is narrowed, so the next hello
    // carries only the selected group.
    keys_.clear();
    keys_.emplace(selGroup, std::move(*k));
    if (auto* ks = spec_.find(ExtKind::kKeyShare)) ks->list16 = {selGroup};
  } else if (cookie_.empty()) {
    return Fail(Bad("retry request that would not change the hello"), alert::kIllegalParameter);
  }
  // A resumption offer whose hash differs from the chosen suite's is dropped.
  if (offered_ && FindSuite(offered_->suite)->md() != s->md()) pskAllowed_ = false;
  // Middlebox compatibility: the change_cipher_spec goes before the second hello.
  if (!sentCCS_) {
    // Sent at most once; OnFinished13 checks sentCCS_ as well.
    SendPlain(content::kChangeCipherSpec, Bytes{1});
    sentCCS_ = true;
  }
  // The transcript prefix the binder of the second hello covers.
  {
    // firstHello_ becomes a message-hash message (type 254, a 3-byte length with the hash size in
    // its last byte) followed by the HelloRetryRequest. With SHA-256 that prefix is {254,0,0,32}
    // and 32 hash bytes.
    Bytes h = Digest(s->md(), firstHello_);
    firstHello_ = {254, 0, 0, uint8_t(h.size())};
    PutBytes(firstHello_, h);
    PutBytes(firstHello_, msg);
  }
  // Resetting to idle lets BuildHello run again; clearing helloBuilt_ stops Start or SetSessionID
  // from reusing the old hello.
  phase_ = Phase::kIdle;
  helloBuilt_ = false;
  if (auto e = BuildHello()) return Fail(e, alert::kInternalError);
  // SendHandshake adds the second hello to the transcript, and SendPlain gives it record version
  // 1.2, since helloRetried is now set.
  SendHandshake(hello_);
  phase_ = Phase::kWaitServerHello;
  return {};
}

// Runs the TLS 1.3 key schedule from the early secret: the derived salt, the handshake secret over
// the shared secret, both handshake traffic secrets over the transcript through the ServerHello,
// and the master secret over zeros.
void Engine::StartHandshakeKeys(ByteView shared) {
  const EVP_MD* md = suite_->md();
  Bytes empty = Digest(md, {});
  Secret derived = DeriveSecret(md, earlySecret_, "derived", empty);
  handshakeSecret_ = HkdfExtract(md, derived, shared);
  Bytes th = transcript_.Current();
  clientHS_ = DeriveSecret(md, handshakeSecret_, "c hs traffic", th);
  serverHS_ = DeriveSecret(md, handshakeSecret_, "s hs traffic", th);
  Secret derived2 = DeriveSecret(md, handshakeSecret_, "derived", empty);
  Bytes zero(HashLen(md), 0);
  masterSecret_ = HkdfExtract(md, derived2, zero);
  // The early and handshake secrets have given all they are needed for.
  Forget(earlySecret_);
  Forget(handshakeSecret_);
  // Only the server's handshake key is installed here; the client's handshake write key waits
  // until OnFinished13.
  SetReadKey13(serverHS_);
}

// Installs a TLS 1.3 read key and bumps readKeys_, so a message that changes the key must end its
// record.
void Engine::SetReadKey13(ByteView secret) {
  read_.Init13(*suite_, secret);
  ++readKeys_;
}

// Reads ALPN, record_size_limit and ALPS from EncryptedExtensions. A resumed handshake then goes
// straight to the Finished.
Error Engine::OnEncryptedExtensions(ByteView body) {
  Reader r(body), exts;
  if (!r.Block(2, exts) || !r.Empty()) return Bad("bad encrypted extensions");
  const Extension* alps = spec_.find(ExtKind::kALPS);
  const Extension* alpn = spec_.find(ExtKind::kALPN);
  while (!exts.Empty()) {
    uint16_t t;
    Reader b;
    if (!exts.U16(t) || !exts.Block(2, b)) return Bad("bad encrypted extensions");
    if (t == ext::kALPN) {
      Reader list;
      ByteView name;
      if (!b.Block(2, list) || !list.BlockBytes(1, name) || !list.Empty() || name.empty()) return Bad("bad ALPN");
      std::string p(name.begin(), name.end());
      // The protocol must be one we advertised.
      if (!alpn || std::find(alpn->protos.begin(), alpn->protos.end(), p) == alpn->protos.end())
        return Bad("server selected unadvertised ALPN protocol");
      st_.alpn = p;
    } else if (t == ext::kRecordSizeLimit) {
      uint16_t lim;
      // Limits below 64 are rejected. One byte is reserved for the TLS 1.3 inner content type:
      // 1024 gives 1023, while larger values are capped at kMaxPlaintext.
      if (!b.U16(lim) || lim < 64) return Bad("bad record_size_limit");
      recordLimit_ = uint16_t(std::min<size_t>(kMaxPlaintext, size_t(lim) - 1));
    } else if (alps && t == alps->type) {
      st_.alps = true;
      // The ALPS body is kept raw as the peer's settings.
      st_.peerALPS.assign(b.Rest().begin(), b.Rest().end());
    }
  }
  // ALPS needs a negotiated protocol that is also listed in our ALPS protocols.
  if (st_.alps && (st_.alpn.empty() || !alps ||
                   std::find(alps->protos.begin(), alps->protos.end(), st_.alpn) == alps->protos.end()))
    return Bad("server sent application settings without a matching protocol");
  phase_ = st_.resumed ? Phase::kWaitFinished : Phase::kWaitCertificateOrRequest;
  return {};
}

// Unpacks a CompressedCertificate: algorithm, declared length, compressed data. The algorithm must
// be one we offered; ids 1, 2 and 3 are handled with zlib, brotli and zstd, and any other id
// fails.
Result<Bytes> Engine::DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered) {
  Reader r(body);
  uint16_t alg;
  uint32_t n;
  ByteView data;
  if (!r.U16(alg) || !r.U24(n) || !r.BlockBytes(3, data) || !r.Empty()) return Bad("bad compressed certificate");
  if (!Contains(offered, alg)) return Bad("server used an unoffered certificate compression");
  // A zero or oversized length is refused before the buffer is allocated.
  if (n == 0 || n > kMaxDecompressed) return Bad("compressed certificate too large");
  Bytes out(n);
  bool ok = false;
  if (alg == 1) {
    uLongf dl = n;
    // Each decoder must produce exactly n bytes; fewer bytes count as a failure.
    ok = uncompress(out.data(), &dl, data.data(), uLong(data.size())) == Z_OK && dl == n;
  } else if (alg == 2) {
    size_t dl = n;
    ok = BrotliDecoderDecompress(data.size(), data.data(), &dl, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
         dl == n;
  } else if (alg == 3) {
    size_t got = ZSTD_decompress(out.data(), n, data.data(), data.size());
    ok = !ZSTD_isError(got) && got == n;
  }
  if (!ok) return Bad("certificate decompression failed");
  return out;
}

// Turns a TLS 1.3 Certificate body into a DER chain. The request context must be empty, and
// per-entry extensions are skipped.
Result<std::vector<Bytes>> Engine::ParseCertificate13(ByteView body) {
  Reader r(body), list;
  ByteView ctx;
  if (!r.BlockBytes(1, ctx) || !r.Block(3, list) || !r.Empty()) return Bad("bad certificate message");
  if (!ctx.empty()) return Bad("server certificate with a request context");
  std::vector<Bytes> chain;
  while (!list.Empty()) {
    ByteView der;
    Reader exts;
    if (!list.BlockBytes(3, der) || !list.Block(2, exts) || der.empty()) return Bad("bad certificate entry");
    chain.emplace_back(der.begin(), der.end());
  }
  return chain;
}

Error Engine::OnCertificate13(ByteView body) {
  auto chain = ParseCertificate13(body);
  if (!chain) return chain.error();
  st_.peerCertificates = std::move(*chain);
  if (auto e = CheckPeer()) return e;
  phase_ = Phase::kWaitCertificateVerify;
  return {};
}

// An empty chain always fails, even when insecure. Otherwise a verifyPeer callback takes priority,
// then insecure, then a chain check against the server name using the configured roots or the
// system store.
Error Engine::CheckPeer() {
  if (st_.peerCertificates.empty()) return Bad("server sent no certificate");
  if (cfg_.verifyPeer) return cfg_.verifyPeer(st_.peerCertificates);
  if (cfg_.insecure) return {};
  auto roots = cfg_.roots ? cfg_.roots : TrustStore::System();
  return VerifyChain(st_.peerCertificates, cfg_.serverName, *roots);
}

// The scheme must be one we offered. The signature is checked over content built from the current
// transcript, using the leaf certificate; CheckPeer has already made sure the chain is not empty.
Error Engine::OnCertificateVerify(ByteView body, bool tls13) {
  Reader r(body);
  uint16_t scheme;
  ByteView sig;
  if (!r.U16(scheme) || !r.BlockBytes(2, sig) || !r.Empty()) return Bad("bad certificate verify");
  auto* offered = spec_.find(ExtKind::kSigAlgs);
  if (!offered || !Contains(offered->list16, scheme)) return Bad("server used an unoffered signature scheme");
  Bytes content = CertificateVerifyContent(transcript_.Current());
  return VerifySignature(st_.peerCertificates[0], scheme, content, sig, tls13);
}

// Checks the server Finished with the key derived from serverHS_. It then derives the application
// secrets, sends the client's flight under its handshake key, and switches both directions to
// application keys.
Error Engine::OnFinished13(ByteView msg) {
  const EVP_MD* md = suite_->md();
  Secret key = HkdfExpandLabel(md, serverHS_, "finished", {}, HashLen(md));
  Secret want = Hmac(md, key, transcript_.Current());
  if (!SameBytes(want, msg.subspan(4))) return Fail(Bad("invalid server finished hash"), alert::kDecryptError);
  transcript_.Add(msg);
  Bytes th = transcript_.Current();
  // Application secrets cover the transcript through the server Finished, before any client
  // message.
  clientAP_ = DeriveSecret(md, masterSecret_, "c ap traffic", th);
  serverAP_ = DeriveSecret(md, masterSecret_, "s ap traffic", th);

  // Skipped if a change_cipher_spec already went out before the second hello.
  if (!sentCCS_) {
    SendPlain(content::kChangeCipherSpec, Bytes{1});
    sentCCS_ = true;
  }
  // The client's second flight is protected with its handshake traffic key.
  write_.Init13(*suite_, clientHS_);
  // ALPS settings are sent as an EncryptedExtensions message holding a single extension.
  if (st_.alps) {
    const Extension* alps = spec_.find(ExtKind::kALPS);
    Bytes ee = {hs::kEncryptedExtensions, 0, 0, 0};
    {
      LenPrefix l(ee, 2);
      PutU16(ee, alps->type);
      LenPrefix body(ee, 2);
      PutBytes(ee, cfg_.alpsSettings);
    }
    // Only the last two bytes of the 24-bit length are filled, so the body must stay under 64 KiB.
    size_t n = ee.size() - 4;
    ee[2] = uint8_t(n >> 8);
    ee[3] = uint8_t(n);
    SendHandshake(ee);
  }
  // An empty Certificate answers a request: the request context echoed back and a zero-length
  // list.
  if (certRequested_) {
    Bytes c = {hs::kCertificate, 0, 0, 0};
    PutU8(c, uint8_t(certRequestContext_.size()));
    PutBytes(c, certRequestContext_);
    PutU24(c, 0);
    size_t n = c.size() - 4;
    c[2] = uint8_t(n >> 8);
    c[3] = uint8_t(n);
    SendHandshake(c);
  }
  Secret ckey = HkdfExpandLabel(md, clientHS_, "finished", {}, HashLen(md));
  // The client Finished covers the transcript including any EncryptedExtensions or Certificate
  // sent just above.
  Secret verify = Hmac(md, ckey, transcript_.Current());
  Bytes fin = {hs::kFinished, 0, 0, uint8_t(verify.size())};
  PutBytes(fin, verify);
  SendHandshake(fin);
  write_.Init13(*suite_, clientAP_);
  SetReadKey13(serverAP_);
  // The handshake traffic secrets are done with; the resumption master
  // secret replaces the master secret we no longer need.
  Forget(clientHS_);
  Forget(serverHS_);
  // From here on, masterSecret_ holds the resumption master secret, taken over the transcript that
  // includes the client Finished; OnNewSessionTicket derives ticket PSKs from it.
  masterSecret_ = DeriveSecret(md, masterSecret_, "res master", transcript_.Current());
  phase_ = Phase::kConnected;
  return {};
}

// Stores a TLS 1.3 ticket in the cache under sessionKey_. It skips tickets when caching is off,
// when the lifetime is zero, or when the ticket would not fit the next hello.
Error Engine::OnNewSessionTicket(ByteView body) {
  Reader r(body), exts;
  uint32_t lifetime, ageAdd;
  ByteView nonce, ticket;
  if (!r.U32(lifetime) || !r.U32(ageAdd) || !r.BlockBytes(1, nonce) || !r.BlockBytes(2, ticket) ||
      !r.Block(2, exts) || !r.Empty() || ticket.empty())
    return Bad("bad new session ticket");
  if (sessionKey_.empty() || lifetime == 0) return {};
  const EVP_MD* md = suite_->md();
  // A ticket that would not fit our next hello is not kept: offering it
  // would only fail or be dropped.
  if (!TicketFits(ticket.size(), HashLen(md))) return {};
  Session s;
  s.suite = suite_->id;
  s.ticket.assign(ticket.begin(), ticket.end());
  // The ticket's PSK is expanded from the resumption master secret with the ticket's nonce.
  s.psk = HkdfExpandLabel(md, masterSecret_, "resumption", nonce, HashLen(md));
  s.ageAdd = ageAdd;
  // Lifetime is capped at seven days (604800 seconds).
  s.lifetimeSec = std::min<uint32_t>(lifetime, 7 * 24 * 3600);
  s.received = std::chrono::system_clock::now();
  s.alpn = st_.alpn;
  // The roots are stored so that BuildHello offers this ticket only with the same store.
  if (cfg_.roots) s.roots = cfg_.roots;
  cfg_.sessionCache->Put(sessionKey_, std::move(s));
  return {};
}

// Advances the server's application secret and installs it for reading. If the server asked for an
// update (value 1) and we have not closed, it answers and advances our own secret too.
Error Engine::OnKeyUpdate(ByteView body) {
  if (body.size() != 1 || body[0] > 1) return Bad("bad key update");
  const EVP_MD* md = suite_->md();
  serverAP_ = HkdfExpandLabel(md, serverAP_, "traffic upd", {}, HashLen(md));
  SetReadKey13(serverAP_);
  if (body[0] == 1 && !sentClose_) {
    // KeyUpdate with body length 1 and value 0, so the server is not asked for an update in
    // return.
    Bytes ku = {hs::kKeyUpdate, 0, 0, 1, 0};
    // The reply is sealed under the old client key before that key is replaced.
    write_.Seal(content::kHandshake, ku, out_);
    clientAP_ = HkdfExpandLabel(md, clientAP_, "traffic upd", {}, HashLen(md));
    write_.Init13(*suite_, clientAP_);
  }
  return {};
}

// Parses a TLS 1.2 certificate list, whose entries have no extensions, then verifies the peer.
Error Engine::OnCertificate12(ByteView body) {
  Reader r(body), list;
  if (!r.Block(3, list) || !r.Empty()) return Bad("bad certificate message");
  st_.peerCertificates.clear();
  while (!list.Empty()) {
    ByteView der;
    if (!list.BlockBytes(3, der) || der.empty()) return Bad("bad certificate entry");
    st_.peerCertificates.emplace_back(der.begin(), der.end());
  }
  if (auto e = CheckPeer()) return e;
  phase_ = Phase::k12WaitKeyExchange;
  return {};
}

// Reads ECDHE parameters (curve type 3, group, point) and their signature. The signature is
// checked over client random, server random and the raw parameter bytes.
Error Engine::OnServerKeyExchange(ByteView body) {
  Reader r(body);
  uint8_t curveType;
  uint16_t grp, scheme;
  ByteView point, sig;
  if (!r.U8(curveType) || curveType != 3 || !r.U16(grp) || !r.BlockBytes(1, point))
    return Bad("bad server key exchange");
  // The offset after the point marks the end of the signed parameters.
  size_t paramsLen = r.Pos();
  if (!r.U16(scheme) || !r.BlockBytes(2, sig) || !r.Empty()) return Bad("bad server key exchange");
  auto* groups = spec_.find(ExtKind::kGroups);
  // The curve must be one we offered, and only X25519 and P-256 are accepted.
  if (!groups || !Contains(groups->list16, grp) || (grp != group::kX25519 && grp != group::kP256))
    return Bad("server chose an unsupported curve");
  auto* offered = spec_.find(ExtKind::kSigAlgs);
  if (!offered || !Contains(offered->list16, scheme)) return Bad("server used an unoffered signature scheme");
  Bytes signedData(random_.begin(), random_.end());
  PutBytes(signedData, serverRandom_);
  PutBytes(signedData, body.subspan(0, paramsLen));
  if (auto e = VerifySignature(st_.peerCertificates[0], scheme, signedData, sig, false)) return e;
  ecGroup12_ = grp;
  ecPoint12_.assign(point.begin(), point.end());
  phase_ = Phase::k12WaitHelloDone;
  return {};
}

// Sends the TLS 1.2 client flight: an optional empty certificate, ClientKeyExchange,
// change_cipher_spec and an encrypted Finished. It reuses an existing share for the server's
// group, or generates one.
Error Engine::SendClientFlight12() {
  auto it = keys_.find(ecGroup12_);
  if (it == keys_.end()) {
    auto k = KeyShare::Generate(ecGroup12_, cfg_.random);
    if (!k) return Fail(k.error(), alert::kInternalError);
    it = keys_.emplace(ecGroup12_, std::move(*k)).first;
  }
  auto pms = it->second.Agree(ecPoint12_);
  if (!pms) return Fail(Error::Wrap("tls: bad server key exchange", pms.error()), alert::kIllegalParameter);
  st_.group = ecGroup12_;
  if (certRequested_) {
    // Type 11 with length 3 and an empty 24-bit certificate list.
    Bytes c = {hs::kCertificate, 0, 0, 3, 0, 0, 0};
    SendHandshake(c);
  }
  const Bytes& pub = it->second.publicBytes();
  // One length byte for the public key, so the public key must be at most 254 bytes.
  Bytes cke = {hs::kClientKeyExchange, 0, 0, uint8_t(pub.size() + 1), uint8_t(pub.size())};
  PutBytes(cke, pub);
  SendHandshake(cke);
  const EVP_MD* md = suite_->md();
  if (ems_) {
    // The extended master secret uses the transcript through ClientKeyExchange; otherwise the seed
    // is client random followed by server random.
    master12_ = Prf12(md, *pms, "extended master secret", transcript_.Current(), 48);
  } else {
    Bytes seed(random_.begin(), random_.end());
    PutBytes(seed, serverRandom_);
    master12_ = Prf12(md, *pms, "master secret", seed, 48);
  }
  Bytes seed = serverRandom_;
  PutBytes(seed, random_);
  // The key block is seeded with the server random first.
  Secret kb = Prf12(md, master12_, "key expansion", seed, 2 * suite_->keyLen + 2 * suite_->fixedIVLen);
  ByteView k(kb);
  // change_cipher_spec goes out in plaintext just before the write key switches, so the Finished
  // is encrypted.
  SendPlain(content::kChangeCipherSpec, Bytes{1});
  // The client key is the first slice; the client IV follows both keys.
  write_.Init12(*suite_, k.subspan(0, suite_->keyLen), k.subspan(2 * suite_->keyLen, suite_->fixedIVLen));
  // The 12-byte verify_data covers the transcript before our Finished.
  Secret verify = Prf12(md, master12_, "client finished", transcript_.Current(), 12);
  Bytes fin = {hs::kFinished, 0, 0, 12};
  PutBytes(fin, verify);
  SendHandshake(fin);
  phase_ = Phase::k12WaitChangeCipher;
  return {};
}

// The expected verify_data covers the transcript including our own Finished, which SendHandshake
// added, but not the server's.
Error Engine::OnFinished12(ByteView msg) {
  Secret want = Prf12(suite_->md(), master12_, "server finished", transcript_.Current(), 12);
  if (!SameBytes(want, msg.subspan(4))) return Fail(Bad("invalid server finished hash"), alert::kDecryptError);
  transcript_.Add(msg);
  phase_ = Phase::kConnected;
  return {};
}

}  // namespace sb::wire::tls
