// Framing of one control connection, over a real Unix socket pair.
#include "cmd/service/answer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <future>
#include <mutex>
#include <variant>

#include "core/chan.h"

#include "cmd/service/serve.h"
#include "core/pipe.h"
#include "core/runtime.h"
#include "core/socket_conn.h"

namespace sb::host {
namespace {

namespace asio = boost::asio;

// Keeps every line handed to Handle, under the mutex, and replies with how many lines it has seen
// so far, so the first line gets {"n":1} and a second would get {"n":2}; the test can tell from
// the reply and from lines which requests reached the session.
class RecordingSession final : public Session {
 public:
  Task<std::string> Handle(std::string line) override {
    std::lock_guard lk(mu);
    lines.push_back(line);
    co_return "{\"n\":" + std::to_string(lines.size()) + "}";
  }
  void Resume() override {}
  void Close(bool) override {}
  std::mutex mu;
  std::vector<std::string> lines;
};

// Wraps Answer in a Task<void> so that Spawn can run it and call back when it ends, which fulfils
// done_.
Task<void> AnswerOnce(Conn& c, Session& s) { co_await Answer(c, s); }

// The server end answered by Answer() on the runtime; the client end a
// plain blocking descriptor driven by the test.
class AnswerTest : public ::testing::Test {
 protected:
  // The server socket lives on a strand of the runtime and is wrapped as a Conn for Answer; the
  // client socket is released to a raw descriptor so the test drives it with blocking send, poll
  // and recv.
  void SetUp() override {
    auto strand = rt_.strand();
    asio::local::stream_protocol::socket server(strand), client(rt_.io());
    asio::local::connect_pair(server, client);
    client_ = client.release();
    conn_ = WrapSocket(std::move(server));
    Spawn(strand, AnswerOnce(*conn_, session_), [this] { done_.set_value(); });
  }
  // Closing the client first gives the server end of stream, so Answer can end; finished() then
  // waits for that before the runtime is stopped.
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    if (conn_) conn_->close();
    finished();
    rt_.stop();
  }

  // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE; a
  // short send fails the test.
  void send(std::string_view data) { ASSERT_EQ(::send(client_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }

  // Everything the server sends until it closes (bounded by `limit`).
  std::string readToEnd(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The poll timeout is recomputed from the deadline on each pass, so a poll that times out or
      // is interrupted just rechecks it; recv returning 0 (orderly close) or an error ends the
      // read with what was gathered.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "server did not close";
    return got;
  }

  // Guarded by waited_ because a test may call it before TearDown does, and a std::promise hands
  // out its future only once.
  void finished() {
    if (waited_) return;
    waited_ = true;
    ASSERT_EQ(done_.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }

  Runtime rt_{1};
  RecordingSession session_;
  ConnPtr conn_;
  int client_ = -1;
  std::promise<void> done_;
  bool waited_ = false;
};

TEST_F(AnswerTest, LineInPiecesGivesOneReply) {
  // The line is over 9000 bytes, so after pieces of 1, 7 and 4096 bytes the rest (about 5000
  // bytes) carries the line feed; the session must receive the whole line, line feed included.
  std::string line = R"({"op":"import","input":")" + std::string(9000, 'z') + "\"}\n";
  // Pieces of 1, 7, 4096 and 5000 bytes: the line feed lands in the last one.
  size_t at = 0;
  for (size_t n : {size_t(1), size_t(7), size_t(4096)}) {
    send(std::string_view(line).substr(at, n));
    at += n;
  }
  send(std::string_view(line).substr(at));
  ::shutdown(client_, SHUT_WR);
  EXPECT_EQ(readToEnd(), "{\"n\":1}\n");
  finished();
  ASSERT_EQ(session_.lines.size(), 1u);
  EXPECT_EQ(session_.lines[0], line);
}

// The second request in the same send is never passed to the session; the server answers the
// first, then reads on without replying until the client half-closes.
TEST_F(AnswerTest, OnlyTheFirstLineIsHandled) {
  send("{\"op\":\"state\"}\n{\"op\":\"connect\"}\n");
  char buf[64];
  pollfd p{client_, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  ssize_t n = ::recv(client_, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "{\"n\":1}\n");
  // The server keeps draining until we close our side, then closes.
  send("{\"op\":\"disconnect\"}\n");
  ::shutdown(client_, SHUT_WR);
  EXPECT_EQ(readToEnd(), "");
  finished();
  EXPECT_EQ(session_.lines, std::vector<std::string>{"{\"op\":\"state\"}\n"});
}

TEST_F(AnswerTest, EndOfStreamBeforeTheLineFeedGetsNoReply) {
  // Without a line feed before end of stream there is no line, so Handle is never called and
  // nothing is sent back.
  send("{\"op\":\"state\"}");
  ::shutdown(client_, SHUT_WR);
  EXPECT_EQ(readToEnd(), "");
  finished();
  EXPECT_TRUE(session_.lines.empty());
}

// A listener that hands out what the test queues: an error, or a connection.
class ScriptedListener final : public os::Listener {
 public:
  explicit ScriptedListener(asio::io_context& io) : strand_(asio::make_strand(io)) {}
  // A closed queue yields errs::kClosed, a queued Error is returned as it is, and a queued
  // descriptor is adopted as a socket on the executor ex.
  Task<Result<ConnPtr>> accept(asio::any_io_executor ex) override {
    auto next = co_await queue_.recv();
    if (!next) co_return errs::kClosed;
    if (auto* err = std::get_if<Error>(&*next)) co_return *err;
    // Rebuild the socket on the connection's strand, as the real listener does.
    auto fd = std::get<int>(*next);
    asio::local::stream_protocol::socket s(ex, asio::local::stream_protocol(), fd);
    co_return WrapSocket(std::move(s));
  }
  void close() override { queue_.close(); }
  asio::any_io_executor executor() override { return strand_; }
  // The queue holds eight entries; a push that does not fit fails the test rather than blocking.
  void push(std::variant<Error, int> v) { ASSERT_TRUE(queue_.trySend(std::move(v))); }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  Chan<std::variant<Error, int>> queue_{8};
};

// Fixed identities, so that the test decides the verdict.
ClientId AdmitAll(Conn&) { return ClientId{1, "/test/admitted", true, {}}; }
// Not elevated, and with an empty window path no verdict but refused is possible; AdmitAll's
// elevated flag makes it an administrator.
ClientId RefuseAll(Conn&) { return ClientId{2, "/test/refused", false, {}}; }

// The half-close tells the server the request is complete; a 20-second silence appends "<timeout>"
// so a hang shows in the compared reply.
std::string Exchange(int fd, std::string_view request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return got + "<timeout>";
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// For each identity an accept error is queued before a real connection: Serve must log it and keep
// accepting, and closing the listener makes accept return errs::kClosed, which ends Serve. Exactly
// two lines are logged: the accept error and the client's verdict.
TEST(Serve, LogsAcceptErrorsGoesOnAndEndsWhenClosed) {
  for (IdentifyFn identify : {&AdmitAll, &RefuseAll}) {
    Runtime rt(1);
    ScriptedListener l(rt.io());
    std::mutex mu;
    std::vector<std::string> logged;
    LogFn logf([&](std::string_view m) {
      std::lock_guard lk(mu);
      logged.emplace_back(m);
    });
    auto session = std::make_shared<RecordingSession>();
    auto peers = std::make_shared<Peers>("", logf);
    std::promise<void> ended;
    Spawn(l.executor(), Serve(rt.io(), l, peers, session, identify, logf), [&] { ended.set_value(); });

    l.push(Error::New("too many open files"));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    l.push(fds[0]);
    std::string reply = Exchange(fds[1], "{\"op\":\"state\"}\n");
    ::close(fds[1]);
    l.close();
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    rt.stop();

    std::lock_guard lk(mu);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "accept: too many open files");
    if (identify == &AdmitAll) {
      EXPECT_EQ(reply, "{\"n\":1}\n");
      EXPECT_EQ(logged[1], "pid 1: an administrator, /test/admitted");
    } else {
      EXPECT_EQ(reply, "");  // closed without a word
      EXPECT_TRUE(session->lines.empty());
      EXPECT_EQ(logged[1], "pid 2: refused, /test/refused");
    }
  }
}

TEST(Identify, OnlyUnixSocketsCanBeJudged) {
  auto [a, b] = Pipe();
  // One end of a pipe is not a Unix socket, so no peer can be identified: the pid stays 0 and an
  // error comes back.
  ClientId id = os::Identify(*a);
  EXPECT_EQ(id.pid, 0u);
  ASSERT_TRUE(id.err);
  EXPECT_NE(id.err.message().find(" is not a pipe"), std::string::npos) << id.err.message();
}

}  // namespace
}  // namespace sb::host
