// The engine against a server written out byte by byte: a TLS 1.3 server
// that resumes a session planted in the client's cache (no certificate to
// sign), so that each test decides which messages share a record.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>

#include "wire/tls/engine.h"
#include "wire/tls/hello_parse.h"
#include "wire/tls/shape.h"

namespace sb::wire::tls {
namespace {

// Codes that ClientAlert can return. It reads the second byte of a two-byte alert, so these are
// the description values the tests expect to find in the client's output.
constexpr uint8_t kUnexpectedMessage = 10, kInternalError = 80;

// Frames a handshake message as one type byte, a 24-bit length and the body. For example, Msg(8,
// {0, 0}) comes to 1 + 3 + 2 = 6 bytes.
Bytes Msg(uint8_t type, ByteView body) {
  Bytes m{type};
  PutU24(m, uint32_t(body.size()));
  PutBytes(m, body);
  return m;
}

// Concatenates the parts in order. Tests use it to put several handshake messages into one record,
// so they choose where records end.
Bytes Join(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) PutBytes(out, p);
  return out;
}

// Wraps `body` in an unprotected handshake record: a 5-byte header (type, the bytes 3 and 3, a
// 16-bit length), then the body. Only messages sent before any key exists go this way.
Bytes PlainRecord(ByteView body) {
  Bytes r{content::kHandshake, 3, 3};
  PutU16(r, uint16_t(body.size()));
  PutBytes(r, body);
  return r;
}

// A type-4 message whose body is 14 + `len` bytes. It holds 3600, then 7, then a one-byte nonce
// length of 1 and a zero nonce, a 16-bit ticket length, `len` bytes of 0x77, and an empty
// extension block. Ticket(100) carries a 100-byte ticket, which the cache check later compares by
// size.
Bytes Ticket(size_t len) {
  Bytes b;
  PutU32(b, 3600);
  PutU32(b, 7);
  PutU8(b, 1);
  PutU8(b, 0);  // nonce
  PutU16(b, uint16_t(len));
  b.resize(b.size() + len, 0x77);
  PutU16(b, 0);
  return Msg(4, b);
}

// The server side of a resumption with suite 0x1301 over X25519.
class Server {
 public:
  // psk_ is 32 bytes of 0x5a. Client plants the same bytes as the session's PSK, so both sides
  // start the key schedule from the same early secret.
  Server() : suite_(FindSuite(0x1301)), md_(suite_->md()), psk_(32, 0x5a) {}

  // A client with the chrome shape and the planted session in its cache.
  std::unique_ptr<Engine> Client(size_t plantedTicket = 10) {
    // serverName is set before SessionKey(cfg_) is taken, so the planted entry sits under the key
    // that the engine and Cached look up. The default 10-byte ticket of 0x33 is the size tests
    // check to prove that no new ticket replaced it.
    cfg_.serverName = "example.com";
    cfg_.sessionCache = cache_;
    Session s;
    s.suite = suite_->id;
    s.ticket = Bytes(plantedTicket, 0x33);
    s.psk = psk_;
    s.lifetimeSec = 3600;
    s.received = std::chrono::system_clock::now();
    cache_->Put(SessionKey(cfg_), s);
    auto spec = ShapeFor("chrome", true);
    EXPECT_TRUE(spec.ok());
    return std::make_unique<Engine>(cfg_, std::move(*spec));
  }
  std::optional<Session> Cached() { return cache_->Get(SessionKey(cfg_)); }

  // The ServerHello message for the client's hello; sets up the handshake keys.
  Bytes Hello(Engine& c) {
    // Parses the engine's own hello to echo its session id. The X25519 secret is agreed with the
    // client's X25519 share; .at() throws if that share is missing.
    auto ch = ParseClientHello(c.helloBytes());
    EXPECT_TRUE(ch.ok());
    auto mine = KeyShare::Generate(group::kX25519);
    auto shared = mine->Agree(c.keyShares().at(group::kX25519).publicBytes());
    EXPECT_TRUE(shared.ok());
    Bytes b;
    // The version field says TLS 1.2 and the random is 32 bytes of 0x11. TLS 1.3 itself is named
    // in supported_versions below.
    PutU16(b, kVersionTLS12);
    b.resize(b.size() + 32, 0x11);
    PutU8(b, uint8_t(ch->sessionID.size()));
    PutBytes(b, ch->sessionID);
    PutU16(b, suite_->id);
    PutU8(b, 0);
    {
      // exts spans the extensions written inside the braces, as a 2-byte length prefix.
      LenPrefix exts(b, 2);
      PutU16(b, ext::kSupportedVersions);
      PutU16(b, 2);
      PutU16(b, kVersionTLS13);
      PutU16(b, ext::kKeyShare);
      PutU16(b, 4 + 32);
      PutU16(b, group::kX25519);
      PutU16(b, 32);
      PutBytes(b, mine->publicBytes());
      // pre_shared_key selecting identity 0, the one planted ticket, which is why no certificate
      // messages follow.
      PutU16(b, ext::kPreSharedKey);
      PutU16(b, 2);
      PutU16(b, 0);
    }
    Bytes sh = Msg(2, b);
    // The transcript holds ClientHello and ServerHello. Add appends EncryptedExtensions and
    // Finished, so the calls must come in the order Hello, Extensions, Finished.
    transcript_ = Join({c.helloBytes(), sh});
    Bytes empty = Digest(md_, {});
    // Key schedule: early secret from the PSK; handshake secret from its "derived" secret and the
    // X25519 output; both handshake traffic secrets from the hash through ServerHello; master from
    // the handshake secret's "derived" secret and 32 zero bytes.
    Secret early = HkdfExtract(md_, {}, psk_);
    Secret hs = HkdfExtract(md_, DeriveSecret(md_, early, "derived", empty), *shared);
    Bytes th = Digest(md_, transcript_);
    serverHS_ = DeriveSecret(md_, hs, "s hs traffic", th);
    Secret clientHS = DeriveSecret(md_, hs, "c hs traffic", th);
    master_ = HkdfExtract(md_, DeriveSecret(md_, hs, "derived", empty), Bytes(32, 0));
    // From here Seal protects under the server handshake key. clientHS_ exists only so ClientAlert
    // can open the client's encrypted alerts.
    write_.Init13(*suite_, serverHS_);
    clientHS_.Init13(*suite_, clientHS);
    return sh;
  }
  // EncryptedExtensions (type 8) with an empty list, added to the transcript.
  Bytes Extensions() { return Add(Msg(8, Bytes{0, 0})); }
  // The server Finished; sets up the application keys.
  Bytes Finished() {
    // The HMAC covers the transcript through EncryptedExtensions. Add then appends Finished, so
    // the application secrets below come from the hash through the server Finished.
    Secret key = HkdfExpandLabel(md_, serverHS_, "finished", {}, 32);
    Bytes fin = Add(Msg(20, Hmac(md_, key, Digest(md_, transcript_))));
    Bytes th = Digest(md_, transcript_);
    serverAP_ = DeriveSecret(md_, master_, "s ap traffic", th);
    clientAP_.Init13(*suite_, DeriveSecret(md_, master_, "c ap traffic", th));
    return fin;
  }
  // KeyUpdate (type 24) with body 0. It is not added to the transcript, since it comes after the
  // handshake.
  Bytes KeyUpdate() { return Msg(24, Bytes{0}); }

  // Records protected under the server's current key (handshake, then
  // application keys once Finished has been made).
  Bytes Seal(ByteView plain) {
    // Splits `plain` into pieces of at most kMaxPlaintext, each sealed as one record with inner
    // type handshake. Messages passed together therefore share a record, and a message over the
    // limit spans several.
    Bytes out;
    for (size_t at = 0; at < plain.size(); at += kMaxPlaintext)
      write_.Seal(content::kHandshake, plain.subspan(at, std::min(kMaxPlaintext, plain.size() - at)), out);
    return out;
  }
  // Needs Finished to have run first, because Finished sets serverAP_.
  void ToApplicationKeys() { write_.Init13(*suite_, serverAP_); }
  // Next-generation secret via "traffic upd". Tests seal KeyUpdate before calling this, so the
  // KeyUpdate itself travels under the old key.
  void UpdateKeys() {
    serverAP_ = HkdfExpandLabel(md_, serverAP_, "traffic upd", {}, 32);
    write_.Init13(*suite_, serverAP_);
  }

  // The code of the last alert among the client's records, -1 when none.
  int ClientAlert(ByteView out) {
    // Walks the client's output record by record. hdr holds the 5 header bytes, which Open takes
    // with the body. Plaintext records are read as they are. Encrypted ones are tried under the
    // handshake key, then the application key, and skipped if neither opens. A cipher that is not
    // yet initialised reports !active() and is not tried.
    int code = -1;
    Reader r(out);
    while (!r.Empty()) {
      uint8_t type;
      ByteView hdr = r.Rest().first(std::min<size_t>(5, r.Left())), body;
      if (!r.U8(type) || !r.Skip(2) || !r.BlockBytes(2, body)) break;
      Bytes plain;
      uint8_t inner = type;
      auto open = [&](RecordCipher& rc) { return rc.active() && rc.Open(hdr, body, plain, inner); };
      if (type != content::kApplicationData) {
        plain.assign(body.begin(), body.end());
      } else if (!open(clientHS_) && !open(clientAP_)) {
        continue;
      }
      // An alert is two bytes, level then description; the code kept is the description of the
      // last alert found.
      if (inner == content::kAlert && plain.size() == 2) code = plain[1];
    }
    return code;
  }

 private:
  Bytes Add(Bytes msg) {
    PutBytes(transcript_, msg);
    return msg;
  }

  const Suite* suite_;
  const EVP_MD* md_;
  Secret psk_;
  Config cfg_;
  std::shared_ptr<SessionCache> cache_ = std::make_shared<SessionCache>();
  Bytes transcript_;
  Secret serverHS_, serverAP_, master_;
  RecordCipher write_, clientHS_, clientAP_;
};

// Feeds `in` in pieces of `chunk` bytes; the first error.
Error FeedIn(Engine& e, ByteView in, size_t chunk) {
  // Feeding in chunks makes the engine keep partial headers and records between calls. Everything
  // after the first error is never fed.
  for (size_t at = 0; at < in.size(); at += chunk)
    if (Error err = e.Feed(in.subspan(at, std::min(chunk, in.size() - at)))) return err;
  return {};
}

TEST(ScriptedServer, ResumesAndTakesTicketsAtEveryChunkSize) {
  // 1 and 5 split record headers, 64 splits bodies, and 1 << 20 hands over the whole stream at
  // once.
  for (size_t chunk : {size_t(1), size_t(5), size_t(64), size_t(1) << 20}) {
    Server s;
    auto c = s.Client();
    ASSERT_TRUE(c->Start().ok());
    Bytes in = PlainRecord(s.Hello(*c));
    PutBytes(in, s.Seal(s.Extensions()));
    PutBytes(in, s.Seal(s.Finished()));
    s.ToApplicationKeys();
    // Two tickets: the second follows the KeyUpdate and is sealed under the updated key, so the
    // engine must follow the rekey to read it.
    PutBytes(in, s.Seal(Ticket(100)));
    PutBytes(in, s.Seal(s.KeyUpdate()));
    s.UpdateKeys();
    PutBytes(in, s.Seal(Ticket(200)));
    Error err = FeedIn(*c, in, chunk);
    ASSERT_TRUE(err.ok()) << chunk << ": " << err.message();
    EXPECT_TRUE(c->handshakeDone());
    EXPECT_TRUE(c->state().resumed);
    auto kept = s.Cached();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->ticket.size(), 200u) << "the newest ticket wins";
    EXPECT_EQ(s.ClientAlert(c->output()), -1);
  }
}

// A message after which the server's key changes must end its record.
TEST(ScriptedServer, HandshakeMessagesDoNotCrossKeyChanges) {
  struct Row {
    const char* name;
    std::function<Bytes(Server&, Engine&)> stream;
  };
  // Each row ends a record inside, or after, a message at which the server's key changes, joining
  // it with bytes that belong under the next key. The engine must refuse with unexpected_message
  // and keep the planted 10-byte ticket.
  std::vector<Row> rows = {
      {"ServerHelloWithExtensions",
       [](Server& s, Engine& c) { return PlainRecord(Join({s.Hello(c), s.Extensions()})); }},
      {"ServerHelloWithAPartialMessage",
       [](Server& s, Engine& c) { return PlainRecord(Join({s.Hello(c), ByteView(s.Extensions()).first(3)})); }},
      {"FinishedWithTicket",
       [](Server& s, Engine& c) {
         Bytes in = PlainRecord(s.Hello(c));
         PutBytes(in, s.Seal(s.Extensions()));
         PutBytes(in, s.Seal(Join({s.Finished(), Ticket(50)})));
         return in;
       }},
      {"KeyUpdateWithTicket",
       [](Server& s, Engine& c) {
         Bytes in = PlainRecord(s.Hello(c));
         PutBytes(in, s.Seal(s.Extensions()));
         PutBytes(in, s.Seal(s.Finished()));
         s.ToApplicationKeys();
         PutBytes(in, s.Seal(Join({s.KeyUpdate(), Ticket(50)})));
         return in;
       }},
  };
  for (auto& row : rows) {
    for (size_t chunk : {size_t(1), size_t(1) << 20}) {
      Server s;
      auto c = s.Client();
      ASSERT_TRUE(c->Start().ok());
      Error err = FeedIn(*c, row.stream(s, *c), chunk);
      EXPECT_FALSE(err.ok()) << row.name << " at chunk " << chunk;
      if (err.ok()) continue;
      EXPECT_EQ(err.message(), "tls: handshake message crosses a change of keys") << row.name;
      EXPECT_EQ(s.ClientAlert(c->output()), kUnexpectedMessage) << row.name;
      EXPECT_EQ(s.Cached()->ticket.size(), 10u) << row.name << ": no ticket taken";
    }
  }
}

// Tickets that cannot fit the next hello are neither kept nor offered.
// Every fault before the handshake has ended is a handshake failure, known
// by identity whatever its text; a fault after it is not.
TEST(ScriptedServer, FaultsBeforeTheHandshakeEndsAreHandshakeFailures) {
  struct Row {
    const char* name;
    std::function<Bytes(Server&, Engine&)> stream;
    const char* message;
    bool handshake;
  };
  // The first two rows fail before the handshake ends, so they carry kHandshake. The third fails
  // after Finished, so its error must not. Fatal level 2 is what the alert record's body begins
  // with.
  std::vector<Row> rows = {
      {"AlertInsteadOfServerHello",
       [](Server&, Engine&) { return Bytes{content::kAlert, 3, 3, 0, 2, 2, 40}; },
       "tls: handshake failure: tls: remote error: alert 40", true},
      {"MalformedServerHello", [](Server&, Engine&) { return PlainRecord(Msg(2, Bytes{3, 3, 1})); },
       "tls: bad server hello", true},
      {"KeyUpdateWithTicket",
       [](Server& s, Engine& c) {
         Bytes in = PlainRecord(s.Hello(c));
         PutBytes(in, s.Seal(s.Extensions()));
         PutBytes(in, s.Seal(s.Finished()));
         s.ToApplicationKeys();
         PutBytes(in, s.Seal(Join({s.KeyUpdate(), Ticket(50)})));
         return in;
       },
       "tls: handshake message crosses a change of keys", false},
  };
  for (auto& row : rows) {
    Server s;
    auto c = s.Client();
    ASSERT_TRUE(c->Start().ok());
    Error err = FeedIn(*c, row.stream(s, *c), 1 << 20);
    ASSERT_FALSE(err.ok()) << row.name;
    EXPECT_EQ(err.message(), row.message) << row.name;
    EXPECT_EQ(err.is(tlserrs::kHandshake), row.handshake) << row.name;
  }
}

TEST(ScriptedServer, TicketsThatCannotFitTheHello) {
  struct Row {
    size_t ticket;
    bool fits;
  };
  // Each ticket is sent after the handshake. The cache then holds the new ticket when it fits and
  // the planted 10-byte one otherwise.
  for (Row row : {Row{1000, true}, Row{60000, true}, Row{65000, false}, Row{65535, false}}) {
    Server s;
    auto c = s.Client();
    ASSERT_TRUE(c->Start().ok());
    Bytes in = PlainRecord(s.Hello(*c));
    PutBytes(in, s.Seal(s.Extensions()));
    PutBytes(in, s.Seal(s.Finished()));
    s.ToApplicationKeys();
    PutBytes(in, s.Seal(Ticket(row.ticket)));
    Error err = FeedIn(*c, in, in.size());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(s.Cached()->ticket.size(), row.fits ? row.ticket : 10u) << row.ticket;
  }
  // One planted by someone else (a larger hello) is dropped, and the hello
  // goes out without it.
  for (Row row : {Row{60000, true}, Row{65000, false}, Row{65535, false}}) {
    Server s;
    auto c = s.Client(row.ticket);
    Error err = c->Start();
    ASSERT_TRUE(err.ok()) << row.ticket << ": " << err.message();
    auto hello = ParseClientHello(c->helloBytes());
    ASSERT_TRUE(hello.ok()) << hello.error().message();
    EXPECT_EQ(hello->ext(ext::kPreSharedKey) != nullptr, row.fits) << row.ticket;
    EXPECT_EQ(s.Cached().has_value(), row.fits) << row.ticket;
  }
}

// Every draw from the random source can fail; the hello then never goes out.
TEST(RandomSource, EachFailureStopsTheHello) {
  int failures = 0;
  bool succeeded = false;
  // The source fails on draw number failAt, counted from 0. If Start made no more than failAt
  // draws, the failure never fired. Example: with 5 draws, failAt 0 to 4 each fail, and at failAt
  // 5 calls is 5, so the loop ends as a success.
  for (int failAt = 0; failAt < 16 && !succeeded; failAt++) {
    int calls = 0;
    Config cfg;
    cfg.serverName = "example.com";
    cfg.random = [&](std::span<uint8_t> out) { return calls++ != failAt && SystemRandom(out); };
    auto spec = ShapeFor("chrome", false);
    ASSERT_TRUE(spec.ok());
    Engine e(cfg, std::move(*spec));
    Error err = e.Start();
    if (calls <= failAt) {
      EXPECT_TRUE(err.ok()) << err.message();
      succeeded = true;
      continue;
    }
    failures++;
    EXPECT_TRUE(err.is(tlserrs::kRandom)) << failAt << ": " << err.message();
    EXPECT_TRUE(e.output().empty()) << failAt;
  }
  EXPECT_TRUE(succeeded);
  // Client random, session id, the hybrid's X25519 key and ML-KEM seeds, the X25519 key.
  EXPECT_EQ(failures, 5);
}

TEST(RandomSource, FailureAfterRetryRequestEndsTheHandshake) {
  int calls = 0;
  Config cfg;
  cfg.serverName = "example.com";
  // Only the first two draws succeed. Start is asserted to pass with them, so any draw made while
  // answering the reply fails.
  cfg.random = [&](std::span<uint8_t> out) { return ++calls <= 2 && SystemRandom(out); };
  auto spec = ShapeFor("chrome", false);
  ASSERT_TRUE(spec.ok());
  spec->find(ExtKind::kKeyShare)->list16 = {group::kP256};  // the retry asks for X25519
  Engine e(cfg, std::move(*spec));
  ASSERT_TRUE(e.Start().ok());
  auto ch = ParseClientHello(e.helloBytes());
  ASSERT_TRUE(ch.ok());
  static const uint8_t kRetry[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                     0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                     0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  // The reply echoes the session id and picks suite 0x1301. Its key_share carries only a 2-byte
  // group and no key.
  Bytes b;
  PutU16(b, kVersionTLS12);
  PutBytes(b, kRetry);
  PutU8(b, uint8_t(ch->sessionID.size()));
  PutBytes(b, ch->sessionID);
  PutU16(b, 0x1301);
  PutU8(b, 0);
  {
    LenPrefix exts(b, 2);
    PutU16(b, ext::kSupportedVersions);
    PutU16(b, 2);
    PutU16(b, kVersionTLS13);
    PutU16(b, ext::kKeyShare);
    PutU16(b, 2);
    PutU16(b, group::kX25519);
  }
  // Marks the output length before Feed, so the check below sees only what the failed Feed added.
  size_t sent = e.output().size();
  Error err = e.Feed(PlainRecord(Msg(2, b)));
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(err.is(tlserrs::kRandom)) << err.message();
  // Nothing but the alert followed the first hello.
  Bytes after(e.output().begin() + long(sent), e.output().end());
  // A plaintext alert record of level 2 carrying internal_error: no new hello went out.
  EXPECT_EQ(after, (Bytes{content::kAlert, 3, 3, 0, 2, 2, kInternalError}));
}

// Hands out memory like std::allocator and looks at every block it takes back.
template <class T>
struct Recording {
  using value_type = T;
  // Counters shared by every Recording of one T, which is why the test resets them between runs.
  static inline int returned = 0, dirty = 0;
  Recording() = default;
  template <class U>
  Recording(const Recording<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    returned++;
    const auto* b = reinterpret_cast<const uint8_t*>(p);
    if (std::any_of(b, b + n * sizeof(T), [](uint8_t x) { return x != 0; })) dirty++;
    std::allocator<T>().deallocate(p, n);
  }
  // All instances draw from std::allocator, so any one can free what another handed out.
  bool operator==(const Recording&) const { return true; }
};

// Grows, is replaced, is forgotten, is destroyed: four blocks go back.
template <class Vec>
void Churn() {
  // Blocks freed: the 32-byte one when insert outgrows it, the grown one when the move-assignment
  // replaces it, the 16-byte one when the temporary from swap dies, and the 8-byte one at the end
  // of scope.
  Vec s(32, 0xab);
  s.insert(s.end(), 100, 0xcd);
  s = Vec(16, 0xef);
  Vec().swap(s);
  s.assign(8, 0x42);
}

TEST(Secrets, BlocksAreWipedWhenLetGo) {
  using Plain = std::vector<uint8_t, Recording<uint8_t>>;
  Churn<Plain>();
  EXPECT_EQ(Recording<uint8_t>::returned, 4);
  EXPECT_EQ(Recording<uint8_t>::dirty, 4) << "the recorder sees what a plain vector leaves behind";

  Recording<uint8_t>::returned = Recording<uint8_t>::dirty = 0;
  // Same churn through WipingAllocator: four returns with no dirty blocks means each block reached
  // Recording already zeroed.
  Churn<std::vector<uint8_t, WipingAllocator<uint8_t, Recording<uint8_t>>>>();
  EXPECT_EQ(Recording<uint8_t>::returned, 4);
  EXPECT_EQ(Recording<uint8_t>::dirty, 0);
}

}  // namespace
}  // namespace sb::wire::tls
