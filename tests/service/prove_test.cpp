// Proving for real: an HTTPS download from a local nginx (its certificate
// from a test CA), made through a real switchboard over a Shadowsocks path
// to a local ss-server, started by the session in proxy mode.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/socket_conn.h"
#include "process.h"
#include "service/prove.h"
#include "session_fixture.h"
#include "web_peers.h"
#include "wire/tls/cert.h"

namespace sb::service::testing {
namespace {

using wire::browser::testing::NginxSite;

constexpr int64_t kBlob = 262144;

class RealProof : public SessionFixture {
 protected:
  void SetUp() override {
    if (!NginxSite::Available()) GTEST_SKIP() << "nginx not installed";
    if (!sb::testing::HaveProgram("ss-server")) GTEST_SKIP() << "ss-server not installed";
    site = std::make_unique<NginxSite>(1, [](const NginxSite::Site& s) {
      return " server {\n  listen 127.0.0.1:" + std::to_string(s.port(0)) + " ssl;\n  ssl_certificate " + s.cert() +
             ";\n  ssl_certificate_key " + s.key() + ";\n  root " + s.root() +
             ";\n  location = /204 { return 204; }\n }\n";
    });
    site->put("blob", std::string(kBlob, 'z'));
    ssPort = sb::testing::FreePort();
    ss = std::make_unique<sb::testing::Child>(std::vector<std::string>{
        "ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "secret", "-m", "aes-256-gcm", "-t", "10"});
    ASSERT_TRUE(sb::testing::WaitForPort(ssPort));
    auto roots = wire::tls::TrustStore::FromPEMFile(NginxSite::caPath());
    ASSERT_TRUE(roots);
    settings.roots = *roots;
    // The no-content fallback stays on this machine too.
    settings.probeNoContent = Url("/204");
    hooks.Prove = nullptr;  // the session's own proving
  }
  void TearDown() override {
    if (s) s->Close(false);
    s.reset();
  }
  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(site->port(0)) + path;
  }

  std::unique_ptr<NginxSite> site;
  std::unique_ptr<sb::testing::Child> ss;
  int ssPort = 0;
  ProviderSettings settings;
};

TEST_F(RealProof, ProxyModeProvesThenServesTheUsersLogin) {
  const std::string src = "https://sub.example/sub/real";
  Answer(src, CatalogueDoc({{"a", ssPort}}, {Url("/blob")}));
  Start(settings);
  Ask(R"({"op":"import","input":")" + src + R"("})");
  ASSERT_EQ(Ask(R"({"op":"save","source":")" + src + R"("})"), R"({"ok":true})");
  ASSERT_EQ(Ask(R"({"op":"mode","input":"proxy","listen":"127.0.0.1:0","user":"me","pass":"pw"})"), R"({"ok":true})");
  Ask(R"({"op":"connect"})");
  ASSERT_TRUE(WaitFor([&] { return s->CurrentState().Name == "on"; }, std::chrono::seconds(60))) << StateText();
  State st = s->CurrentState();
  ASSERT_TRUE(st.Proof_);
  EXPECT_TRUE(st.Proof_->OK);
  EXPECT_EQ(st.Proof_->Bytes, kBlob);
  EXPECT_EQ(st.Proof_->Path, "a");
  EXPECT_GE(st.Proof_->FirstByteMs, 0);
  EXPECT_EQ(Ask(R"({"op":"progress"})"), R"({"text":"{\"bytes\":262144,\"total\":262144}"})");
  EXPECT_TRUE(log.has("on: a "));

  // The user's pair reaches the web server through the listener and the path.
  std::string got = SocksThrough(rt, s->proxyAddr(), "me", "pw", "localhost", site->port(0));
  EXPECT_EQ(got, "connected");

  // Single proofs over the same switchboard, with the user's pair.
  struct Case {
    std::string path;
    bool ok;
    int64_t bytes;
    std::string error;
  };
  const Case cases[] = {
      {"/204", true, 0, ""},
      {"/blob", true, kBlob, ""},
      {"/missing", false, -1, "HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Proof p;
    RunSync(rt.executor(), [](std::shared_ptr<Session> s, std::string url, Proof* out) -> Task<void> {
      *out = co_await s->prove(Context::Background(), s->currentSwitchboard(), "me", "pw", url);
    }(s, Url(c.path), &p));
    EXPECT_EQ(p.OK, c.ok);
    if (c.bytes >= 0) {
      EXPECT_EQ(p.Bytes, c.bytes);
    }
    EXPECT_EQ(p.Error, c.error);
    if (c.ok) {
      EXPECT_EQ(p.Path, "a");
    }
  }
}

}  // namespace
}  // namespace sb::service::testing
