// The HTTP/2 client against nginx over TLS on loopback, and against a
// scripted server for the misbehaviour nginx does not show.
#include <gtest/gtest.h>

#include <random>

#include "core/runtime.h"
#include "../../tls/peers.h"
#include "h2_peers.h"
#include "wire/http2/client.h"
#include "wire/http2/frames.h"

namespace sb::wire::http2 {
namespace {

using testing::DialTCP;
using testing::Get;
using testing::RandomBytes;
using testing::ReadAll;
using testing::DialTLS;
using testing::H2Nginx;
using testing::Peer;
using testing::Recorder;
using testing::ScriptServer;

// Opens a GET and returns its status and body (or the error).
Task<Result<std::string>> Fetch(std::shared_ptr<Connection> c, std::string path) {
  // Any failure along the way comes back as the error: opening, the response head, a status other
  // than 200 (as "status N"), or the body read, which ReadAll carries on until EOF.
  auto s = co_await c->Open(Context::Background(), Get(path));
  if (!s) co_return s.error();
  auto head = co_await (*s)->response(Context::Background());
  if (!head) co_return head.error();
  if (head->status != 200) co_return Error::New("status " + std::to_string(head->status));
  co_return co_await ReadAll(**s);
}

// Splits the written bytes into frames and turns them into one text line each. A failure is
// recorded through EXPECT and gives an empty list, so a caller's later size check fails the test
// instead of indexing out of range.
std::vector<std::string> Describe(const std::vector<uint8_t>& bytes) {
  auto frames = SplitFrames(bytes, true);
  EXPECT_TRUE(frames.ok());
  if (!frames) return {};
  auto lines = DescribeFrames(*frames);
  EXPECT_TRUE(lines.ok()) << lines.error().message();
  return lines ? *lines : std::vector<std::string>{};
}

class NginxTest : public ::testing::Test {
 protected:
  // One nginx serves every test of the suite. Without the program, srv_ stays null and SetUp skips
  // each test instead of failing it.
  static void SetUpTestSuite() {
    if (!tls::testing::HaveProgram("nginx")) return;
    srv_ = new H2Nginx();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "nginx not installed";
  }
  static H2Nginx* srv_;
  // Each test gets a fresh Runtime, so no strand or task outlives its test.
  Runtime rt_{2};
};
H2Nginx* NginxTest::srv_ = nullptr;

// The browser's navigation headers, in its order.
std::vector<Header> NavHeaders() {
  // The order matters: the first-request test expects these names on the wire in exactly this
  // order, right after the pseudo-headers.
  return {{"sec-ch-ua", "\"Chromium\";v=\"156\""},
          {"sec-ch-ua-mobile", "?0"},
          {"sec-ch-ua-platform", "\"Linux\""},
          {"upgrade-insecure-requests", "1"},
          {"user-agent", "Mozilla/5.0"},
          {"accept", "text/html"},
          {"sec-fetch-site", "none"},
          {"sec-fetch-mode", "navigate"},
          {"sec-fetch-user", "?1"},
          {"sec-fetch-dest", "document"},
          {"accept-encoding", "gzip, deflate, br, zstd"},
          {"accept-language", "en-US,en;q=0.9"},
          {"priority", "u=0, i"}};
}

// What leaves on the wire: the preface frames with the browser's values and
// order, and a navigation's HEADERS with its flags, priority and field order.
TEST_F(NginxTest, PrefaceAndFirstRequestAreTheBrowsers) {
  srv_->writeFile("index.html", "hello");
  auto wrote = std::make_shared<std::vector<uint8_t>>();
  RunSync(rt_.strand(), [&]() -> Task<void> {
    auto tc = co_await DialTLS(srv_->port());
    EXPECT_TRUE(tc.ok()) << tc.error().message();
    if (!tc) co_return;
    auto c = co_await Connection::Start(Context::Background(), std::make_unique<Recorder>(std::move(*tc), wrote));
    EXPECT_TRUE(c.ok());
    if (!c) co_return;
    auto s = co_await (*c)->Open(Context::Background(), Get("/index.html", NavHeaders()));
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    auto head = co_await (*s)->response(Context::Background());
    EXPECT_TRUE(head.ok());
    EXPECT_EQ(head->status, 200);
    auto body = co_await ReadAll(**s);
    EXPECT_EQ(body.value_or(""), "hello");
    (*c)->Close();
    (void)co_await (*c)->Done();
  }());
  auto lines = Describe(testing::Snapshot(wrote));
  ASSERT_GE(lines.size(), 4u);
  // By the standard setting ids, these are HEADER_TABLE_SIZE 65536, ENABLE_PUSH 0,
  // INITIAL_WINDOW_SIZE 6291456 and MAX_HEADER_LIST_SIZE 262144.
  EXPECT_EQ(lines[0], "SETTINGS 1=65536 2=0 4=6291456 6=262144");
  // The default connection window of 65535 plus 15663105 gives 15728640, the connection window the
  // body test measures against.
  EXPECT_EQ(lines[1], "WINDOW_UPDATE stream=0 increment=15663105");
  // The request leaves with the preface, before the server's SETTINGS is acknowledged.
  size_t h = 2;
  // 0x25 is END_STREAM 0x1, END_HEADERS 0x4 and PRIORITY 0x20. Weight 256 is what urgency 0 maps
  // to, from the "u=0, i" priority field.
  EXPECT_EQ(lines[h], "HEADERS stream=1 flags=0x25 exclusive=1 dependency=0 weight=256");
  // The pseudo-headers come first, in this fixed order, followed by the regular fields.
  std::string want = "FIELDS :method :authority :scheme :path";
  for (const auto& f : NavHeaders()) want += " " + f.name;
  EXPECT_EQ(lines[h + 1], want);
}

// A large body arrives byte for byte, and the windows are reopened only in
// the browser's steps: a stream's after half of 6291456 read, the
// connection's after half of 15728640.
TEST_F(NginxTest, LargeBodyByteExactWithBrowserWindowUpdates) {
  // 20 MiB with seed 1 is well past both windows, so the client has to reopen them several times
  // while it reads.
  const std::string big = RandomBytes(20 << 20, 1);
  srv_->writeFile("big.bin", big);
  auto wrote = std::make_shared<std::vector<uint8_t>>();
  RunSync(rt_.strand(), [&]() -> Task<void> {
    auto tc = co_await DialTLS(srv_->port());
    EXPECT_TRUE(tc.ok());
    if (!tc) co_return;
    auto c = co_await Connection::Start(Context::Background(), std::make_unique<Recorder>(std::move(*tc), wrote));
    EXPECT_TRUE(c.ok());
    auto body = co_await Fetch(*c, "/big.bin");
    EXPECT_TRUE(body.ok()) << body.error().message();
    EXPECT_TRUE(body.ok() && *body == big);
    (*c)->Close();
    (void)co_await (*c)->Done();
  }());
  int streamUpdates = 0, connUpdates = 0;
  for (const auto& l : Describe(testing::Snapshot(wrote))) {
    unsigned stream = 0, inc = 0;
    // Lines that are not WINDOW_UPDATE fail the sscanf match and are skipped.
    if (std::sscanf(l.c_str(), "WINDOW_UPDATE stream=%u increment=%u", &stream, &inc) != 2) continue;
    // The preface's connection update is told apart only by its increment.
    if (stream == 0 && inc == 15663105) continue;  // the preface's
    if (stream == 0) {
      ++connUpdates;
      // The minimums are half of each window: 15728640 / 2 = 7864320 for the connection and
      // 6291456 / 2 = 3145728 for a stream, so any smaller update fails the test.
      EXPECT_GE(inc, 7864320u) << l;
    } else {
      ++streamUpdates;
      EXPECT_GE(inc, 3145728u) << l;
    }
  }
  // 20971520 bytes read in steps of at least 3145728 gives about six stream updates. In steps of
  // at least 7864320 it gives about two connection updates.
  EXPECT_GE(streamUpdates, 5);
  EXPECT_GE(connUpdates, 2);
}

// 100 streams at once on one connection, each body byte-exact.
TEST_F(NginxTest, HundredConcurrentStreams) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 100; ++i) {
    // Sizes run from 1000 up to 1000 + 99 * 3001 = 298099 bytes, and seeds run from 100 to 199, so
    // no two bodies match.
    bodies.push_back(RandomBytes(1000 + static_cast<size_t>(i) * 3001, 100 + i));
    srv_->writeFile("f" + std::to_string(i), bodies.back());
  }
  RunSync(rt_.strand(), [&]() -> Task<void> {
    auto tc = co_await DialTLS(srv_->port());
    EXPECT_TRUE(tc.ok());
    if (!tc) co_return;
    auto c = co_await Connection::Start(Context::Background(), std::move(*tc));
    EXPECT_TRUE(c.ok());
    auto conn = *c;
    std::vector<std::shared_ptr<Stream>> streams;
    // Every stream is opened before any is read, so all 100 are open at the same moment.
    for (int i = 0; i < 100; ++i) {
      auto s = co_await conn->Open(Context::Background(), Get("/f" + std::to_string(i)));
      EXPECT_TRUE(s.ok());
      if (!s) co_return;
      streams.push_back(*s);
    }
    // Read them all concurrently, each on its own task.
    auto ex = co_await boost::asio::this_coro::executor;
    std::atomic<int> done{0}, good{0};
    Notifier n;
    for (int i = 0; i < 100; ++i) {
      // The coroutine lambda captures nothing and takes its inputs as parameters. Parameters are
      // copied into the coroutine frame, while captures would dangle once the temporary lambda is
      // gone. bodies and good outlive the tasks because this coroutine waits for all of them.
      Spawn(rt_.strand(),
            [](std::shared_ptr<Stream> s, const std::string* want, std::atomic<int>* good) -> Task<void> {
              auto body = co_await ReadAll(*s);
              if (body.ok() && *body == *want) good->fetch_add(1);
            }(streams[static_cast<size_t>(i)], &bodies[static_cast<size_t>(i)], &good),
            [&] {
              done.fetch_add(1);
              n.notifyAll();
            });
    }
    (void)ex;
    // The epoch is taken before done is checked, so wait(seen) still sees a notify that lands in
    // between. The 1000-round limit keeps a lost task from hanging the test.
    for (int i = 0; i < 1000 && done.load() < 100; ++i) {
      uint64_t seen = n.epoch();
      if (done.load() >= 100) break;
      co_await n.wait(seen);
    }
    EXPECT_EQ(good.load(), 100);
    conn->Close();
    (void)co_await conn->Done();
  }());
}

// A request body (PUT) is sent whole and reads back byte for byte; no DATA
// frame is larger than 16384 bytes.
TEST_F(NginxTest, UploadReadsBackByteExact) {
  // 3 MiB with seed 7, written in 100000-byte pieces. These pieces are not multiples of 16384, so
  // the DATA framing is left to the client.
  const std::string body = RandomBytes(3 << 20, 7);
  auto wrote = std::make_shared<std::vector<uint8_t>>();
  RunSync(rt_.strand(), [&]() -> Task<void> {
    auto tc = co_await DialTLS(srv_->port());
    EXPECT_TRUE(tc.ok());
    if (!tc) co_return;
    auto c = co_await Connection::Start(Context::Background(), std::make_unique<Recorder>(std::move(*tc), wrote));
    // hasBody keeps the request open for write. The content-length header tells nginx how much to
    // store.
    Request put = Get("/up/one.bin", {{"content-length", std::to_string(body.size())}});
    put.method = "PUT";
    put.hasBody = true;
    auto s = co_await (*c)->Open(Context::Background(), put);
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    for (size_t off = 0; off < body.size(); off += 100000) {
      auto part = std::string_view(body).substr(off, 100000);
      Error e = co_await (*s)->write(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()));
      EXPECT_FALSE(e) << e.message();
      if (e) co_return;
    }
    // closeWrite ends the body. nginx's dav PUT then answers 201 for the newly created file.
    EXPECT_FALSE(co_await (*s)->closeWrite());
    auto head = co_await (*s)->response(Context::Background());
    EXPECT_TRUE(head.ok());
    EXPECT_EQ(head->status, 201);
    auto back = co_await Fetch(*c, "/up/one.bin");
    EXPECT_TRUE(back.ok() && *back == body);
    // An answered PING within 5 seconds shows the connection survived the upload and a second
    // stream.
    EXPECT_FALSE(co_await (*c)->Ping(Context::WithTimeout(Context::Background(), std::chrono::seconds(5))));
    (*c)->Close();
    (void)co_await (*c)->Done();
  }());
  // Summing the DATA (type 0) payloads from what the client wrote shows that no byte was dropped
  // or sent twice.
  auto frames = SplitFrames(testing::Snapshot(wrote), true);
  ASSERT_TRUE(frames.ok());
  size_t dataBytes = 0;
  for (const auto& f : *frames)
    if (f.type == 0) {
      EXPECT_LE(f.payload.size(), 16384u);
      dataBytes += f.payload.size();
    }
  EXPECT_EQ(dataBytes, body.size());
}

// Shutdown lets the open stream finish, takes no new one, then ends.
TEST_F(NginxTest, ShutdownLetsOpenStreamsFinish) {
  // 2 MiB keeps stream s busy long past the Shutdown call.
  const std::string big = RandomBytes(2 << 20, 3);
  srv_->writeFile("mid.bin", big);
  RunSync(rt_.strand(), [&]() -> Task<void> {
    auto tc = co_await DialTLS(srv_->port());
    EXPECT_TRUE(tc.ok());
    if (!tc) co_return;
    auto c = *co_await Connection::Start(Context::Background(), std::move(*tc));
    auto s = co_await c->Open(Context::Background(), Get("/mid.bin"));
    EXPECT_TRUE(s.ok());
    c->Shutdown();
    auto late = co_await c->Open(Context::Background(), Get("/mid.bin"));
    EXPECT_FALSE(late.ok());
    // After Shutdown, Open refuses with kConnUnusable, while the stream already open still reads
    // to the end.
    EXPECT_TRUE(!late.ok() && late.error().is(kConnUnusable));
    EXPECT_FALSE(c->Usable());
    auto body = co_await ReadAll(**s);
    EXPECT_TRUE(body.ok() && *body == big);
    // Done reports kConnClosed only once the last open stream has finished.
    Error end = co_await c->Done();
    EXPECT_TRUE(end.is(kConnClosed)) << end.message();
  }());
}

// --- a scripted server ------------------------------------------------------

// Opens `n` GET streams on a plain TCP connection to the script.
struct Client {
  std::shared_ptr<Connection> conn;
  std::vector<std::shared_ptr<Stream>> streams;
};

// The connection runs over plain TCP with no TLS. On a dial or start failure, the Client comes
// back with a null conn or fewer than n streams, so callers check streams.size() before use. The
// streams ask for /s0, /s1 and so on, in order.
Task<Client> OpenStreams(int port, int n, Options opts = {}) {
  Client cl;
  auto tcp = co_await DialTCP(port);
  EXPECT_TRUE(tcp.ok());
  if (!tcp) co_return cl;
  auto c = co_await Connection::Start(Context::Background(), std::move(*tcp), std::move(opts));
  EXPECT_TRUE(c.ok());
  if (!c) co_return cl;
  cl.conn = *c;
  for (int i = 0; i < n; ++i) {
    auto s = co_await cl.conn->Open(Context::Background(), Get("/s" + std::to_string(i)));
    EXPECT_TRUE(s.ok());
    if (s) cl.streams.push_back(*s);
  }
  co_return cl;
}

// Server side: preface, SETTINGS, then the HEADERS of `n` requests.
bool Accept(Peer& p, int n, std::vector<std::pair<uint16_t, uint32_t>> settings = {}) {
  if (!p.preface()) return false;
  p.settings(settings);
  Frame f;
  for (int i = 0; i < n; ++i)
    if (!p.nextOf(1, f)) return false;
  return true;
}

// The smallest valid response head, with no body flag of its own.
const std::vector<Header> kOK{{":status", "200"}};

// A GOAWAY whose last stream is 3: streams 1 and 3 finish; 5 fails as unsent
// with a clear error; the connection takes no new stream.
TEST(ScriptedServer, GoawayMidStreamFailsOnlyLaterStreams) {
  ScriptServer srv([](Peer& p) {
    if (!Accept(p, 3)) return;
    // Both heads go out before the GOAWAY and both bodies after it. This shows that streams at or
    // below last id 3 keep working after GOAWAY (code 0, NO_ERROR).
    p.headers(1, kOK, false);
    p.headers(3, kOK, false);
    p.goaway(3, 0);
    p.data(1, "one", true);
    p.data(3, "three", true);
    Frame f;
    // Holds the socket open until the client closes it or 5 seconds pass.
    p.next(f, 5);  // until the client goes
  });
  Runtime rt(2);
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto cl = co_await OpenStreams(srv.port(), 3);
    // The third stream opened has id 5, above the GOAWAY's last id of 3.
    if (cl.streams.size() != 3) co_return;
    auto b1 = co_await ReadAll(*cl.streams[0]);
    auto b3 = co_await ReadAll(*cl.streams[1]);
    auto b5 = co_await ReadAll(*cl.streams[2]);
    EXPECT_EQ(b1.value_or("x"), "one");
    EXPECT_EQ(b3.value_or("x"), "three");
    EXPECT_FALSE(b5.ok());
    if (!b5.ok()) {
      EXPECT_TRUE(b5.error().is(kGoaway)) << b5.error().message();
      // Unsent marks the request as one the server never took up, because its id was past the
      // GOAWAY's last stream.
      EXPECT_TRUE(Unsent(b5.error()));
      EXPECT_NE(b5.error().message().find("GOAWAY"), std::string::npos);
    }
    EXPECT_FALSE(cl.conn->Usable());
    auto late = co_await cl.conn->Open(Context::Background(), Get("/late"));
    EXPECT_FALSE(late.ok());
    EXPECT_TRUE(!late.ok() && Unsent(late.error()));
    cl.conn->Close();
    (void)co_await cl.conn->Done();
  }());
}

// code is the RST_STREAM error code the error should carry. It is nullopt for faults the client
// finds itself.
struct StreamFault {
  const char* name;
  std::function<void(Peer&)> fault;  // acts on stream 1
  Error want;
  std::optional<uint32_t> code;
};

// One stream's fault ends that stream alone, with a clear error; the other
// stream on the connection finishes.
TEST(ScriptedServer, StreamFaultsEndOnlyThatStream) {
  // RST codes 2 and 7 are INTERNAL_ERROR and REFUSED_STREAM. The last two cases break the response
  // head itself, not the frame layer.
  const std::vector<StreamFault> cases = {
      {"reset", [](Peer& p) { p.rst(1, 2); }, kStreamReset, 2u},
      {"refused", [](Peer& p) { p.rst(1, 7); }, kRefusedStream, 7u},
      {"upper-case header name", [](Peer& p) { p.headers(1, {{":status", "200"}, {"X-Bad", "1"}}, false); },
       kProtocol, std::nullopt},
      {"no status", [](Peer& p) { p.headers(1, {{"server", "x"}}, true); }, kProtocol, std::nullopt},
      {"header block over the cap (packed by the dynamic table)",
       [](Peer& p) {
         std::vector<Header> h{{":status", "200"}};
         // A 3000-byte field costs 3000 + 5 + 32 = 3037 bytes in the 4096-byte dynamic table, so
         // it fits. The 99 repeats then shrink to one index byte each.
         for (int i = 0; i < 100; ++i) h.emplace_back("x-big", std::string(3000, 'a'));
         auto blk = p.block(h);
         EXPECT_LT(blk.size(), 16384u);  // one frame on the wire, 300 KB decoded
         // Type 1 with flags 0x4 sends the HEADERS frame as one whole block (END_HEADERS) on
         // stream 1.
         p.send(1, 0x4, 1, blk);
       },
       kHeadersTooLarge, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own server, runtime and connection, so one fault cannot leak into the
    // next case.
    ScriptServer srv([&](Peer& p) {
      if (!Accept(p, 2)) return;
      tc.fault(p);
      p.headers(3, kOK, false);
      p.data(3, "fine", true);
      Frame f;
      // Waits for the client's GOAWAY, which it sends on Close, for at most 5 seconds.
      p.nextOf(7, f, 5);  // until the client closes
    });
    Runtime rt(2);
    RunSync(rt.strand(), [&]() -> Task<void> {
      auto cl = co_await OpenStreams(srv.port(), 2);
      if (cl.streams.size() != 2) co_return;
      auto head = co_await cl.streams[0]->response(Context::Background());
      EXPECT_FALSE(head.ok());
      if (!head.ok()) {
        EXPECT_TRUE(head.error().is(tc.want)) << head.error().message();
        EXPECT_EQ(ErrorCode(head.error()), tc.code) << head.error().message();
        EXPECT_NE(head.error().message().find("stream 1"), std::string::npos) << head.error().message();
      }
      auto b3 = co_await ReadAll(*cl.streams[1]);
      EXPECT_EQ(b3.value_or("x"), "fine");
      // A stream fault leaves the connection open for more requests.
      EXPECT_TRUE(cl.conn->Usable());
      cl.conn->Close();
      (void)co_await cl.conn->Done();
    }());
  }
}

// A frame that breaks the connection (a SETTINGS frame of 5 bytes) ends
// every stream with a protocol error, and the client says why in a GOAWAY.
TEST(ScriptedServer, MalformedFrameEndsTheConnection) {
  // 99 stays only if no GOAWAY with a code ever arrives.
  std::atomic<uint32_t> goawayCode{99};
  ScriptServer srv([&](Peer& p) {
    if (!Accept(p, 1)) return;
    // A SETTINGS payload must be a multiple of 6 bytes, so 5 bytes is a FRAME_SIZE_ERROR for the
    // whole connection.
    p.send(4, 0, 0, {0, 1, 0, 0, 0});
    Frame f;
    // A GOAWAY payload holds the last stream id in bytes 0 to 3 and the big-endian error code in
    // bytes 4 to 7.
    if (p.nextOf(7, f) && f.payload.size() >= 8)
      goawayCode = (uint32_t{f.payload[4]} << 24) | (uint32_t{f.payload[5]} << 16) | (uint32_t{f.payload[6]} << 8) | f.payload[7];
  });
  Runtime rt(2);
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto cl = co_await OpenStreams(srv.port(), 1);
    if (cl.streams.empty()) co_return;
    auto b = co_await ReadAll(*cl.streams[0]);
    EXPECT_FALSE(b.ok());
    Error end = co_await cl.conn->Done();
    EXPECT_TRUE(end) << "the connection ended";
    EXPECT_FALSE(cl.conn->Usable());
  }());
  // Joining first makes sure the server thread has stored the code before it is read.
  srv.join();
  EXPECT_EQ(goawayCode.load(), 6u);  // FRAME_SIZE_ERROR
}

// Whatever MAX_FRAME_SIZE the server allows, request DATA frames stay at
// 16384 bytes, or at the request's piece size when it has one.
TEST(ScriptedServer, DataFramesCapped) {
  // 0 means the request sets no piece size. 16375 is a piece size below 16384.
  for (uint32_t piece : {0u, 16375u}) {
    SCOPED_TRACE(piece);
    std::atomic<size_t> largest{0}, total{0};
    ScriptServer srv([&](Peer& p) {
      // Setting 5 (MAX_FRAME_SIZE) is 1 MiB and setting 4 (INITIAL_WINDOW_SIZE) is 1 GiB. Neither
      // the frame limit nor the stream window holds back the client.
      if (!Accept(p, 1, {{5, 1 << 20}, {4, 1 << 30}})) return;
      // A WINDOW_UPDATE on stream 0 with increment 0x007fff00 = 8388352. Without it, the default
      // 65535 connection window would stop the 200000-byte body.
      p.send(8, 0, 0, {0, 0x7f, 0xff, 0});  // a large connection window
      Frame f;
      // Collects DATA frames until the one flagged END_STREAM (flag 1).
      while (p.next(f, 5)) {
        if (f.type != 0) continue;
        largest = std::max(largest.load(), f.payload.size());
        total += f.payload.size();
        if (f.flags & 1) break;
      }
      // The response goes out only after the whole body has been counted.
      p.headers(1, kOK, true);
      p.next(f, 5);
    });
    Runtime rt(2);
    RunSync(rt.strand(), [&]() -> Task<void> {
      auto tcp = co_await DialTCP(srv.port());
      auto c = *co_await Connection::Start(Context::Background(), std::move(*tcp));
      Request r = Get("/post");
      r.method = "POST";
      r.hasBody = true;
      r.dataPiece = piece;
      auto s = co_await c->Open(Context::Background(), r);
      std::string body = RandomBytes(200000, 9);
      EXPECT_FALSE(co_await (*s)->write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
      EXPECT_FALSE(co_await (*s)->closeWrite());
      auto head = co_await (*s)->response(Context::Background());
      EXPECT_EQ(head.ok() ? head->status : 0, 200);
      c->Close();
      (void)co_await c->Done();
    }());
    srv.join();
    EXPECT_EQ(total.load(), 200000u);
    EXPECT_EQ(largest.load(), piece ? piece : 16384u);
  }
}

// A server that stops answering is found by the read-idle ping and given up.
TEST(ScriptedServer, SilentServerGivenUpAfterLostPing) {
  std::atomic<bool> pinged{false};
  std::mutex mu;
  std::vector<std::string> counted;
  ScriptServer srv([&](Peer& p) {
    if (!Accept(p, 0)) return;
    Frame f;
    // Accept with 0 waits for no request. The client's own read-idle timer is what sends the PING.
    if (p.nextOf(6, f, 10)) pinged = true;  // read the PING, never answer it
    p.next(f, 10);                          // until the client gives up
  });
  Runtime rt(2);
  RunSync(rt.strand(), [&]() -> Task<void> {
    Options o;
    // After 200 ms with nothing read, the client pings. With no answer within 300 ms, it ends the
    // connection with kPingLost.
    o.readIdle = std::chrono::milliseconds(200);
    o.pingTimeout = std::chrono::milliseconds(300);
    o.onCountedError = [&](std::string_view n) {
      std::lock_guard lk(mu);
      counted.emplace_back(n);
    };
    auto tcp = co_await DialTCP(srv.port());
    auto c = *co_await Connection::Start(Context::Background(), std::move(*tcp), o);
    Error end = co_await c->Done();
    EXPECT_TRUE(end.is(kPingLost)) << end.message();
  }());
  srv.join();
  EXPECT_TRUE(pinged.load());
  std::lock_guard lk(mu);
  // The lost ping is counted exactly once, under this name.
  EXPECT_EQ(counted, std::vector<std::string>{"conn_close_lost_ping"});
}

}  // namespace
}  // namespace sb::wire::http2
