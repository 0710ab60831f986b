// The per-path HTTP/2 connection pool: one live connection to the server,
// replaced when it has lived long enough (by age and by bytes, with random
// spread), with a spare prepared before that moment so the switch costs no
// handshake on the user's path; old connections are retired gracefully,
// idle ones are checked with a ping, and the end of each is reported.
//
// The pool runs on its own strand; age and idle decisions read the clock it
// is given, so tests move time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/context.h"
#include "core/result.h"
#include "wire/http2/client.h"
#include "wire/outcome.h"

namespace sb::wire::http2 {

// Time for the pool's age and idle decisions.
class MuxClock {
 public:
  virtual ~MuxClock() = default;
  virtual TimePoint now() const = 0;
};
// The monotonic clock.
std::shared_ptr<MuxClock> SystemMuxClock();
// A clock that moves only when told.
class ManualClock : public MuxClock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(t_.load())); }
  void advance(Duration d) { t_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

 private:
  std::atomic<int64_t> t_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};

struct MuxConfig {
  MuxConfig() = default;
  // The secured connection to the server (TLS, ALPN h2).
  std::function<Task<Result<ConnPtr>>(const Ctx&)> dial;
  // The connections' settings (profile, read-idle ping, idle time-out).
  Options conn;
  // Called on every new connection before it is used.
  std::function<Task<Error>(const Ctx&, std::shared_ptr<Connection>)> warm;
  Duration retirePing = std::chrono::seconds(10);
  Duration maxAge{};      // 0 = none
  int64_t maxBytes = 0;   // 0 = none
  double spread = 0;      // random spread of both limits
  double ahead = 0;       // share of a limit after which a spare is prepared; 0 = never
  Duration probeIdle{};   // a connection unused this long is pinged when next used; 0 = never
  bool gather = false;    // request bodies leave in DATA frames of at most 16375 bytes
  // Whether the handshake gate currently holds new handshakes to this server.
  std::function<bool()> held;
  // How each connection ended, its bytes read plus written, and when it was made.
  std::function<void(ConnEnd, int64_t bytes, std::chrono::system_clock::time_point made)> onEnd;
  std::shared_ptr<MuxClock> clock;       // none: the monotonic clock
  std::function<double()> random;        // uniform in [0, 1); none: a seeded generator
};

// The answer to a stream request was not 200.
extern const Error kStatus;  // marks "h2mux: the server answered <status>"
// The status code carried by an error marked kStatus; 0 when none.
int StatusCode(const Error& err);

// One request as a byte stream: read = answer body, write = request body,
// closeWrite = END_STREAM. A status other than 200 fails the next read (or
// a failed write) with "h2mux: the server answered <status>".
class MuxStream : public Conn {
 public:
  virtual Task<Result<Response>> response(Ctx ctx) = 0;
  // Bytes read plus written on the stream's connection; -1 when unknown.
  virtual int64_t connBytes() const = 0;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  struct Impl;
  static std::shared_ptr<Mux> New(MuxConfig cfg);
  ~Mux();

  // The connection to run one request on, with one request slot reserved.
  Task<Result<std::shared_ptr<Connection>>> client(Ctx ctx);
  // Opens a request stream. `headers` (optional) is called once a connection
  // has been obtained and adds to req.headers. A GET refused before the
  // server saw it is retried every 200 ms for up to 10 s.
  Task<Result<std::shared_ptr<MuxStream>>> openStream(Ctx ctx, Request req,
                                                      std::function<std::vector<Header>()> headers = nullptr);
  // A whole request whose answer body is read and discarded; a status other
  // than 200 is "h2mux: upload answered <status>".
  Task<Error> Do(Ctx ctx, Request req, std::string body);

  // True when the next request would have to dial.
  bool needsDial() const;
  // The current connection exists and can take a new request.
  bool usable() const;
  // Forgets connections made before `t` (on the pool's clock).
  void refresh(TimePoint t);
  // Drops the spare, closes the current connection.
  void Close();

  // For tests and the report: the current connection's limits after spread,
  // and how many dials were made.
  Duration ageLimit() const;
  int64_t byteLimit() const;
  int dials() const;
  bool hasSpare() const;

  explicit Mux(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// A reason phrase for an HTTP status ("403 Forbidden"); the number alone when unknown.
std::string StatusText(int code);

}  // namespace sb::wire::http2
