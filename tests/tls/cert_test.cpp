// The host-name check fails closed: names the verifier cannot check exactly
// are refused, with real chains from a real server on loopback.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "peers.h"
#include "wire/tls/cert.h"
#include "wire/tls/tls_conn.h"

namespace sb::wire::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::OpenSSLServer;
using testing::TestPKI;

std::shared_ptr<TrustStore> TestRoots() {
  static auto r = *TrustStore::FromPEMFile(TestPKI::Get().path("ca.pem"));
  return r;
}

// One handshake with our client; `cfg` decides what is checked.
Error Handshake(Runtime& rt, int port, Config cfg) {
  tcp::socket s(rt.strand());
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  auto c = uClient(WrapSocket(std::move(s)), std::move(cfg), "chrome");
  if (!c) return c.error();
  auto conn = std::move(*c);
  Error err;
  RunSync(rt.strand(), [&]() -> Task<void> { err = co_await conn->handshake(Context::Background()); }());
  conn->close();
  return err;
}

// The server's chain (valid for "localhost" and 127.0.0.1 under the test CA)
// is checked for `name` by the verifier; the hello itself names localhost.
Error VerifyServerChainFor(Runtime& rt, int port, const std::string& name) {
  Config cfg;
  cfg.serverName = "localhost";
  cfg.verifyPeer = [name](const std::vector<Bytes>& chain) { return VerifyChain(chain, name, *TestRoots()); };
  return Handshake(rt, port, std::move(cfg));
}

using namespace std::string_literals;

TEST(HostCheck, NamesThatCannotBeCheckedExactlyAreRefused) {
  Runtime rt(1);
  OpenSSLServer srv({});
  // Each bad name starts with a name the chain is valid for.
  struct Row {
    const char* what;
    std::string name;
  };
  const Row bad[] = {
      {"embedded NUL", "localhost\0.evil.example"s},
      {"trailing NUL", "localhost\0"s},
      {"NUL after an address", "127.0.0.1\0.evil.example"s},
      {"CR LF", "localhost\r\n"s},
      {"CR LF and more", "localhost\r\nHost: evil.example"s},
      {"DEL", "localhost\x7f"s},
      {"tab", "local\thost"s},
      {"empty", ""s},
  };
  for (const Row& r : bad) {
    Error e = VerifyServerChainFor(rt, srv.port(), r.name);
    EXPECT_TRUE(e) << r.what << ": accepted";
  }
  // The same chain passes for the names it is valid for.
  for (const char* good : {"localhost", "127.0.0.1"}) {
    Error e = VerifyServerChainFor(rt, srv.port(), good);
    EXPECT_TRUE(e.ok()) << good << ": " << e.message();
  }
}

TEST(HostCheck, BadServerNameIsRefusedInAFullHandshake) {
  // The whole client path: the name in the settings is both sent and checked.
  Runtime rt(1);
  OpenSSLServer srv({});
  for (std::string name : {"localhost\r\n"s, "localhost\x7f"s, "localhost\0.evil.example"s}) {
    Config cfg;
    cfg.serverName = name;
    cfg.roots = TestRoots();
    Error e = Handshake(rt, srv.port(), std::move(cfg));
    EXPECT_TRUE(e) << "accepted a handshake for a name with control characters";
  }
  Config ok;
  ok.serverName = "localhost";
  ok.roots = TestRoots();
  Error e = Handshake(rt, srv.port(), std::move(ok));
  EXPECT_TRUE(e.ok()) << e.message();
}

TEST(HostCheck, StoreWithoutRootsRefuses) {
  // A store that failed to load is no store: nothing verifies against it.
  auto chain = [] {
    Runtime rt(1);
    OpenSSLServer srv({});
    std::vector<Bytes> got;
    Config cfg;
    cfg.serverName = "localhost";
    cfg.verifyPeer = [&got](const std::vector<Bytes>& c) {
      got = c;
      return Error();
    };
    EXPECT_TRUE(Handshake(rt, srv.port(), std::move(cfg)).ok());
    return got;
  }();
  ASSERT_FALSE(chain.empty());
  TrustStore empty;
  EXPECT_TRUE(VerifyChain(chain, "localhost", empty));
  EXPECT_TRUE(VerifyChain(chain, "localhost", *TestRoots()).ok());
}

// A CA of its own and a leaf for localhost under it, made in `dir`.
void MakeCA(const std::string& dir, const std::string& name) {
  auto run = [](const std::string& cmd) {
    ASSERT_EQ(std::system(("cd " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  };
  run(dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
      "-ca.key -out " + name + "-ca.pem -days 2 -subj /CN=" + name + "-CA");
  run(dir + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " +
      name + ".csr -subj /CN=localhost");
  run(dir + " && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > " + name +
      ".ext && openssl x509 -req -in " + name + ".csr -CA " + name + "-ca.pem -CAkey " + name +
      "-ca.key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name + ".pem");
}

std::vector<Bytes> ChainOf(const std::string& pemPath) {
  std::vector<Bytes> chain;
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) return chain;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return chain;
  int n = i2d_X509(x, nullptr);
  Bytes der(size_t(n > 0 ? n : 0));
  uint8_t* p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  chain.push_back(std::move(der));
  return chain;
}

// Sets an environment variable for the scope, then puts back what was there.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// A test CA added to the system's roots: the system's roots still count (here
// a CA the process is told is the system's), the test CA's sites are accepted
// too, and a certificate from a CA in neither is refused. A store of the file
// alone accepts only the test CA.
TEST(TrustStore, SystemPlusAddsATestCAToTheSystemRoots) {
  char tmpl[] = "/tmp/sb-trust-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  MakeCA(dir, "sys");
  MakeCA(dir, "other");
  std::filesystem::create_directories(dir + "/nodir");
  std::shared_ptr<TrustStore> plus;
  {
    ScopedEnv file("SSL_CERT_FILE", dir + "/sys-ca.pem");
    ScopedEnv certDir("SSL_CERT_DIR", dir + "/nodir");
    auto r = TrustStore::SystemPlus(TestPKI::Get().path("ca.pem"));
    ASSERT_TRUE(r) << r.error().message();
    plus = *r;
    auto missing = TrustStore::SystemPlus(dir + "/absent.pem");
    EXPECT_FALSE(missing.ok());
    if (!missing) {
      EXPECT_EQ(missing.error().message(), "tls: cannot load trust roots from \"" + dir + "/absent.pem\"");
    }
  }
  auto alone = TestRoots();
  struct Case {
    const char* name;
    std::string leaf;
    bool plusAccepts, aloneAccepts;
  } cases[] = {
      {"test CA", TestPKI::Get().path("ec.pem"), true, true},
      {"system CA", dir + "/sys.pem", true, false},
      {"unknown CA", dir + "/other.pem", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = ChainOf(c.leaf);
    ASSERT_FALSE(chain.empty());
    Error withPlus = VerifyChain(chain, "localhost", *plus);
    EXPECT_EQ(withPlus.ok(), c.plusAccepts) << withPlus.message();
    EXPECT_EQ(VerifyChain(chain, "localhost", *alone).ok(), c.aloneAccepts);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace sb::wire::tls
