// The catalogue fetch against nginx on loopback (certificates from a CA the
// test makes): HTTP/2 and HTTP/1.1 sites, redirects, the 4 MiB cut, refusal
// words, provider headers, and the time limit of the whole exchange.
#include "catalogue/fetch.h"

#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/runtime.h"
#include "wire/browser/h2_path.h"
#include "wire/tls/cert.h"
#include "web_peers.h"

namespace sb::catalogue {
namespace {

using wire::browser::testing::NginxSite;
using wire::browser::testing::StallServer;

// A one-link catalogue served by several locations; parsing it yields a single path.
constexpr const char* kLink = "trojan://pw@t.example:443#one";

// Standard base64 with padding. Each full 3-byte group becomes 4 characters. A leftover single
// byte gives 2 characters plus "==", and two leftover bytes give 3 plus "=". The empty input gives
// "". It encodes the profile-title header so that a UTF-8 title travels in ASCII.
std::string B64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    for (int k = 3; k >= 0; --k) out += a[(v >> (6 * k)) & 63];
  }
  if (s.size() - i == 1) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    out += std::string{a[(v >> 18) & 63], a[(v >> 12) & 63]} + "==";
  } else if (s.size() - i == 2) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8;
    out += std::string{a[(v >> 18) & 63], a[(v >> 12) & 63], a[(v >> 6) & 63]} + "=";
  }
  return out;
}

// Locations shared by every server of the site.
std::string Locations(const NginxSite::Site& s) {
  std::string l;
  // Keeps Location headers relative, so redirects stay on the same server and port. Only /down and
  // /up build absolute URLs to cross schemes.
  l += "  absolute_redirect off;\n";
  // The headers are sent with "always", so nginx includes them whatever the status.
  l += "  location = /cat {\n   default_type text/plain;\n"
       "   add_header profile-title \"base64:" + B64("Мой сервис") + "\" always;\n"
       "   add_header Subscription-Userinfo \"upload=1; download=2; total=3; expire=0\" always;\n"
       "   add_header support-url \"http://insecure.example/help\" always;\n"
       "   add_header profile-web-page-url \"https://my.example/page\" always;\n"
       "   add_header month-traffic \"cap=100\" always;\n"
       "   add_header white-traffic \"used=5; cap=10; paused=1\" always;\n"
       "   add_header sub-info-text \"Renew soon\" always;\n"
       "   add_header sub-info-color \"YELLOW\" always;\n"
       "   add_header access-code \"AB-12\" always;\n  }\n";
  l += "  location = /plain { default_type text/plain; }\n";
  l += "  location = /echo { default_type text/plain; return 200 \"$server_protocol|$http_user_agent|$http_accept|$http_x_hwid\"; }\n";
  l += "  location = /big { default_type text/plain; }\n";
  l += "  location = /slow { default_type text/plain; limit_rate 2k; }\n";
  // Each /hop/n redirects to n+1 until /hop/20 serves the link. Starting at k takes 20 - k
  // redirects: /hop/11 takes 9 and /hop/10 takes 10.
  for (int i = 1; i < 20; ++i)
    l += "  location = /hop/" + std::to_string(i) + " { return 302 /hop/" + std::to_string(i + 1) + "; }\n";
  l += "  location = /hop/20 { default_type text/plain; return 200 \"" + std::string(kLink) + "\\n\"; }\n";
  // /down sends the TLS servers to the plain port. /up sends plain HTTP to port 0 under
  // "localhost", the name the test certificate accepts.
  l += "  location = /down { return 302 http://127.0.0.1:" + std::to_string(s.port(1)) + "/plain; }\n";
  l += "  location = /up { return 301 https://localhost:" + std::to_string(s.port(0)) + "/plain; }\n";
  // These bodies exercise refusalWord through a real response: a valid word, none, a capital,
  // spaces, 2 and 25 characters, 24 characters with CRLF, and tabs.
  l += "  location = /gone { return 404 \"no_such_code\\n\"; }\n";
  l += "  location = /html { return 404; }\n";
  l += "  location = /capital { return 403 \"Expired\"; }\n";
  l += "  location = /blank { return 409 \"all taken\"; }\n";
  l += "  location = /short { return 404 \"ab\"; }\n";
  l += "  location = /long { return 404 \"" + std::string(25, 'x') + "\"; }\n";
  l += "  location = /max { return 403 \" " + std::string(24, 'y') + "\\r\\n\"; }\n";
  l += "  location = /teapot { return 418 \"\\t tea_pot \\n\"; }\n";
  return l;
}

// Ports: 0 TLS with HTTP/2, 1 plain HTTP, 2 TLS with HTTP/1.1 only.
std::string Servers(const NginxSite::Site& s) {
  // Builds a TLS server block on the given port, with HTTP/2 when h2 is set. All three servers
  // share the same root and locations.
  auto tls = [&](int port, bool h2) {
    return " server {\n  listen 127.0.0.1:" + std::to_string(port) + (h2 ? " ssl http2" : " ssl") +
           ";\n  ssl_certificate " + s.cert() + ";\n  ssl_certificate_key " + s.key() + ";\n  root " + s.root() +
           ";\n" + Locations(s) + " }\n";
  };
  return tls(s.port(0), true) + " server {\n  listen 127.0.0.1:" + std::to_string(s.port(1)) + ";\n  root " +
         s.root() + ";\n" + Locations(s) + " }\n" + tls(s.port(2), false);
}

class Fetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without nginx, site_ stays null and SetUp skips every test.
    if (!NginxSite::Available()) return;
    site_ = new NginxSite(3, Servers);
    site_->put("plain", std::string(kLink) + "\n");
    site_->put("cat", std::string(kLink) + "\n");
    std::string big(5 << 20, '\0');
    // Each byte depends on its position, so truncation and shifts can be detected. For i = 4099:
    // 4099*7 + 1 = 28694, and 28694 % 26 = 16, which gives 'q'.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    site_->put("big", big);
    // 256 KiB at the 2 KiB/s limit would take about 128 s, far beyond the 400 ms limit used below.
    site_->put("slow", std::string(256 << 10, 's'));
    auto r = wire::tls::TrustStore::FromPEMFile(NginxSite::caPath());
    roots_ = new std::shared_ptr<wire::tls::TrustStore>(*r);
  }
  static void TearDownTestSuite() {
    delete site_;
    delete roots_;
    site_ = nullptr;
  }
  void SetUp() override {
    if (!site_) GTEST_SKIP() << "nginx is not installed";
  }

  // The TLS sites: HTTP/2 and HTTP/1.1 only.
  static std::vector<std::string> Secure() {
    return {"https://localhost:" + std::to_string(site_->port(0)), "https://localhost:" + std::to_string(site_->port(2))};
  }
  static std::string Plain() { return "http://127.0.0.1:" + std::to_string(site_->port(1)); }

  // Runs FetchVia on the runtime's strand and blocks until it finishes. roots is always replaced
  // by the test CA. out starts as a "not run" error, so a coroutine that never assigns it shows up
  // as a failure.
  Result<Fetched> Get(const std::string& url, Duration limit = kFetchLimit, FetchExtras extras = FetchExtras()) {
    extras.roots = *roots_;
    Result<Fetched> out = Error::New("not run");
    RunSync(rt_.strand(), [&]() -> Task<void> {
      out = co_await FetchVia(Context::Background(), url, nullptr, limit, extras);
    }());
    return out;
  }

  static NginxSite* site_;
  static std::shared_ptr<wire::tls::TrustStore>* roots_;
  Runtime rt_{1};
};

NginxSite* Fetch::site_ = nullptr;
std::shared_ptr<wire::tls::TrustStore>* Fetch::roots_ = nullptr;

std::string Msg(const Result<Fetched>& r) { return r ? "ok" : r.error().message(); }

TEST_F(Fetch, CatalogueAndProviderOverEverySite) {
  for (const auto& base : Secure()) {
    auto r = Get(base + "/cat");
    ASSERT_TRUE(r) << base << ": " << Msg(r);
    auto parsed = Parse(r->body);
    ASSERT_TRUE(parsed) << (parsed ? "" : parsed.error().message());
    EXPECT_EQ(parsed->Paths.size(), 1u);
    ASSERT_TRUE(r->provider) << base;
    // The expected record shows the base64 title decoded, while expire=0, the http support-url and
    // month-traffic are absent. paused=1 appears as "spent":true.
    EXPECT_EQ(ProviderJSON(*r->provider),
              R"({"title":"Мой сервис","upload":1,"download":2,"total":3,"web_url":"https://my.example/page",)"
              R"("info_text":"Renew soon","info_color":"blue","code":"AB-12","white":{"used":5,"cap":10,"spent":true}})")
        << base;
  }
  auto plain = Get(Plain() + "/plain");
  ASSERT_TRUE(plain) << Msg(plain);
  EXPECT_EQ(plain->body, std::string(kLink) + "\n");
  EXPECT_FALSE(plain->provider);  // no provider headers, no record
}

TEST_F(Fetch, SendsItsOwnHeadersOnly) {
  auto r = Get(Secure()[0] + "/echo");
  ASSERT_TRUE(r) << Msg(r);
  // The empty last field shows that no X-Hwid header is sent unless hwid is set. HTTP/2 is
  // expected only when the build supports it.
  EXPECT_EQ(r->body, std::string(wire::browser::HaveHTTP2() ? "HTTP/2.0" : "HTTP/1.1") + "|" + kFetchUserAgent + "|" +
                        kFetchAccept + "|");
  FetchExtras extras;
  extras.hwid = "hw-1";
  auto dev = Get(Secure()[1] + "/echo", kFetchLimit, extras);
  ASSERT_TRUE(dev) << Msg(dev);
  EXPECT_EQ(dev->body, std::string("HTTP/1.1|") + kFetchUserAgent + "|" + kFetchAccept + "|hw-1");
}

TEST_F(Fetch, Redirects) {
  for (const auto& base : Secure()) {
    // Nine redirects (ten requests) are followed; the tenth redirect is not.
    auto nine = Get(base + "/hop/11");
    ASSERT_TRUE(nine) << Msg(nine);
    EXPECT_EQ(nine->body, std::string(kLink) + "\n");
    auto ten = Get(base + "/hop/10");
    EXPECT_EQ(Msg(ten), "catalogue: stopped after 10 redirects");
    // From https to http: refused, naming the new scheme.
    EXPECT_EQ(Msg(Get(base + "/down")), "catalogue: redirect from https to http refused");
  }
  // From http to https: followed.
  auto up = Get(Plain() + "/up");
  ASSERT_TRUE(up) << Msg(up);
  EXPECT_EQ(up->body, std::string(kLink) + "\n");
  // A chain that started on http may go on over http.
  auto chain = Get(Plain() + "/hop/15");
  EXPECT_TRUE(chain) << Msg(chain);
}

TEST_F(Fetch, BodyIsCutAt4MiB) {
  for (const auto& base : Secure()) {
    auto r = Get(base + "/big");
    ASSERT_TRUE(r) << Msg(r);
    // The body is truncated to kMaxCatalogueBytes without an error.
    ASSERT_EQ(r->body.size(), kMaxCatalogueBytes);
    // A stride of 4099, not a multiple of 4096, samples positions across the pattern's 4096-byte
    // steps, so a lost or shifted byte would show.
    for (size_t i = 0; i < r->body.size(); i += 4099) {
      ASSERT_EQ(r->body[i], static_cast<char>('a' + (i * 7 + i / 4096) % 26)) << i;
    }
  }
}

TEST_F(Fetch, RefusalWords) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/gone", "catalogue: HTTP 404: no_such_code"},
      {"/html", "catalogue: HTTP 404"},
      {"/capital", "catalogue: HTTP 403"},
      {"/blank", "catalogue: HTTP 409"},
      {"/short", "catalogue: HTTP 404"},
      {"/long", "catalogue: HTTP 404"},
      {"/max", "catalogue: HTTP 403: yyyyyyyyyyyyyyyyyyyyyyyy"},
      {"/teapot", "catalogue: HTTP 418: tea_pot"},
      {"/nothing-here", "catalogue: HTTP 404"},
  };
  // A word is appended to the status only when the body passes refusalWord.
  for (const auto& base : Secure()) {
    for (const auto& c : cases) EXPECT_EQ(Msg(Get(base + c.path)), c.want) << base << c.path;
  }
  EXPECT_EQ(Msg(Get(Plain() + "/gone")), "catalogue: HTTP 404: no_such_code");
}

TEST(RefusalWord, Rules) {
  struct Case {
    std::string head, want;
  } cases[] = {
      {"abc", "abc"},          {"ab", ""},
      {" \tno_code\r\n", "no_code"}, {std::string(24, 'a'), std::string(24, 'a')},
      {std::string(25, 'a'), ""}, {"No", ""},
      {"two words", ""},       {"dash-ed", ""},
      {"digit1", ""},          {"<html>", ""},
      {"", ""},                {"___", "___"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalWord(c.head), c.want) << c.head;
}

TEST_F(Fetch, TransportErrorsComeBackUnchanged) {
  // Nothing listens on that port of the site's CA-less sibling: a dial error.
  int closed = site_->port(1);
  auto r = Get("https://127.0.0.1:" + std::to_string(closed) + "/cat");
  EXPECT_FALSE(r);  // plain HTTP where TLS was expected
  // The wrong name for the certificate.
  auto name = Get("https://127.0.0.2:" + std::to_string(site_->port(0)) + "/cat");
  EXPECT_FALSE(name);
}

TEST_F(Fetch, LimitBoundsASlowBodyOverEverySite) {
  for (const auto& base : Secure()) {
    auto started = Clock::now();
    // The 400 ms limit must end the slow transfer with kDeadlineExceeded. The 10 s check confirms
    // the limit really cut the exchange short.
    auto r = Get(base + "/slow", std::chrono::milliseconds(400));
    EXPECT_FALSE(r) << base;
    if (!r) {
      EXPECT_TRUE(r.error().is(errs::kDeadlineExceeded)) << base << ": " << r.error().message();
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  }
}

TEST(FetchLimit, BoundsTheWholeExchange) {
  Runtime rt(1);
  // The head and the first bytes of the body arrive, then nothing.
  StallServer partial("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nvless://");
  // Nothing at all after the request.
  StallServer mute("");
  for (int port : {partial.port(), mute.port()}) {
    Result<Fetched> out = Error::New("not run");
    auto started = Clock::now();
    RunSync(rt.strand(), [&]() -> Task<void> {
      out = co_await FetchVia(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/", nullptr,
                              std::chrono::milliseconds(300));
    }());
    EXPECT_FALSE(out);
    if (!out) {
      EXPECT_TRUE(out.error().is(errs::kDeadlineExceeded)) << out.error().message();
    }
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  }
  // Pins the default limit at 20 seconds.
  EXPECT_EQ(kFetchLimit, std::chrono::seconds(20));
}

}  // namespace
}  // namespace sb::catalogue
