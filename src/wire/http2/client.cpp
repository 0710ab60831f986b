/*
 * Runs an HTTP/2 client over one transport, with nghttp2 as the codec. Session work runs on a
 * strand, where a writer loop drains codec output into the transport, a reader loop feeds
 * transport bytes into the codec, and a monitor loop pings silent connections and closes idle
 * ones. Codec callbacks fill per-stream StreamState records and announce each change through the
 * wake notifier, against which every waiting loop rechecks its condition. Reserve, Usable and
 * activeStreams read atomics from any thread, and a slot taken by Reserve is consumed by the next
 * Open. The connection ends through fail, which keeps the first error, fails open streams and
 * closes the transport.
 */
#include "wire/http2/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/format.h"
#include "core/runtime.h"
#include "wire/http2/header_order.h"
#include "wire/http2/priority.h"

namespace sb::wire::http2 {

namespace asio = boost::asio;

const Error kGoaway = Error::New("http2: the server is shutting the connection down (GOAWAY)");
const Error kRefusedStream = Error::New("http2: the server refused the stream");
const Error kStreamReset = Error::New("http2: stream reset");
const Error kConnUnusable = Error::New("http2: the connection can take no new stream");
const Error kConnClosed = Error::New("http2: connection closed");
const Error kProtocol = Error::New("http2: protocol error");
const Error kHeadersTooLarge = Error::New("http2: response header block too large");
const Error kPingLost = Error::New("http2: ping not answered in time");

namespace {

// Names of HTTP/2 error codes 0 to 13 in code order, so a code indexes its name.
constexpr uint32_t kCodeCount = 14;
const char* const kCodeNames[kCodeCount] = {
    "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
    "STREAM_CLOSED",  "FRAME_SIZE_ERROR", "REFUSED_STREAM",    "CANCEL",             "COMPRESSION_ERROR",
    "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};

const std::array<Error, kCodeCount>& codeErrors() {
  // One sentinel per code, built once; withCode marks errors with these so that ErrorCode can
  // recover a frame's code by identity.
  static const std::array<Error, kCodeCount> errs = [] {
    std::array<Error, kCodeCount> a;
    for (uint32_t i = 0; i < kCodeCount; ++i) a[i] = Error::New(std::string(kCodeNames[i]));
    return a;
  }();
  return errs;
}

std::string codeName(uint32_t code) {
  if (code < kCodeCount) return kCodeNames[code];
  // Codes past the table keep their number; for example, 31 gives "error code 31".
  return "error code " + std::to_string(code);
}

// `kind` (a sentinel) with the frame's error code attached, under `msg`.
Error withCode(const Error& kind, uint32_t code, const std::string& msg) {
  // A code outside the table attaches nothing, so ErrorCode returns nullopt for the error.
  Error inner = code < kCodeCount ? Error::Marked(kind, codeErrors()[code]) : kind;
  return Error::Wrapped(msg, inner);
}

// `msg`, which is both `kind` and `cause` for is().
Error tagged(const Error& kind, std::string msg, const Error& cause) {
  // Wrapping a Marked pair lets is match both the sentinel and the underlying cause.
  return Error::Wrapped(std::move(msg), Error::Marked(kind, cause));
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const Profile& h2Profile() {
  static const Profile p;
  return p;
}

const Profile* h2ProfileFor(std::string_view fingerprint) {
  std::string f = lower(std::string(fingerprint));
  // The comparison ignores case; any fingerprint other than these three gets null.
  if (f.empty() || f == "chrome" || f == "edge") return &h2Profile();
  return nullptr;
}

std::optional<uint32_t> ErrorCode(const Error& err) {
  // Scans the code sentinels in order and returns the first one the error carries.
  for (uint32_t i = 0; i < kCodeCount; ++i)
    if (err.is(codeErrors()[i])) return i;
  return std::nullopt;
}

bool Unsent(const Error& err) {
  // Treats a refusal, an unusable connection and a GOAWAY as the request not having been taken.
  if (err.is(kRefusedStream) || err.is(kConnUnusable)) return true;
  if (err.is(kGoaway)) return true;  // a GOAWAY only fails the streams above its last id
  return false;
}

// ---------------------------------------------------------------------------

namespace {

// Per-stream state, filled by the codec callbacks on the response side and by the stream's calls
// on the request side; it is read and written on the connection's strand.
struct StreamState {
  int32_t id = 0;
  int urgency = 3;
  // Response side.
  bool headReady = false;
  Response head;
  // The header block's size as onHeader counts it: name plus value plus 32 per field.
  size_t headBytes = 0;
  std::deque<uint8_t> body;
  bool remoteEnd = false;  // END_STREAM from the server
  bool closed = false;     // the codec closed the stream
  Error err;               // why the stream failed
  size_t unacked = 0;      // body bytes read by the application, not yet given back
  // Request side.
  std::vector<uint8_t> out;  // body bytes waiting for the codec
  size_t outOff = 0;
  bool localEnd = false;     // closeWrite or no body
  bool deferred = false;     // the codec waits for body bytes
  bool reset = false;        // we sent RST_STREAM
  size_t piece = 16384;      // largest DATA payload
  TimePoint readDeadline{}, writeDeadline{};
};

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  Executor strand;
  ConnPtr transport;
  Options opts;
  nghttp2_session* sess = nullptr;
  Notifier wake;  // any state change on the strand
  std::map<int32_t, std::shared_ptr<StreamState>> streams;
  PriorityTree prio;
  // Each sent PING's opaque value maps to whether its ACK has come; ping erases its entry when it
  // stops waiting.
  std::map<uint64_t, bool> pings;  // opaque -> answered
  uint64_t nextPing = 1;
  int32_t goawayLast = -1;         // last stream id of the server's GOAWAY, -1 none
  uint32_t goawayCode = 0;
  std::atomic<bool> shutdown{false};  // Shutdown() was asked: no new stream
  bool writerDone = false, readerDone = false, monitorDone = false;
  asio::steady_timer* monitorTimer = nullptr;
  bool kicked = false;  // something beyond the preface was submitted
  bool prefaceOut = false;  // the preface (and what joined it) has been taken from the codec
  // DATA bytes received on the connection since the last connection-level WINDOW_UPDATE.
  size_t connUnacked = 0;
  // lastRead drives the monitor's ping check, and lastActive (setup or the last stream close)
  // drives its idle check.
  TimePoint lastRead;
  TimePoint lastActive;
  std::vector<uint8_t> outBuf;

  // Shared with other threads.
  std::atomic<bool> usable{true};
  std::atomic<bool> ended{false};
  // active counts open streams plus reserved slots; reserved counts Reserve calls that no Open has
  // consumed yet.
  std::atomic<int> active{0};
  std::atomic<int> reserved{0};
  // Stays at 100 until the server's SETTINGS carry MAX_CONCURRENT_STREAMS.
  std::atomic<uint32_t> maxConcurrent{100};
  mutable std::mutex errMu;
  Error closedErr;

  ~Impl() {
    if (sess) nghttp2_session_del(sess);
  }

  Error endError() const {
    std::lock_guard lk(errMu);
    return closedErr;
  }

  void updateUsable() {
    // Usable only while not ended, with no GOAWAY, no Shutdown, a session, and a next stream id of
    // at most 2^31-3.
    bool ok = !ended.load() && goawayLast < 0 && !shutdown && sess &&
              nghttp2_session_get_next_stream_id(sess) <= (1u << 31) - 3;
    usable.store(ok);
  }

  // Ends the connection: every open stream fails with `why`.
  void fail(Error why) {
    {
      std::lock_guard lk(errMu);
      // Only the first reason sticks; later calls fail the streams with that same first error.
      if (!closedErr) closedErr = why;
      why = closedErr;
    }
    ended.store(true);
    usable.store(false);
    for (auto& [id, st] : streams) {
      // A stream that already has an error, or that finished with END_STREAM and closed, keeps
      // what it has.
      if (!st->err && !(st->remoteEnd && st->closed)) st->err = Errorf("http2: stream %v: %w", id, why);
      st->closed = true;
    }
    transport->close();
    // Cancelling the monitor's timer ends its wait at once, so it sees ended and stops.
    if (monitorTimer) monitorTimer->cancel();
    wake.notifyAll();
  }

  std::shared_ptr<StreamState> find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  // The browser's window policy: a stream's window is reopened once half of
  // it has been read by the application (per-stream backpressure); the
  // connection's once half of (its window + the initial 65535) has arrived,
  // so one unread stream never stalls the others.
  void consumed(StreamState& st, size_t n) {
    st.unacked += n;
    // With a stream window of 65536, for example, credit goes back once 32768 bytes have been
    // read, by exactly the amount accumulated; nothing is sent once the stream has closed or the
    // server has ended it.
    if (!st.closed && !st.remoteEnd && st.unacked >= opts.profile.streamWindow / 2) {
      nghttp2_submit_window_update(sess, NGHTTP2_FLAG_NONE, st.id, static_cast<int32_t>(st.unacked));
      st.unacked = 0;
      wake.notifyAll();
    }
  }
  void received(size_t n) {
    connUnacked += n;
    // Counted on arrival, not on reading; for example, a connWindow of 15663105 gives a threshold
    // of (15663105 + 65535) / 2 = 7864320 bytes.
    if (connUnacked >= (static_cast<size_t>(opts.profile.connWindow) + 65535) / 2) {
      nghttp2_submit_window_update(sess, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(connUnacked));
      connUnacked = 0;
      wake.notifyAll();
    }
  }

  // --- codec callbacks -----------------------------------------------------

  static Impl* self(void* p) { return static_cast<Impl*>(p); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    // Each response header block starts from an empty head and a zero size count.
    auto st = self(ud)->find(f->hd.stream_id);
    if (st && f->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      st->head = Response();
      st->headBytes = 0;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
    Impl* c = self(ud);
    auto st = c->find(f->hd.stream_id);
    if (!st) return 0;
    // Counted like an HPACK entry; for example, "content-type: text/html" adds 12 + 9 + 32 = 53.
    st->headBytes += namelen + valuelen + 32;
    if (st->headBytes > c->opts.maxResponseHeaders) {
      if (!st->err)
        st->err = Errorf("http2: stream %v: %w (over %v bytes)", st->id, kHeadersTooLarge, c->opts.maxResponseHeaders);
      // This failure makes the codec reset only this stream, not the connection.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (f->headers.cat == NGHTTP2_HCAT_HEADERS && st->headReady) return 0;  // trailers are dropped
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int s = 0;
      // Builds the status from its digits; for example, "204" gives (2*10+0)*10+4 = 204.
      for (char ch : v) s = s * 10 + (ch - '0');
      st->head.status = s;
    } else if (!n.empty() && n[0] != ':') {
      st->head.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    Impl* c = self(ud);
    switch (f->hd.type) {
      case NGHTTP2_HEADERS: {
        auto st = c->find(f->hd.stream_id);
        // A head becomes ready only on a final status of 200 or more on a stream without an error;
        // the head of a 1xx response is discarded and the next block awaited.
        if (st && !st->err && st->head.status >= 200 && !st->headReady) st->headReady = true;
        if (st && st->head.status < 200) st->head = Response();  // informational: wait for the final head
        // END_STREAM on HEADERS covers both a response without a body and trailers.
        if (st && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) st->remoteEnd = true;
        break;
      }
      case NGHTTP2_DATA: {
        auto st = c->find(f->hd.stream_id);
        if (st && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) st->remoteEnd = true;
        break;
      }
      case NGHTTP2_SETTINGS:
        // Only the server's own SETTINGS, not its ACK of ours, update the limit that Reserve
        // checks.
        if (!(f->hd.flags & NGHTTP2_FLAG_ACK))
          c->maxConcurrent.store(nghttp2_session_get_remote_settings(c->sess, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
        break;
      case NGHTTP2_PING:
        if (f->hd.flags & NGHTTP2_FLAG_ACK) {
          uint64_t v;
          // The opaque bytes are the counter that ping copied in, so copying them back gives the
          // map key.
          std::memcpy(&v, f->ping.opaque_data, 8);
          auto it = c->pings.find(v);
          if (it != c->pings.end()) it->second = true;
        }
        break;
      case NGHTTP2_GOAWAY:
        // Recording the GOAWAY turns usable off; streams above last_stream_id learn of it in
        // onStreamClose.
        c->goawayLast = f->goaway.last_stream_id;
        c->goawayCode = f->goaway.error_code;
        c->updateUsable();
        break;
      default:
        break;
    }
    // Every frame wakes all waiters, which then recheck their own conditions.
    c->wake.notifyAll();
    return 0;
  }

  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* f, int lib_error, void* ud) {
    Impl* c = self(ud);
    auto st = c->find(f->hd.stream_id);
    // A malformed frame fails only its stream, and the stream's first error is kept.
    if (st && !st->err)
      st->err = Errorf("http2: stream %v: %w: malformed response (%v)", st->id, kProtocol,
                       nghttp2_strerror(lib_error));
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    Impl* c = self(ud);
    // Connection credit is counted for every DATA byte, even for streams already gone or reset,
    // because those bytes used the server's window too.
    c->received(len);
    auto st = c->find(id);
    if (!st || st->reset) return 0;  // nobody reads these bytes
    st->body.insert(st->body.end(), data, data + len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    Impl* c = self(ud);
    auto st = c->find(id);
    if (!st) return 0;
    st->closed = true;
    // A clean end (END_STREAM received and close code NO_ERROR) or an earlier error adds nothing.
    // Otherwise the cause is picked in this order: GOAWAY for an id above the last one,
    // REFUSED_STREAM, our own reset, then a generic reset carrying its code.
    if (!st->err && !(st->remoteEnd && code == NGHTTP2_NO_ERROR)) {
      if (c->goawayLast >= 0 && id > c->goawayLast)
        st->err = withCode(kGoaway, c->goawayCode,
                           Errorf("http2: stream %v: the server is shutting the connection down (GOAWAY, last stream %v) "
                                  "before handling it",
                                  id, c->goawayLast)
                               .message());
      else if (code == NGHTTP2_REFUSED_STREAM)
        st->err = withCode(kRefusedStream, code, Errorf("http2: stream %v: the server refused the stream", id).message());
      else if (st->reset)
        st->err = Errorf("http2: stream %v: %w", id, errs::kClosed);
      else
        st->err = withCode(kStreamReset, code, Errorf("http2: stream %v reset (%v)", id, codeName(code)).message());
    }
    c->prio.closed(id);
    // Erasing drops only the connection's reference; StreamImpl still holds the state, so its
    // calls see closed and err.
    c->streams.erase(id);
    // Gives back the active slot that the stream took when it was opened.
    c->active.fetch_sub(1);
    // The idle check measures from the last stream close.
    c->lastActive = Clock::now();
    c->wake.notifyAll();
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* ud) {
    Impl* c = self(ud);
    auto st = c->find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // Hands over at most what is buffered, what the codec offers and the stream's piece size; for
    // example, 40000 bytes with a piece of 16384 go out as 16384, 16384 and 7232.
    size_t have = st->out.size() - st->outOff;
    size_t n = std::min({have, length, st->piece});
    if (n) std::memcpy(buf, st->out.data() + st->outOff, n);
    st->outOff += n;
    // A drained buffer is cleared, so writeOn's wait for out.empty() can finish.
    if (st->outOff == st->out.size()) {
      st->out.clear();
      st->outOff = 0;
    }
    // EOF comes only once everything buffered has left and localEnd is set; with nothing to send
    // otherwise, the stream is deferred until writeOn resumes it.
    if (st->out.empty() && st->localEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    // Wakes writers waiting for their bytes to drain.
    c->wake.notifyAll();
    return static_cast<ssize_t>(n);
  }

  // --- loops on the strand -------------------------------------------------

  static Task<void> writer(std::shared_ptr<Impl> c) {
    // Like the browser, whose connection exists for a request: the preface
    // leaves together with the first request when one follows at once.
    if (c->opts.prefaceHold > Duration{}) {
      // The timer wakes the hold loop when prefaceHold runs out, even if nothing else happens.
      asio::steady_timer t(c->strand, c->opts.prefaceHold);
      t.async_wait([c](boost::system::error_code) { c->wake.notifyAll(); });
      auto until = Clock::now() + c->opts.prefaceHold;
      for (;;) {
        uint64_t seen = c->wake.epoch();
        // The hold ends early on the first submitted request or ping, or when the connection ends.
        if (c->kicked || c->ended.load() || Clock::now() >= until) break;
        co_await c->wake.wait(seen);
      }
    }
    for (;;) {
      uint64_t seen = c->wake.epoch();
      if (c->ended.load()) break;
      c->outBuf.clear();
      // Gathers codec output for one transport write; the size is checked before appending, so one
      // batch may pass 65536.
      while (c->outBuf.size() < 65536) {
        const uint8_t* p = nullptr;
        ssize_t n = nghttp2_session_mem_send(c->sess, &p);
        if (n < 0) {
          c->fail(Errorf("%w: %v", kProtocol, nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) break;
        c->outBuf.insert(c->outBuf.end(), p, p + n);
      }
      if (c->ended.load()) break;
      // From here the reader may feed the server's frames to the codec.
      if (!c->prefaceOut) {
        c->prefaceOut = true;
        c->wake.notifyAll();
      }
      if (!c->outBuf.empty()) {
        Error err = co_await c->transport->write(c->outBuf);
        if (err) {
          c->fail(tagged(kConnClosed, Sprintf("%v: write: %v", kConnClosed, err), err));
          break;
        }
        // After a write the loop goes straight back, since the codec may have more to send.
        continue;
      }
      bool noStreams = c->streams.empty() && c->reserved.load() == 0;
      // The codec wants neither to read nor to write, so the session is over; the error is a
      // GOAWAY when one came.
      if (!nghttp2_session_want_read(c->sess) && !nghttp2_session_want_write(c->sess)) {
        c->fail(c->goawayLast >= 0 ? withCode(kGoaway, c->goawayCode, kGoaway.message())
                                   : Error(kConnClosed));
        break;
      }
      // After Shutdown or a GOAWAY, the connection ends once no stream is open and no slot is
      // reserved.
      if (c->shutdown && noStreams) {
        c->fail(kConnClosed);
        break;
      }
      if (c->goawayLast >= 0 && noStreams) {
        c->fail(withCode(kGoaway, c->goawayCode, kGoaway.message()));
        break;
      }
      // Waits for a notification after the epoch read at the top of the pass, so a change made
      // during the pass is not missed.
      co_await c->wake.wait(seen);
    }
    c->writerDone = true;
    c->wake.notifyAll();
  }

  static Task<void> reader(std::shared_ptr<Impl> c) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto r = co_await c->transport->read(buf);
      // The server's first frames are taken in only after our preface has
      // left the codec, so its SETTINGS ACK follows our first request as the
      // browser's does.
      for (int i = 0; i < 1000 && !c->prefaceOut && !c->ended.load(); ++i) {
        uint64_t seen = c->wake.epoch();
        if (c->prefaceOut || c->ended.load()) break;
        co_await c->wake.wait(seen);
      }
      // Checked after the read, so bytes that arrive after the connection ended are dropped.
      if (c->ended.load()) break;
      if (!r) {
        Error e = r.error();
        // Server EOF and other read errors both end the connection as kConnClosed, marked with the
        // cause for is.
        c->fail(e.is(errs::kEOF) ? tagged(kConnClosed, Sprintf("%v: the server ended the connection (%v)", kConnClosed, e), e)
                                 : tagged(kConnClosed, Sprintf("%v: read: %v", kConnClosed, e), e));
        break;
      }
      // Any bytes from the server count as activity for the ping check.
      c->lastRead = Clock::now();
      // Feeding the bytes runs the codec callbacks above, which update streams before the wake
      // below.
      ssize_t rv = nghttp2_session_mem_recv(c->sess, buf.data(), *r);
      if (rv < 0) {
        c->fail(Errorf("%w: %v", kProtocol, nghttp2_strerror(static_cast<int>(rv))));
        break;
      }
      c->wake.notifyAll();
    }
    c->readerDone = true;
    c->wake.notifyAll();
  }

  // Sends a PING and waits for its answer, `ctx` or the end of the connection.
  static Task<Error> ping(std::shared_ptr<Impl> c, Ctx ctx) {
    if (c->ended.load()) co_return c->endError();
    // Each ping gets a fresh counter value as its 8 opaque bytes, so concurrent pings are told
    // apart.
    uint64_t v = c->nextPing++;
    uint8_t opaque[8];
    std::memcpy(opaque, &v, 8);
    nghttp2_submit_ping(c->sess, NGHTTP2_FLAG_NONE, opaque);
    c->pings[v] = false;
    // Counts as submitted work, so a held preface leaves at once.
    c->kicked = true;
    c->wake.notifyAll();
    // Cancelling ctx wakes the loop, so it sees done().
    auto hook = ctx->onCancel([c] { c->wake.notifyAll(); });
    Error out;
    for (;;) {
      uint64_t seen = c->wake.epoch();
      if (c->pings[v]) break;
      if (c->ended.load()) {
        out = c->endError();
        break;
      }
      if (ctx->done()) {
        out = ctx->err();
        break;
      }
      co_await c->wake.wait(seen);
    }
    // The entry is removed in every case, so a late ACK finds no key and is ignored.
    c->pings.erase(v);
    co_return out;
  }

  // Pings a silent connection and gives it up when the answer does not come;
  // closes a connection left without streams for idleTimeout.
  static Task<void> monitor(std::shared_ptr<Impl> c) {
    Duration tick = std::chrono::seconds(1);
    // Ticks every second, or at half of readIdle when that is shorter; for example, a readIdle of
    // 1.5 s gives 750 ms.
    if (c->opts.readIdle > Duration{}) tick = std::min(tick, c->opts.readIdle / 2);
    asio::steady_timer t(c->strand);
    // fail cancels this timer through the pointer, which is cleared before the timer goes out of
    // scope.
    c->monitorTimer = &t;
    while (!c->ended.load()) {
      t.expires_after(tick);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (c->ended.load()) break;
      auto now = Clock::now();
      // Idle means no stream, no reservation and no stream close for idleTimeout.
      if (c->opts.idleTimeout > Duration{} && c->streams.empty() && c->reserved.load() == 0 &&
          now - c->lastActive >= c->opts.idleTimeout) {
        c->fail(Errorf("%w: idle for %v s", kConnClosed,
                       std::chrono::duration_cast<std::chrono::seconds>(c->opts.idleTimeout).count()));
        break;
      }
      // Silent for readIdle: the monitor pings with pingTimeout, 15 s by default, and no answer
      // fails the whole connection.
      if (c->opts.readIdle > Duration{} && now - c->lastRead >= c->opts.readIdle) {
        Duration to = c->opts.pingTimeout > Duration{} ? c->opts.pingTimeout : std::chrono::seconds(15);
        Error err = co_await ping(c, Context::WithTimeout(Context::Background(), to));
        // Counted as a lost ping only when the connection did not end in the meantime.
        if (err && !c->ended.load()) {
          if (c->opts.onCountedError) c->opts.onCountedError("conn_close_lost_ping");
          c->fail(kPingLost);
        }
      }
    }
    c->monitorTimer = nullptr;
    c->monitorDone = true;
    c->wake.notifyAll();
  }

  Error setup() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cb, onInvalidFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Window updates follow the browser's thresholds (consumed(), received()), not the codec's.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // The server's pushes are refused by ENABLE_PUSH 0 already.
    int rv = nghttp2_session_client_new2(&sess, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Errorf("http2: %v", nghttp2_strerror(rv));

    const Profile& p = opts.profile;
    std::vector<nghttp2_settings_entry> iv;
    // Only the settings the profile lists are sent, in its order; any other id is skipped.
    for (uint16_t id : p.settings) {
      uint32_t v = 0;
      switch (id) {
        case NGHTTP2_SETTINGS_HEADER_TABLE_SIZE: v = p.headerTable; break;
        case NGHTTP2_SETTINGS_ENABLE_PUSH: v = p.enablePush; break;
        case NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE: v = p.streamWindow; break;
        case NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE: v = p.maxHeaderList; break;
        default: continue;
      }
      iv.push_back({id, v});
    }
    rv = nghttp2_submit_settings(sess, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    // The connection window grows from the default 65535 by connWindow in one update, the total
    // against which received() measures half.
    if (rv == 0 && p.connWindow) rv = nghttp2_submit_window_update(sess, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(p.connWindow));
    if (rv != 0) return Errorf("http2: %v", nghttp2_strerror(rv));
    // Both idle clocks start at setup.
    lastRead = lastActive = Clock::now();
    return {};
  }

  static Task<Result<std::shared_ptr<StreamState>>> open(std::shared_ptr<Impl> c, Request req, bool reservedSlot);
};

// ---------------------------------------------------------------------------

namespace {

using ImplPtr = std::shared_ptr<Connection::Impl>;

template <class T>
Task<std::optional<T>> boxed(Task<T> t) {
  co_return std::optional<T>(co_await std::move(t));
}

// Runs `t` on the connection's strand and resumes the caller on its own executor.
template <class T>
Task<T> onStrand(const Executor& strand, Task<T> t) {
  auto r = co_await asio::co_spawn(strand, boxed(std::move(t)), asio::use_awaitable);
  co_return std::move(*r);
}

// Waits on the connection's strand until `ready` holds, the deadline passes
// or `ctx` ends. Returns false on the deadline (or context end).
template <class Pred>
Task<bool> waitFor(const ImplPtr& c, const Ctx& ctx, TimePoint deadline, Pred ready) {
  // A context cancel and the deadline timer only wake the loop; the loop itself decides what
  // happened.
  CancelHook hook;
  if (ctx) hook = ctx->onCancel([c] { c->wake.notifyAll(); });
  std::unique_ptr<asio::steady_timer> timer;
  if (deadline != kNoDeadline) {
    timer = std::make_unique<asio::steady_timer>(c->strand, deadline);
    timer->async_wait([c](boost::system::error_code) { c->wake.notifyAll(); });
  }
  for (;;) {
    uint64_t seen = c->wake.epoch();
    // ready is checked before ctx and the deadline, so a condition met right at the deadline still
    // succeeds.
    if (ready()) co_return true;
    if (ctx && ctx->done()) co_return false;
    if (deadline != kNoDeadline && Clock::now() >= deadline) co_return false;
    co_await c->wake.wait(seen);
  }
}

class StreamImpl : public Stream {
 public:
  StreamImpl(ImplPtr c, std::shared_ptr<StreamState> st) : c_(std::move(c)), st_(std::move(st)) {}
  // Dropping the stream resets it with CANCEL unless close has already run.
  ~StreamImpl() override { close(); }

  Task<Result<Response>> response(Ctx ctx) override {
    co_return co_await onStrand(c_->strand, responseOn(c_, st_, ctx));
  }
  uint32_t id() const override { return static_cast<uint32_t>(st_->id); }
  void reset(uint32_t code) override {
    // Posted, not awaited, so reset and close can run from destructors and from any thread.
    asio::post(c_->strand, [c = c_, st = st_, code] { resetOn(c, st, code); });
  }

  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    co_return co_await onStrand(c_->strand, readOn(c_, st_, buf));
  }
  Task<Error> write(std::span<const uint8_t> data) override {
    co_return co_await onStrand(c_->strand, writeOn(c_, st_, data, false));
  }
  Task<Error> closeWrite() override {
    co_return co_await onStrand(c_->strand, writeOn(c_, st_, {}, true));
  }
  void close() override {
    // Only the first close sends the reset.
    if (closed_.exchange(true)) return;
    reset(NGHTTP2_CANCEL);
  }
  void setReadDeadline(TimePoint t) override {
    asio::post(c_->strand, [c = c_, st = st_, t] {
      st->readDeadline = t;
      c->wake.notifyAll();
    });
  }
  void setWriteDeadline(TimePoint t) override {
    asio::post(c_->strand, [c = c_, st = st_, t] {
      st->writeDeadline = t;
      c->wake.notifyAll();
    });
  }
  std::string localAddress() const override { return c_->transport->localAddress(); }
  std::string remoteAddress() const override { return c_->transport->remoteAddress(); }

 private:
  static void resetOn(const ImplPtr& c, const std::shared_ptr<StreamState>& st, uint32_t code) {
    // A stream that has already closed, or whose connection has ended, sends no RST_STREAM, but
    // later calls still see kClosed.
    if (st->closed || c->ended.load()) {
      if (!st->err) st->err = Errorf("http2: stream %v: %w", st->id, errs::kClosed);
      return;
    }
    st->reset = true;
    if (!st->err) st->err = Errorf("http2: stream %v: %w", st->id, errs::kClosed);
    // Buffered body is dropped, and onData stops keeping more for this stream.
    st->body.clear();
    nghttp2_submit_rst_stream(c->sess, NGHTTP2_FLAG_NONE, st->id, code);
    c->wake.notifyAll();
  }

  static Task<Result<Response>> responseOn(ImplPtr c, std::shared_ptr<StreamState> st, Ctx ctx) {
    bool ok = co_await waitFor(c, ctx, kNoDeadline, [&] { return st->headReady || st->err || st->closed; });
    // A ready head wins over an error set later, for example by a reset after the head arrived.
    if (st->headReady) co_return st->head;
    if (st->err) co_return st->err;
    if (st->closed) co_return Errorf("http2: stream %v: %w: ended without a response", st->id, kProtocol);
    (void)ok;
    // Reached only when ctx has ended.
    co_return ctx->err();
  }

  static Task<Result<size_t>> readOn(ImplPtr c, std::shared_ptr<StreamState> st, std::span<uint8_t> buf) {
    bool ok = co_await waitFor(c, nullptr, st->readDeadline, [&] {
      return !st->body.empty() || st->err || st->remoteEnd || st->closed;
    });
    // Buffered body is served before any error or end is reported.
    if (!st->body.empty()) {
      size_t n = std::min(buf.size(), st->body.size());
      std::copy_n(st->body.begin(), n, buf.begin());
      st->body.erase(st->body.begin(), st->body.begin() + static_cast<std::ptrdiff_t>(n));
      // Window credit goes back only for bytes the application took, which gives per-stream
      // backpressure.
      if (!c->ended.load()) c->consumed(*st, n);
      co_return n;
    }
    if (st->err) co_return st->err;
    // END_STREAM with the whole body read is a clean EOF; a close without it is an unexpected EOF,
    // and the read deadline gives kTimeout.
    if (st->remoteEnd) co_return errs::kEOF;
    if (st->closed) co_return Errorf("http2: stream %v: %w", st->id, errs::kUnexpectedEOF);
    (void)ok;
    co_return errs::kTimeout;
  }

  static Task<Error> writeOn(ImplPtr c, std::shared_ptr<StreamState> st, std::span<const uint8_t> data, bool end) {
    if (st->err) co_return st->err;
    // No writes are accepted after closeWrite or once the stream has closed.
    if (st->localEnd || st->closed) co_return errs::kClosedPipe;
    st->out.insert(st->out.end(), data.begin(), data.end());
    if (end) st->localEnd = true;
    // Resumes the data source that readBody deferred when the buffer ran dry.
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(c->sess, st->id);
    }
    c->wake.notifyAll();
    // Waits until readBody has taken every byte, not until the server has received them.
    bool ok = co_await waitFor(c, nullptr, st->writeDeadline, [&] { return st->out.empty() || st->err || st->closed; });
    if (st->err) co_return st->err;
    // Bytes still queued mean either the stream closed without an error (kClosedPipe) or the write
    // deadline passed (kTimeout).
    if (!st->out.empty()) co_return ok ? Error(errs::kClosedPipe) : Error(errs::kTimeout);
    co_return Error{};
  }

  ImplPtr c_;
  std::shared_ptr<StreamState> st_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Task<Result<std::shared_ptr<StreamState>>> Connection::Impl::open(std::shared_ptr<Impl> c, Request req,
                                                                 bool reservedSlot) {
  // A reservation taken by Open was already removed from `reserved`; its
  // slot in `active` is kept on success and given back on failure.
  auto release = [&] {
    if (reservedSlot) c->active.fetch_sub(1);
  };
  if (c->ended.load()) {
    release();
    co_return tagged(kConnUnusable, Sprintf("%v: %v", kConnUnusable, c->endError()), c->endError());
  }
  if (c->goawayLast >= 0) {
    release();
    co_return withCode(kGoaway, c->goawayCode, Errorf("%w: %v", kConnUnusable, kGoaway.message()).message());
  }
  // Covers a Shutdown and a used-up stream id space.
  if (c->shutdown || !c->usable.load()) {
    release();
    co_return Error(kConnUnusable);
  }
  // Pseudo-headers in the profile's order, then the regular ones in the
  // browser's order for the kind of request.
  std::vector<nghttp2_nv> nva;
  auto add = [&](const std::string& n, const std::string& v) {
    // The pairs point into req's strings, which stay alive through nghttp2_submit_request below.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  // Only the four pseudo-headers the profile names are sent, in the profile's order.
  for (const auto& name : c->opts.profile.pseudo) {
    if (name == ":method") add(name, req.method);
    else if (name == ":authority") add(name, req.authority);
    else if (name == ":scheme") add(name, req.scheme);
    else if (name == ":path") add(name, req.path);
  }
  // Names are lowercased, as HTTP/2 requires, before the profile orders them.
  for (auto& h : req.headers) h.name = lower(h.name);
  OrderHeaders(c->opts.profile, req.headers);
  for (const auto& h : req.headers) add(h.name, h.value);

  auto st = std::make_shared<StreamState>();
  st->urgency = Urgency(req.headers);
  st->localEnd = !req.hasBody;
  st->piece = c->opts.profile.maxDataFrame;
  // A request's dataPiece can only shrink the profile's DATA frame size.
  if (req.dataPiece) st->piece = std::min<size_t>(st->piece, req.dataPiece);
  // The next id is passed only while it fits in int32; otherwise -1 is passed.
  int32_t next = nghttp2_session_get_next_stream_id(c->sess) <= INT32_MAX
                     ? static_cast<int32_t>(nghttp2_session_get_next_stream_id(c->sess))
                     : -1;
  PrioritySpec ps = c->prio.next(next, st->urgency);
  nghttp2_priority_spec spec;
  nghttp2_priority_spec_init(&spec, ps.dependency, ps.weight, ps.exclusive ? 1 : 0);
  nghttp2_data_provider dp{};
  dp.read_callback = readBody;
  // A request without a body gets no data provider, so its HEADERS carry END_STREAM.
  int32_t id = nghttp2_submit_request(c->sess, &spec, nva.data(), nva.size(), req.hasBody ? &dp : nullptr, nullptr);
  if (id < 0) {
    release();
    c->updateUsable();
    co_return Errorf("%w: %v", kConnUnusable, nghttp2_strerror(id));
  }
  st->id = id;
  c->prio.opened(id, st->urgency);
  c->kicked = true;
  // Registered after submitting, since the id is known only then; the codec reports on it once the
  // writer drains the session.
  c->streams[id] = st;
  // A reserved slot is already counted in active; an open without one adds its own.
  if (!reservedSlot) c->active.fetch_add(1);
  c->updateUsable();
  c->wake.notifyAll();
  co_return st;
}

// ---------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() { Close(); }

Task<Result<std::shared_ptr<Connection>>> Connection::Start(Ctx ctx, ConnPtr transport, Options opts) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Impl>();
  // All session work runs on one strand of the caller's executor.
  c->strand = asio::make_strand(ex);
  c->transport = std::move(transport);
  c->opts = std::move(opts);
  // The transport is closed on each early return, since no loop owns it yet.
  if (ctx && ctx->done()) {
    c->transport->close();
    co_return ctx->err();
  }
  if (Error err = c->setup()) {
    c->transport->close();
    co_return err;
  }
  c->updateUsable();
  // Each loop holds the Impl alive until it finishes.
  Spawn(c->strand, Impl::writer(c));
  Spawn(c->strand, Impl::reader(c));
  Spawn(c->strand, Impl::monitor(c));
  co_return std::shared_ptr<Connection>(new Connection(c));
}

Task<Result<std::shared_ptr<Stream>>> Connection::Open(Ctx ctx, Request req) {
  auto c = impl_;
  if (ctx && ctx->done()) co_return ctx->err();
  bool slot = false;
  // Takes one outstanding reservation if there is any; the compare-exchange keeps two opens from
  // taking the same one.
  for (int r = c->reserved.load(); r > 0;) {
    if (c->reserved.compare_exchange_weak(r, r - 1)) {
      slot = true;
      break;
    }
  }
  auto r = co_await onStrand(c->strand, Impl::open(c, std::move(req), slot));
  if (!r) co_return r.error();
  co_return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(c, *r));
}

Task<Error> Connection::Ping(Ctx ctx) {
  // A named context: GCC 12 destroys a conditional's temporary twice when it
  // is an argument inside a co_await expression.
  Ctx use = ctx ? ctx : Context::Background();
  co_return co_await onStrand(impl_->strand, Impl::ping(impl_, use));
}

void Connection::Shutdown() {
  // Only the first Shutdown sends GOAWAY; usable turns off at once, on the calling thread.
  if (impl_->shutdown.exchange(true)) return;
  impl_->usable.store(false);
  asio::post(impl_->strand, [c = impl_] {
    if (c->ended.load()) return;
    // GOAWAY with last stream id 0 and NO_ERROR; the writer ends the connection once no stream or
    // reservation remains.
    nghttp2_submit_goaway(c->sess, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    c->kicked = true;
    c->wake.notifyAll();
  });
}

void Connection::Close() { Close(kConnClosed); }

void Connection::Close(Error why) {
  // usable turns off and the transport closes at once; the streams are failed with why later, on
  // the strand.
  impl_->usable.store(false);
  impl_->transport->close();
  impl_->wake.notifyAll();
  asio::post(impl_->strand, [c = impl_, why] {
    if (!c->ended.load()) c->fail(why);
  });
}

bool Connection::Usable() const { return impl_->usable.load(); }

bool Connection::Reserve() {
  auto& c = *impl_;
  // Succeeds only while usable and while active (open streams plus reservations) is below the
  // server's limit; for example, with a limit of 100 and 99 active, one Reserve wins and the next
  // fails.
  int a = c.active.load();
  for (;;) {
    if (!c.usable.load() || a >= static_cast<int>(std::min<uint32_t>(c.maxConcurrent.load(), INT32_MAX))) return false;
    if (c.active.compare_exchange_weak(a, a + 1)) break;
  }
  // reserved is raised after active, so Open only takes a reservation whose slot is already
  // counted.
  c.reserved.fetch_add(1);
  return true;
}

int Connection::activeStreams() const { return impl_->active.load(); }

Error Connection::closedError() const { return impl_->endError(); }

Task<Error> Connection::Done() {
  auto c = impl_;
  // Waits until the connection has ended and all three loops have stopped, then reports why it
  // ended.
  co_return co_await onStrand(c->strand, [](ImplPtr c) -> Task<Error> {
        // Ended, and the reader, writer and monitor have let go of it.
        co_await waitFor(c, nullptr, kNoDeadline,
                         [&] { return c->ended.load() && c->writerDone && c->readerDone && c->monitorDone; });
        co_return c->endError();
      }(c));
}

std::string Connection::localAddress() const { return impl_->transport->localAddress(); }
std::string Connection::remoteAddress() const { return impl_->transport->remoteAddress(); }

}  // namespace sb::wire::http2
