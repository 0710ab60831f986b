/*
 * Fakes every hook a service Session calls, so tests script catalogue fetches, proofs, sleeps,
 * timers and the clock while the switchboards stay real. The constructor installs the fakes; a
 * test fills `answers`, `proofs` and the hold flags, then calls Start, and drives the session with
 * Ask while the runtime's threads run it. Each fake takes `mu` while it records into `events`,
 * `sleeps`, `afters` and `fires`, so a test must hold `mu` to read them. The file also has helpers
 * for catalogue JSON, temporary folders, captured log lines, polling and a SOCKS5 client.
 */
#include "session_fixture.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <sstream>

#include "core/format.h"
#include "core/socket_conn.h"
#include "service/prove.h"

namespace sb::service::testing {

namespace fs = std::filesystem;

// Each path's URI ends with its port and a `#id` fragment. `labels` is written only when `rail` is
// non-empty, and `probe_urls` only when `probes` is non-empty. The same arguments give the same
// text, so tests compare saved catalogue text against a fresh call.
std::string CatalogueDoc(const std::vector<std::pair<std::string, int>>& paths,
                         const std::vector<std::string>& probes, const std::string& title, const std::string& rail) {
  boost::json::object doc;
  doc["title"] = title;
  boost::json::array ps;
  for (const auto& [id, port] : paths) {
    boost::json::object p;
    p["id"] = id;
    // aes-256-gcm with the password "secret".
    p["uri"] = "ss://YWVzLTI1Ni1nY206c2VjcmV0@127.0.0.1:" + std::to_string(port) + "#" + id;
    if (!rail.empty()) p["labels"] = boost::json::object{{"rail", rail}};
    ps.push_back(std::move(p));
  }
  doc["paths"] = std::move(ps);
  if (!probes.empty()) {
    boost::json::array pr;
    for (const auto& u : probes) pr.emplace_back(u);
    doc["probe_urls"] = std::move(pr);
  }
  return boost::json::serialize(doc);
}

TempDir::TempDir() {
  // mkdtemp needs the trailing XXXXXX and a writable buffer, and it rewrites that buffer in place.
  std::string tmpl = (fs::temp_directory_path() / "session-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  fs::remove_all(path_, ec);
}

LogFn LogLines::fn() {
  // The closure captures `this`, so the LogLines must outlive every holder of the function. The
  // mutex is there because the session logs from the runtime's threads.
  return LogFn([this](std::string_view m) {
    std::lock_guard lk(mu);
    lines.emplace_back(m);
  });
}

bool LogLines::has(const std::string& prefix) {
  std::lock_guard lk(mu);
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

std::vector<std::string> LogLines::all() {
  std::lock_guard lk(mu);
  // Returns a copy made under the lock, so callers can read it while logging goes on.
  return lines;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The predicate is tried before the deadline is checked, so a zero limit still tries it once
    // and a true result at the limit wins.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {
struct FakeSystem : System {
  void Down() override {}
};
}  // namespace

// Tests may replace any of these hooks before Start.
SessionFixture::SessionFixture() {
  // The system mode with a system that comes up and an engine that starts.
  hooks.Up = [](const std::vector<std::string>&, LogFn) -> Result<SystemPtr> {
    return SystemPtr(std::make_shared<FakeSystem>());
  };
  hooks.Serve = [](Ctx, SystemPtr, ConnHandler, std::string, std::string, LogFn) -> Task<Error> {
    co_return Error();
  };
  hooks.Fetch = [this](Ctx, std::string source) -> Task<Result<catalogue::Fetched>> {
    // Only an exact match on the source string is answered; any other source gets this error.
    Result<catalogue::Fetched> r = Error::New("catalogue: no answer scripted");
    {
      std::lock_guard lk(mu);
      events.push_back("fetch");
      auto it = answers.find(source);
      if (it != answers.end()) r = it->second;
    }
    co_return r;
  };
  hooks.Prove = [this](Ctx ctx, std::shared_ptr<switchboard::Switchboard>, std::string, std::string,
                       std::string) -> Task<Proof> {
    bool hold;
    Proof p;
    p.OK = true;
    p.Path = "a";
    // Default proof: OK on path "a". A queued proof replaces all of it, fields left unset
    // included.
    p.Bytes = 262144;
    {
      std::lock_guard lk(mu);
      events.push_back("prove");
      // Records the state shown when the proof begins; "" if no session exists yet.
      statesAtProve.push_back(s ? StateJSON(s->CurrentState()) : "");
      // Read once per proof, so clearing holdProofs later does not release a proof that is already
      // held.
      hold = holdProofs;
      if (!proofs.empty()) {
        p = proofs.front();
        proofs.pop_front();
      }
    }
    if (hold) {
      // A held proof ends only when its run's context ends, and is then reported as failed.
      co_await ctx->wait();
      p.OK = false;
      p.Error = "context canceled";
    }
    {
      std::lock_guard lk(mu);
      events.push_back("proved");
    }
    co_return p;
  };
  hooks.Sleep = [this](Ctx ctx, Duration d) -> Task<bool> {
    bool hold;
    {
      std::lock_guard lk(mu);
      // Compared before the push, so holdSleepsFrom = 2 lets sleeps 0 and 1 pass and holds the
      // third one onward; SIZE_MAX holds none.
      hold = sleeps.size() >= holdSleepsFrom;
      sleeps.push_back(d);
      // With sleepsPassTime, a 5 s sleep moves `now` by 5000 ms.
      if (sleepsPassTime) now += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
    if (hold) co_await ctx->wait();
    // Returns false when the context ended, so a held sleep reports cancellation.
    co_return !ctx->done();
  };
  hooks.After = [this](Duration d, std::function<void()> fire) -> std::shared_ptr<void> {
    std::lock_guard lk(mu);
    afters.push_back(d);
    fires.push_back(std::move(fire));
    // Returns no handle, and the callback runs only through FireTimer.
    return nullptr;
  };
  hooks.NowMs = [this] { return now.load(); };
}

SessionFixture::~SessionFixture() {
  if (s) s->Close(false);
}

void SessionFixture::Start(ProviderSettings settings) {
  // Each call makes a new session over the same folder, so a restart after Close reads the saved
  // prefs back.
  s = Session::New(dir.path(), hooks, log.fn(), rt.executor(), std::move(settings));
}

std::string SessionFixture::Ask(const std::string& line) {
  std::string reply;
  // The coroutine takes its arguments by value, so the session pointer and the line live in its
  // frame across suspensions; the reply is read after RunSync returns.
  RunSync(rt.executor(), [](std::shared_ptr<Session> s, std::string line, std::string* out) -> Task<void> {
    *out = co_await s->Handle(line);
  }(s, line + "\n", &reply));
  return reply;
}

std::string SessionFixture::StateText() { return StateJSON(s->CurrentState()); }

bool SessionFixture::WaitState(const std::string& json, std::chrono::milliseconds limit) {
  bool ok = WaitFor([&] { return StateText() == json; }, limit);
  // ADD_FAILURE is non-fatal; the bool lets the caller ASSERT on it. The match is on exact JSON
  // text, so key order counts.
  if (!ok) ADD_FAILURE() << "state is " << StateText() << ", waited for " << json;
  return ok;
}

bool SessionFixture::WaitStateName(const std::string& name) {
  bool ok = WaitFor([&] { return s->CurrentState().Name == name; });
  if (!ok) ADD_FAILURE() << "state is " << StateText() << ", waited for " << name;
  return ok;
}

void SessionFixture::Answer(const std::string& source, const std::string& body,
                            std::optional<catalogue::Provider> provider) {
  catalogue::Fetched f;
  f.body = body;
  f.provider = std::move(provider);
  std::lock_guard lk(mu);
  // Replaces any earlier answer or refusal for the same source.
  answers.insert_or_assign(source, Result<catalogue::Fetched>(f));
}

void SessionFixture::Refuse(const std::string& source, const std::string& message) {
  std::lock_guard lk(mu);
  answers.insert_or_assign(source, Result<catalogue::Fetched>(Error::New(message)));
}

bool SessionFixture::FireTimer() {
  std::function<void()> fire;
  {
    std::lock_guard lk(mu);
    if (fires.empty()) return false;
    // Copies the newest callback and does not remove it, so calling again fires the same timer
    // again. The callback runs outside the lock because it may reach After, which takes `mu`.
    fire = fires.back();
  }
  fire();
  return true;
}

size_t SessionFixture::TimersSet() {
  // Counts every After call so far, fired or not.
  std::lock_guard lk(mu);
  return afters.size();
}

namespace {

Task<void> SocksTalk(std::string addr, std::string user, std::string pass, std::string host, int port,
                     std::string* out) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  // Splits at the last colon, so the port is whatever follows it.
  auto colon = addr.rfind(':');
  asio::ip::tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                             static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  auto [ec] = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  // A failed TCP connect is reported as "refused", meaning nothing is listening.
  if (ec) {
    *out = "refused";
    co_return;
  }
  ConnPtr c = WrapSocket(std::move(sock));
  Error e = co_await SocksOpen(*c, user, pass, host, port);
  *out = e ? e.message() : "connected";
  c->close();
}

}  // namespace

std::string SocksThrough(Runtime& rt, const std::string& addr, const std::string& user, const std::string& pass,
                         const std::string& host, int port) {
  std::string out;
  RunSync(rt.executor(), SocksTalk(addr, user, pass, host, port, &out));
  return out;
}

}  // namespace sb::service::testing
