/*
 * Proves that the switchboard can carry traffic by making a real HTTPS GET through it, in process.
 * The transport's dial hook makes an in-memory pipe and gives the far end to the switchboard's
 * ServeConn on a strand of its own. It then speaks a SOCKS5 CONNECT over the near end through
 * SocksOpen. Session::prove tries the given probe address and, when that fails with no body bytes,
 * tries the no-content probe once. proveOver times the first byte and the whole body, and counts
 * bytes into proofRead_ and proofSize_ as it reads. It then polls the switchboard's receipts to
 * learn which path and rail carried the download.
 */
#include "service/prove.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/format.h"
#include "core/pipe.h"
#include "core/runtime.h"
#include "service/session.h"
#include "wire/browser/transport.h"
#include "wire/io.h"

namespace sb::service {

// Its message becomes Proof.Error when the probe address does not parse as a URI or its scheme is
// not https.
const Error kProbeNotHTTPS = Error::New("probe url must be https");

namespace {

using std::chrono::milliseconds;

// Bounds the round trip and the body read together; the context made from it is also cancelled
// explicitly on every return of proveOver.
constexpr auto kProofLimit = std::chrono::seconds(15);
// Receipt polling looks every 50 ms for up to 3 s after the body is read, so about 60 looks at
// most.
constexpr auto kPathLookStep = milliseconds(50);
constexpr auto kPathLookFor = std::chrono::seconds(3);

// Fills all of `buf` or fails; ConnIO adapts the connection so readFull can loop over short reads.
Task<Error> ReadN(Conn& c, std::span<uint8_t> buf) {
  wire::ConnIO io(c);
  co_return co_await wire::readFull(io, buf);
}

// Whole milliseconds on the monotonic Clock since t0, truncated toward zero.
int64_t Since(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

// "host:port" (IPv6 in brackets) into its parts; the port a 16-bit decimal.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& addr) {
  // Splitting at the last colon keeps an IPv6 address's inner colons in the host: "[::1]:443"
  // gives host "::1" and port 443.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("address %s: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // An empty port, a sign, trailing text such as "80x", or a value over 65535 is refused;
  // from_chars also reports overflow of the unsigned value.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Errorf("address %s: invalid port", addr);
  }
  return std::make_pair(host, static_cast<int>(p));
}

// The switchboard's far end of an in-process connection. The task keeps the
// switchboard alive: ServeConn itself does not, and a flow may outlive the
// proof and the run that made it.
Task<void> ServeHeld(std::shared_ptr<switchboard::Switchboard> sb, Ctx ctx, ConnPtr conn) {
  // The shared_ptr parameter lives in the coroutine frame until ServeConn returns, so the
  // switchboard stays alive that long.
  co_await sb->ServeConn(std::move(ctx), std::move(conn));
}

}  // namespace

Task<Error> SocksOpen(Conn& c, const std::string& user, const std::string& pass, const std::string& host,
                      int port) {
  // Each length goes into a single byte of the username/password exchange, so 255 is the most
  // either can be.
  if (user.size() > 255 || pass.size() > 255) co_return Error::New("socks: credentials too long");
  // Greeting: version 5, one method offered, which is 2 (username and password) when a user is
  // given and 0 (no login) otherwise.
  std::vector<uint8_t> hello = {5, 1, static_cast<uint8_t>(user.empty() ? 0 : 2)};
  if (Error e = co_await c.write(hello); e) co_return e;
  uint8_t method[2];
  if (Error e = co_await ReadN(c, method); e) co_return e;
  if (method[0] != 5) co_return Errorf("socks: version %d", static_cast<int>(method[0]));
  // The username/password exchange runs only when the server picked method 2 and a user was given;
  // only the status byte of the reply is checked, and any non-zero value is a refusal.
  if (method[1] == 2 && !user.empty()) {
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(user.size())};
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(pass.size()));
    auth.insert(auth.end(), pass.begin(), pass.end());
    if (Error e = co_await c.write(auth); e) co_return e;
    uint8_t status[2];
    if (Error e = co_await ReadN(c, status); e) co_return e;
    if (status[1] != 0) co_return Error::New("socks: bad credentials");
  } else if (method[1] != 0) {
    co_return Error::New("socks: no acceptable authentication method");
  }

  // CONNECT request: version 5, command 1, reserved 0, then an address type. Type 1 takes 4 bytes
  // for IPv4, type 4 takes 16 bytes for IPv6, and type 3 takes a length byte and a name.
  std::vector<uint8_t> req = {5, 1, 0};
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    req.push_back(1);
    auto b = ip.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!ec) {
    req.push_back(4);
    auto b = ip.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    // A name must fit its length byte and cannot be empty.
    if (host.empty() || host.size() > 255) co_return Errorf("socks: bad host %q", host);
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // The port goes big-endian: 443 gives the bytes 0x01 and 0xBB.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (Error e = co_await c.write(req); e) co_return e;

  // The reply header is version, reply code, reserved and address type. The bound address after it
  // must be read off too, so that the stream starts at the tunnelled data.
  uint8_t head[4];
  if (Error e = co_await ReadN(c, head); e) co_return e;
  if (head[0] != 5) co_return Errorf("socks: version %d", static_cast<int>(head[0]));
  if (head[1] != 0) co_return Errorf("socks: connect failed with code %d", static_cast<int>(head[1]));
  size_t rest = 0;
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      uint8_t n = 0;
      if (Error e = co_await ReadN(c, std::span(&n, 1)); e) co_return e;
      // For a name, the length byte is followed by the name and two port bytes; adding 2u widens
      // first, so n = 255 gives 257 rather than wrapping.
      rest = n + 2u;
      break;
    }
    default:
      co_return Errorf("socks: address type %d", static_cast<int>(head[3]));
  }
  std::vector<uint8_t> bound(rest);
  // The bound address is discarded; only the read's error is returned.
  co_return co_await ReadN(c, bound);
}

Task<Proof> Session::prove(Ctx ctx, std::shared_ptr<switchboard::Switchboard> sb, std::string user,
                           std::string pass, std::string probe) {
  Proof first = co_await proveOver(ctx, sb, user, pass, probe);
  // The second try happens only when the first failed without a single body byte, the probe was
  // not already the no-content address, and the caller's context is live. If the second also
  // fails, the first attempt's Proof is returned.
  if (first.OK || first.Bytes != 0 || probe == settings_.probeNoContent || ctx->done()) co_return first;
  Proof second = co_await proveOver(ctx, sb, user, pass, settings_.probeNoContent);
  co_return second.OK ? second : first;
}

Task<Proof> Session::proveOver(Ctx ctx, std::shared_ptr<switchboard::Switchboard> sb, std::string user,
                               std::string pass, std::string probe) {
  // Reset for each attempt, so these counters show only this attempt's progress. proofSize_ stays
  // 0 until the headers arrive.
  proofRead_ = 0;
  proofSize_ = 0;
  Proof p;
  auto url = boost::urls::parse_uri(probe);
  if (!url || url->scheme() != "https") {
    p.Error = kProbeNotHTTPS.message();
    co_return p;
  }
  // Lowercased, and stripped of IPv6 brackets, for comparison with the receipts' Dst further down.
  std::string probeHost(url->host_address());
  std::transform(probeHost.begin(), probeHost.end(), probeHost.begin(), [](unsigned char c) { return std::tolower(c); });
  if (probeHost.size() >= 2 && probeHost.front() == '[') probeHost = probeHost.substr(1, probeHost.size() - 2);

  // Ends after 15 s or when ctx ends, whichever comes first.
  Ctx limit = Context::WithTimeout(ctx, kProofLimit);
  // The wall-clock start is compared with the receipts' AtMs; t0 on the monotonic clock measures
  // durations.
  const int64_t startWall = switchboard::nowMs();
  const auto t0 = Clock::now();

  wire::browser::BrowserTransport tr;
  tr.RootCAs = settings_.roots;
  tr.Dial = [sb, user, pass](const Ctx& c, const std::string&, const std::string& address)
      -> Task<Result<ConnPtr>> {
    // Parameters, not captures, keep what the coroutine uses alive.
    return [](Ctx c, std::shared_ptr<switchboard::Switchboard> sb, std::string user, std::string pass,
              std::string address) -> Task<Result<ConnPtr>> {
      // The transport passes "host:port"; the network argument is ignored.
      auto hp = SplitHostPort(address);
      if (!hp) co_return hp.error();
      // Two connected in-memory ends: far reaches the switchboard as if a SOCKS client had
      // connected to it.
      auto [near, far] = Pipe();
      auto ex = co_await boost::asio::this_coro::executor;
      // Runs on a new strand of the current executor, so the switchboard serves `far` while this
      // coroutine speaks SOCKS over `near`.
      Spawn(NewStrand(ex), ServeHeld(sb, c, std::move(far)));
      // While the hook is held, cancelling c closes `near`, which makes a pending SocksOpen read
      // fail instead of waiting. The hook is released when this coroutine returns.
      auto hook = c->onCancel([raw = near.get()] { raw->close(); });
      if (Error e = co_await SocksOpen(*near, user, pass, hp->first, hp->second); e) {
        // Closing `near` on failure lets the switchboard's side see the end of the connection.
        near->close();
        co_return e;
      }
      co_return std::move(near);
    }(c, sb, user, pass, address);
  };

  wire::browser::Request req("GET", probe);
  req.headers.set("User-Agent", std::string("solbrent-probe/") + kVersion);
  // The request runs under `limit`, so the 15 s bound applies to it.
  req.ctx = limit;
  auto resp = co_await tr.RoundTrip(std::move(req));
  // On failure, Ms is the time spent so far and Bytes stays 0; that is the case prove() retries
  // with the no-content probe.
  if (!resp) {
    p.Ms = Since(t0);
    p.Error = resp.error().message();
    co_await tr.Shutdown();
    limit->cancel();
    co_return p;
  }
  // First byte here means the response headers have arrived.
  p.FirstByteMs = Since(t0);
  int64_t size = -1;
  // size stays -1 unless Content-Length parses completely as a number; "12a" or a missing header
  // leave -1.
  if (std::string cl = resp->headers.get("Content-Length"); !cl.empty()) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && end == cl.data() + cl.size()) size = v;
  }
  proofSize_ = size;
  std::vector<uint8_t> buf(16384);
  Error readErr;
  // Reads until end of body; kEOF is the normal end, and any other error is kept. Every chunk
  // counts into both the Proof and proofRead_.
  for (;;) {
    auto n = co_await resp->body->read(buf);
    if (!n) {
      if (!n.error().is(errs::kEOF)) readErr = n.error();
      break;
    }
    p.Bytes += static_cast<int64_t>(*n);
    proofRead_ += static_cast<int64_t>(*n);
  }
  resp->body->close();
  p.Ms = Since(t0);
  // A read error outranks the status. Any 2xx is success, including a 204 with zero bytes; any
  // other status reads like "HTTP 404".
  if (readErr) {
    p.Error = readErr.message();
  } else if (resp->status >= 200 && resp->status <= 299) {
    p.OK = true;
  } else {
    p.Error = Sprintf("HTTP %d", resp->status);
  }

  // The path that carried it: the newest receipt for the probe's host since
  // this proof began. Receipts land when flows end, a little after the body.
  const auto lookUntil = Clock::now() + kPathLookFor;
  // Scans newest first. AtMs must not precede this proof, which excludes earlier flows to the same
  // host, and FirstByteMs >= 0 requires that the flow received data. No match is not a failure:
  // Path and Rail stay empty.
  for (;;) {
    auto receipts = sb->Receipts();  // oldest first
    for (auto it = receipts.rbegin(); it != receipts.rend(); ++it) {
      const auto& r = *it;
      if (r.Dst == probeHost && r.AtMs >= startWall && r.FirstByteMs >= 0) {
        p.Path = r.Path;
        break;
      }
    }
    if (!p.Path.empty() || Clock::now() >= lookUntil || ctx->done()) break;
    // The pause uses ctx, not limit, so the receipt wait can run past the 15 s bound.
    if (Error e = co_await Sleep(ctx, kPathLookStep); e) break;
  }
  if (!p.Path.empty()) {
    // Rail is looked up by path ID in the current status; if several entries match, the last one
    // wins.
    for (const auto& ps : sb->GetStatus().Paths) {
      if (ps.ID == p.Path) p.Rail = ps.Rail;
    }
  }
  // Both exits shut the transport down and cancel limit, so neither its connections nor its timer
  // outlive the proof.
  co_await tr.Shutdown();
  limit->cancel();
  co_return p;
}

}  // namespace sb::service
