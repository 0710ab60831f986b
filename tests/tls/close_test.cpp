// Half-closing a TLS connection that runs over the record tracker, as every
// dialed connection does: the server must get close_notify and then the end
// of the TCP stream, and our side must still read the server's own close.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "peers.h"
#include "wire/dial/record_conn.h"
#include "wire/tls/tls_conn.h"

namespace sb::wire::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::Process;
using testing::TestPKI;

int Listen(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) return -1;
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  *port = ntohs(a.sin_port);
  return s;
}

int Connect(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void Bound(int fd) {
  timeval tv{20, 0};  // a stuck peer fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A loopback relay between our client and the server that keeps every byte
// the client sent and notes how the client's stream ended.
class Tap {
 public:
  explicit Tap(int serverPort) : server_(serverPort) {
    listener_ = Listen(&port_);
    main_ = std::thread([this] { run(); });
  }
  ~Tap() {
    main_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }

  size_t sent() {
    std::lock_guard lk(mu_);
    return up_.size();
  }
  // Waits (bounded) until the client's side ended; true for a clean end of
  // stream (FIN), false for an error or no end.
  bool waitEnd(std::string* bytes) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [this] { return ended_; });
    *bytes = up_;
    return ended_ && cleanEnd_;
  }

 private:
  void run() {
    int c = accept(listener_, nullptr, nullptr);
    int s = c >= 0 ? Connect(server_) : -1;
    if (c < 0 || s < 0) {
      finish(false);
      if (c >= 0) close(c);
      return;
    }
    Bound(c);
    Bound(s);
    std::thread down([c, s] {
      char b[16384];
      for (;;) {
        ssize_t n = read(s, b, sizeof b);
        if (n <= 0 || write(c, b, size_t(n)) != n) break;
      }
      shutdown(c, SHUT_WR);
    });
    char b[16384];
    for (;;) {
      ssize_t n = read(c, b, sizeof b);
      if (n <= 0) {
        shutdown(s, SHUT_WR);
        finish(n == 0);
        break;
      }
      {
        std::lock_guard lk(mu_);
        up_.append(b, size_t(n));
      }
      if (write(s, b, size_t(n)) != n) {
        finish(false);
        break;
      }
    }
    down.join();
    close(c);
    close(s);
  }
  void finish(bool clean) {
    std::lock_guard lk(mu_);
    ended_ = true;
    cleanEnd_ = clean;
    cv_.notify_all();
  }

  int server_;
  int listener_ = -1;
  int port_ = 0;
  std::thread main_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string up_;
  bool ended_ = false;
  bool cleanEnd_ = false;
};

struct CloseCase {
  const char* name;
  std::vector<std::string> server;
  uint8_t alertType;  // the record type the alert travels in on the wire
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseOverRecordConn : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseOverRecordConn, PeerGetsCloseNotifyThenEOF) {
  const CloseCase& cc = GetParam();
  const auto& pki = TestPKI::Get();
  // s_server without -www echoes what it reads and, with -msg, names every
  // message it decrypts. Its stdin stays open so that it never quits by itself.
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki.path("ec.pem"),
                                   "-key", pki.path("ec.key"), "-msg", "-naccept", "1"};
  argv.insert(argv.end(), cc.server.begin(), cc.server.end());
  Process srv(argv, "", /*withStdin=*/true);
  std::string accept = srv.waitLine("ACCEPT");
  ASSERT_NE(accept.rfind(':'), std::string::npos) << "s_server did not start";
  Tap tap(std::atoi(accept.c_str() + accept.rfind(':') + 1));

  Runtime rt(1);
  tcp::socket sock(rt.strand());
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(tap.port())));
  Config cfg;
  cfg.serverName = "localhost";
  cfg.roots = *TrustStore::FromPEMFile(pki.path("ca.pem"));
  auto made = uClient(std::make_unique<RecordConn>(WrapSocket(std::move(sock))), std::move(cfg), "chrome");
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto conn = std::move(*made);

  RunSync(rt.strand(), [&]() -> Task<void> {
    Error e = co_await conn->handshake(Context::Background());
    EXPECT_FALSE(e) << e.message();
    if (e) co_return;
    std::string ping = "ping-from-client\n";
    e = co_await conn->write(std::span(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
    EXPECT_FALSE(e) << e.message();
  }());
  // Once the server has printed the line, every byte before the half-close has passed the tap.
  ASSERT_NE(srv.waitLine("ping-from-client"), "");
  size_t before = tap.sent();

  Error closed, end;
  RunSync(rt.strand(), [&]() -> Task<void> {
    closed = co_await conn->closeWrite();
    // Reading goes on after the half-close: the server answers with its own
    // close_notify, which is a clean end of stream here.
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 100; ++i) {
      auto n = co_await conn->read(buf);
      if (!n) {
        end = n.error();
        break;
      }
    }
  }());
  EXPECT_FALSE(closed) << closed.message();
  EXPECT_TRUE(end.is(errs::kEOF)) << end.message();

  std::string up;
  ASSERT_TRUE(tap.waitEnd(&up)) << "the client's stream did not end with FIN";
  // After the data: exactly one record, the alert, and then the end of the stream.
  ASSERT_GE(up.size(), before + 5);
  std::string tail = up.substr(before);
  EXPECT_EQ(uint8_t(tail[0]), cc.alertType);
  size_t len = (uint8_t(tail[3]) << 8) | uint8_t(tail[4]);
  EXPECT_EQ(tail.size(), 5 + len);
  // And the server decrypted it as close_notify (received, "<<<", before it sent its own).
  std::string alert = srv.waitLine("close_notify");
  EXPECT_EQ(alert.rfind("<<<", 0), 0u) << alert;
  conn->close();
}

INSTANTIATE_TEST_SUITE_P(Versions, CloseOverRecordConn,
                         ::testing::Values(CloseCase{"TLS13", {"-tls1_3"}, 23}, CloseCase{"TLS12", {"-tls1_2"}, 21}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sb::wire::tls
