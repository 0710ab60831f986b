// The HTTP/2 side of BrowserTransport over the Chrome-shaped HTTP/2 client.
#include <atomic>

#include "core/format.h"
#include "wire/browser/h2_path.h"
#include "wire/http2/client.h"
#include "wire/tls/tls_conn.h"

namespace sb::wire::browser {

// Each session wraps exactly one HTTP/2 client connection, used for a single request.
struct H2Session {
  std::shared_ptr<http2::Connection> conn;
};

bool HaveHTTP2() { return true; }

Task<Result<std::shared_ptr<H2Session>>> H2Sessions::start(const Ctx& ctx, std::unique_ptr<tls::TlsConn> tls) {
  http2::Options opts;
  opts.profile = http2::h2Profile();
  // A zero read-idle duration turns off the ping on an idle connection.
  opts.readIdle = Duration{};  // no read-idle ping
  auto c = co_await http2::Connection::Start(ctx, ConnPtr(std::move(tls)), std::move(opts));
  if (!c) co_return c.error();
  auto s = std::make_shared<H2Session>();
  s->conn = std::move(*c);
  std::lock_guard lk(mu_);
  // Under mu_, drops sessions whose connection is no longer usable and has recorded a close error,
  // so the list does not grow with finished sessions.
  std::erase_if(sessions_, [](const std::shared_ptr<H2Session>& e) { return !e->conn->Usable() && e->conn->closedError(); });
  sessions_.push_back(s);
  co_return s;
}

void H2Sessions::closeAll() {
  std::vector<std::shared_ptr<H2Session>> all;
  {
    std::lock_guard lk(mu_);
    // Copies the list under the lock and closes outside it, so no Close call runs while mu_ is
    // held.
    all = sessions_;
  }
  for (auto& s : all) s->conn->Close();
}

Task<void> H2Sessions::drain() {
  std::vector<std::shared_ptr<H2Session>> all;
  {
    std::lock_guard lk(mu_);
    // The swap empties the kept list, so sessions started later are not waited for by this drain.
    all.swap(sessions_);
  }
  for (auto& s : all) (void)co_await s->conn->Done();
}

namespace {

// Fields that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool ConnectionSpecific(const std::string& name) {
  // "host" is left out because its value travels in the request's authority instead.
  for (const char* n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host"})
    if (EqualFold(name, n)) return true;
  return false;
}

// Lowercases only ASCII letters; HTTP/2 field names must be lowercase.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The body holds the session, so the connection stays alive for as long as the body can be read.
class H2Body : public Body {
 public:
  H2Body(Ctx ctx, std::shared_ptr<H2Session> session, std::shared_ptr<http2::Stream> stream,
         std::shared_ptr<std::atomic<bool>> ended, CancelHook hook)
      : ctx_(std::move(ctx)),
        session_(std::move(session)),
        stream_(std::move(stream)),
        ended_(std::move(ended)),
        hook_(std::move(hook)) {}
  ~H2Body() override { close(); }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (closed_) co_return errs::kClosed;
    auto n = co_await stream_->read(buf);
    // When a read fails with anything but end of stream after cancellation set ended, the
    // context's error is reported instead of the stream's reset error.
    if (!n && !n.error().is(errs::kEOF) && *ended_) co_return ctx_->err();
    co_return n;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // The hook is released first so a later cancel no longer touches the stream. The session is
    // closed as well, because it carries only this request.
    hook_.release();
    stream_->close();  // resets the stream when it has not ended
    session_->conn->Close();
  }

 private:
  Ctx ctx_;
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<http2::Stream> stream_;
  std::shared_ptr<std::atomic<bool>> ended_;
  CancelHook hook_;
  bool closed_ = false;
};

}  // namespace

Task<Result<Response>> H2RoundTrip(Ctx ctx, std::shared_ptr<H2Session> s, const Request& req, const Target& t) {
  http2::Request r;
  r.method = req.method;
  r.scheme = t.scheme;
  r.authority = t.authority;
  r.path = t.path;
  for (const auto& [name, value] : req.headers.fields()) {
    if (ConnectionSpecific(name)) continue;
    r.headers.emplace_back(Lower(name), value);
  }
  // Requests are always sent without a body.
  r.hasBody = false;
  auto st = co_await s->conn->Open(ctx, std::move(r));
  if (!st) {
    s->conn->Close();
    // When the context is done, its error is reported in preference to the failure the stream
    // produced.
    co_return ctx->done() ? ctx->err() : st.error();
  }
  std::shared_ptr<http2::Stream> stream = *st;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // On cancel the hook marks the stream ended and closes it, which ends a pending response wait or
  // body read.
  CancelHook hook = ctx->onCancel([stream, ended] {
    ended->store(true);
    stream->close();
  });
  auto head = co_await stream->response(ctx);
  if (!head) {
    hook.release();
    stream->close();
    s->conn->Close();
    co_return ctx->done() ? ctx->err() : head.error();
  }
  Response out;
  out.status = head->status;
  out.proto = "HTTP/2.0";
  for (auto& h : head->headers) out.headers.add(std::move(h.name), std::move(h.value));
  // The hook moves into the body, so cancellation keeps covering reads after the head has arrived.
  out.body = std::make_unique<H2Body>(ctx, s, stream, ended, std::move(hook));
  co_return out;
}

}  // namespace sb::wire::browser
