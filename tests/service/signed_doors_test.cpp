// The signed door list: its check against a P-256 key made here, and the
// whole lookup through DNS-over-HTTPS JSON resolvers served by nginx over
// TLS on loopback.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/runtime.h"
#include "service/doors.h"
#include "service/source.h"
#include "web_peers.h"
#include "wire/links/codec.h"

namespace sb::service {
namespace {

using wire::browser::testing::NginxSite;
using wire::codec::B64Alphabet;
using wire::codec::B64Encode;

// kNow is the fixed "now" handed to verifyDoors, so the age and clock-skew cases are exact. kDay
// is the number of seconds in a day and is used to build offsets such as kNow - 91 * kDay.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

// A P-256 key pair made for the test.
class Signer {
 public:
  // EVP_EC_gen makes a new key pair for every Signer, so `good` and `other` never share a key. The
  // "signed with another key" cases depend on that. The Signer owns the pointer and frees it in
  // the destructor.
  Signer() : key_(EVP_EC_gen("P-256")) {}
  ~Signer() { EVP_PKEY_free(key_); }
  // Copying is deleted because a copy would hold the same EVP_PKEY and free it a second time.
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The public key as the provider file carries it.
  std::string publicB64() const {
    // When i2d_PUBKEY is given a null output pointer, it allocates the DER buffer itself and
    // returns its length. The result is the SubjectPublicKeyInfo form, which the caller must
    // release with OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_, &der);
    std::string out(reinterpret_cast<char*>(der), size_t(n));
    OPENSSL_free(der);
    // The key is written in standard, padded base64, the form DoorKey is tested to accept.
    return B64Encode(out, B64Alphabet::kStd, true);
  }
  std::string sign(const std::string& payload) const {
    // The first EVP_DigestSign call, with a null buffer, only reports the largest possible
    // signature size. The second call writes the SHA-256 ECDSA signature and may report fewer
    // bytes, which is why the string is resized to n afterwards.
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    EVP_MD_CTX_free(md);
    sig.resize(n);
    return sig;
  }
  // "payload.signature", both unpadded URL-safe base64.
  std::string list(const std::string& payload) const {
    // The payload and the signature are encoded separately and joined with a dot. The verifier has
    // to split on the dot before decoding either part.
    return B64Encode(payload, B64Alphabet::kURL, false) + "." + B64Encode(sign(payload), B64Alphabet::kURL, false);
  }
  std::string list(const std::string& origins, int64_t at) const {
    return list("v1|" + origins + "|" + std::to_string(at));
  }

 private:
  EVP_PKEY* key_;
};

using List = std::vector<std::string>;

// Each case is checked against the good key at kNow. `want` is the exact list of accepted origins
// in order, and an empty list means the whole text was rejected.
TEST(VerifyDoors, Lists) {
  Signer good, other;
  // DoorKey returns an owning pointer, and only the raw key from key.get() is passed to
  // verifyDoors.
  PublicKey key = DoorKey(good.publicB64());
  ASSERT_NE(key, nullptr);
  const std::string ab = "https://a.example,https://b.example:8443";
  const std::string abPayload = "v1|" + ab + "|" + std::to_string(kNow);
  struct Case {
    const char* name;
    std::string text;
    List want;
  };
  // 89 days old passes and 91 does not; 23 hours ahead passes and 2 days ahead does not. Origins
  // are trimmed, a lone trailing slash is removed, and the host is lowercased. An entry with a
  // path is dropped, and repeats collapse to the first. Any fault in the envelope, the signature
  // or the fields gives an empty list, never a partial one. The entry with a 190-character label
  // is also refused.
  const std::vector<Case> cases = {
      {"good list", good.list(ab, kNow), {"https://a.example", "https://b.example:8443"}},
      {"signed with another key", other.list(ab, kNow), {}},
      {"89 days old", good.list(ab, kNow - 89 * kDay), {"https://a.example", "https://b.example:8443"}},
      {"91 days old", good.list(ab, kNow - 91 * kDay), {}},
      {"23 hours ahead", good.list(ab, kNow + 23 * 3600), {"https://a.example", "https://b.example:8443"}},
      {"2 days ahead", good.list(ab, kNow + 2 * kDay), {}},
      {"a door with a path is dropped", good.list("https://a.example/api, https://c.example/ ", kNow),
       {"https://c.example"}},
      {"a host given twice enters once", good.list("https://a.example,https://a.example/,https://A.Example", kNow),
       {"https://a.example"}},
      {"not bare https origins are dropped",
       good.list("http://h.example,https://u@i.example,https://q.example?x=1,https://,ftp://f.example,,"
                 "https://" + std::string(190, 'l') + ".example,https://ok.example",
                 kNow),
       {"https://ok.example"}},
      {"padding on both parts is ignored",
       B64Encode(abPayload, B64Alphabet::kURL, true) + "." + B64Encode(good.sign(abPayload), B64Alphabet::kURL, true),
       {"https://a.example", "https://b.example:8443"}},
      {"payload not base64", "!!!." + B64Encode(good.sign(abPayload), B64Alphabet::kURL, false), {}},
      {"signature not base64", B64Encode(abPayload, B64Alphabet::kURL, false) + ".@@", {}},
      {"standard alphabet signature", B64Encode(abPayload, B64Alphabet::kURL, false) + "." +
                                          B64Encode(std::string(70, '\xfb'), B64Alphabet::kStd, false), {}},
      {"no signature part", B64Encode(abPayload, B64Alphabet::kURL, false), {}},
      {"signature of another payload",
       B64Encode(abPayload, B64Alphabet::kURL, false) + "." +
           B64Encode(good.sign(abPayload + "x"), B64Alphabet::kURL, false), {}},
      {"two fields", good.list("v1|" + ab), {}},
      {"four fields", good.list("v1|" + ab + "|" + std::to_string(kNow) + "|x"), {}},
      {"other version", good.list("v2|" + ab + "|" + std::to_string(kNow)), {}},
      {"time not a number", good.list("v1|" + ab + "|soon"), {}},
      {"time with a fraction", good.list("v1|" + ab + "|" + std::to_string(kNow) + ".5"), {}},
      {"empty", "", {}},
  };
  // The case name is streamed after the check, so a failure reports which row broke.
  for (const auto& c : cases) EXPECT_EQ(verifyDoors(c.text, key.get(), kNow), c.want) << c.name;
}

// DoorKey accepts only an ECDSA public key. Empty text, text that is not base64, base64 that is
// not DER, and a well-formed Ed25519 key all give nullptr.
TEST(VerifyDoors, KeyMustBeAnEcdsaPublicKey) {
  Signer good;
  EXPECT_NE(DoorKey(good.publicB64()), nullptr);
  EXPECT_EQ(DoorKey(""), nullptr);
  EXPECT_EQ(DoorKey("not base64!"), nullptr);
  EXPECT_EQ(DoorKey(B64Encode("not DER", B64Alphabet::kStd, true)), nullptr);
  // An Ed25519 key is generated and encoded exactly as a good key would be. Only the key type
  // differs, which isolates the type check. Both the DER buffer and the key are freed afterwards.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(ed, &der);
  EXPECT_EQ(DoorKey(B64Encode(std::string(reinterpret_cast<char*>(der), size_t(n)), B64Alphabet::kStd, true)), nullptr);
  OPENSSL_free(der);
  EVP_PKEY_free(ed);
}

// SignedDoors has to return an empty list before it asks any resolver when the key, the TXT name
// or the resolver list is missing or unusable.
TEST(SignedDoors, NothingWithoutNameKeyOrResolvers) {
  Signer good;
  Runtime rt(1);
  auto run = [&](const ProviderSettings& ps) {
    // The result starts as "unset", so a coroutine that never assigned `out` cannot pass for an
    // empty answer.
    std::vector<std::string> out{"unset"};
    // RunSync runs the coroutine on the runtime's strand and returns only after it has finished,
    // so `out` is ready to read.
    RunSync(rt.strand(), [&]() -> Task<void> { out = co_await SignedDoors(Context::Background(), ps); }());
    return out;
  };
  ProviderSettings ps;
  ps.primaryHost = "primary.example";
  ps.resolvers = {"https://127.0.0.1:1/dns-query"};  // never asked: nothing listens there anyway
  ps.txtName = "_doors.test";
  EXPECT_EQ(run(ps), List{});  // no key
  ps.keyB64 = "bm90IGEga2V5";
  EXPECT_EQ(run(ps), List{});  // a key that is not one
  ps.keyB64 = good.publicB64();
  ps.txtName.clear();
  EXPECT_EQ(run(ps), List{});  // no name
  ps.txtName = "_doors.test";
  ps.resolvers.clear();
  EXPECT_EQ(run(ps), List{});  // no resolver
}

// The JSON DNS answer for a TXT record whose text is `list`, split into two
// quoted strings as resolvers show long records, beside an A record.
std::string Answer(const std::string& list) {
  // The record is split at size/2; an 11-character list, for example, becomes chunks of 5 and 6.
  // The verifier must join the quoted chunks back together, and it must skip the type-1 A record
  // that comes first.
  size_t half = list.size() / 2;
  return R"({"Status":0,"Answer":[{"name":"_doors.test.","type":1,"TTL":60,"data":"192.0.2.1"},)"
         R"({"name":"_doors.test.","type":16,"TTL":60,"data":"\")" +
         list.substr(0, half) + R"(\" \")" + list.substr(half) + R"(\""}]})";
}

// One resolver location: the JSON file for GETs that ask for the TXT record of
// _doors.test with the JSON DNS Accept header, other requests refused.
std::string Resolver(const NginxSite::Site& s, const std::string& path, const std::string& file) {
  // `location =` matches only this exact path. The empty `types` block together with default_type
  // serves the aliased file as application/dns-json, whatever its extension. The request fails
  // with 406 unless the Accept header is right, and with 400 unless the name and type are the
  // expected ones.
  return "  location = " + path + " {\n   types { }\n   default_type application/dns-json;\n"
         "   if ($http_accept != \"application/dns-json\") { return 406; }\n"
         "   if ($arg_name != \"_doors.test\") { return 400; }\n"
         "   if ($arg_type != \"TXT\") { return 400; }\n"
         "   alias " + s.root() + "/" + file + ";\n  }\n";
}

// The test is skipped on hosts without nginx. One TLS site serves four paths in this order: one
// that always fails with 503, one with a list signed by another key, the good list, and one more
// good list that must never be reached.
TEST(SignedDoors, ThroughResolversOverTls) {
  if (!NginxSite::Available()) GTEST_SKIP() << "nginx is not installed";
  Signer good, other;
  NginxSite site(1, [](const NginxSite::Site& s) {
    return " server {\n  listen 127.0.0.1:" + std::to_string(s.port(0)) + " ssl http2;\n  ssl_certificate " +
           s.cert() + ";\n  ssl_certificate_key " + s.key() + ";\n  root " + s.root() + ";\n" +
           "  location = /broken { return 503; }\n" + Resolver(s, "/other", "other.json") +
           Resolver(s, "/dns-query", "good.json") + Resolver(s, "/resolve", "late.json") + " }\n";
  });
  // The lists are stamped with the current wall-clock time rather than kNow, because SignedDoors
  // takes no time argument to compare them against.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  site.put("other.json", Answer(other.list("https://other.example", now)));
  // The good list includes an entry with a path and a repeat of door4, so the expected result also
  // shows per-origin filtering working end to end.
  site.put("good.json", Answer(good.list("https://door3.example, https://door4.example:8443/api, "
                                         "https://door4.example:8443",
                                         now)));
  site.put("late.json", Answer(good.list("https://late.example", now)));

  // The service reads all of it from its provider file, the test CA included.
  const std::string base = "https://127.0.0.1:" + std::to_string(site.port(0));
  // The provider file carries the TXT name and key in its doors string, the four resolvers in the
  // order they are tried, and extra_roots naming the test CA. The CA becomes ps->roots.
  const std::string file = site.root() + "/../provider.json";
  std::ofstream(file) << "{\"primary_host\": \"primary.example\",\n"
                      << " \"doors\": \"txt=_doors.test, key=" << good.publicB64() << "\",\n"
                      << " \"resolvers\": [\"" << base << "/broken\", \"" << base << "/other\", \"" << base
                      << "/dns-query\", \"" << base << "/resolve\"],\n"
                      << " \"extra_roots\": \"" << NginxSite::caPath() << "\"}\n";
  auto ps = LoadProviderSettings(file);
  ASSERT_TRUE(ps) << ps.error().message();

  Runtime rt(1);
  List got{"unset"};
  RunSync(rt.strand(), [&]() -> Task<void> { got = co_await SignedDoors(Context::Background(), *ps); }());
  // The failing resolver and the list signed with another key are passed
  // over; the first good list ends the search.
  EXPECT_EQ(got, (List{"https://door3.example", "https://door4.example:8443"}));

  // Without the test CA the resolvers' certificates are not trusted: nothing.
  ProviderSettings untrusted = *ps;
  // With roots cleared, no resolver's certificate can be trusted. Every lookup fails, and the
  // result is empty rather than an error.
  untrusted.roots = nullptr;
  got = {"unset"};
  RunSync(rt.strand(), [&]() -> Task<void> { got = co_await SignedDoors(Context::Background(), untrusted); }());
  EXPECT_EQ(got, List{});

  // Without a primary host the file is no provider's: no doors at all.
  ProviderSettings noProvider = *ps;
  // Clearing primaryHost alone is enough to stop the lookup, even though the key, name and
  // resolvers are all still set.
  noProvider.primaryHost.clear();
  got = {"unset"};
  RunSync(rt.strand(), [&]() -> Task<void> { got = co_await SignedDoors(Context::Background(), noProvider); }());
  EXPECT_EQ(got, List{});
}

}  // namespace
}  // namespace sb::service
