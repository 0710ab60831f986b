// The control socket's requests: one JSON object per line in, one JSON reply
// out. Replies built from maps keep their keys in byte order.
#include <boost/json.hpp>

#include "catalogue/provider.h"
#include "core/format.h"
#include "service/live.h"
#include "service/password.h"
#include "service/proxy_listener.h"
#include "service/request.h"
#include "service/session.h"
#include "switchboard/direct/direct_names.h"
#include "switchboard/status.h"

namespace sb::service {
namespace json = boost::json;

namespace {

constexpr std::string_view kBadRequest = R"({"error":"bad request","ok":false})";
constexpr std::string_view kUnknownOp = R"({"error":"unknown op","ok":false})";
constexpr std::string_view kOK = R"({"ok":true})";
// Stands in for a reply that cannot be written as JSON ("ok" first).
constexpr std::string_view kEncoding = R"({"ok":false,"error":"encoding"})";

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF): the JSON writer passes text through as it is.
bool ValidUTF8(std::string_view s) {
  // Walks one sequence at a time: the lead byte gives the count n of continuation bytes and its
  // payload bits, and each continuation byte adds six more bits. For example C3 A9 gives n = 1 and
  // cp = (0x03 << 6) | 0x29 = 0xE9.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      // A stray continuation byte (0x80-0xBF) or a lead byte of 0xF8-0xFF cannot start any
      // sequence.
      return false;
    }
    // The last continuation byte sits at i + n, so that index must lie inside the text, and a
    // sequence cut off at the end is rejected.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // kMin[n] is the smallest code point that needs n continuation bytes. C0 80 decodes to 0,
    // which is below kMin[1] = 0x80, so it is refused as overlong.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The writer escapes the message. Inserting "error" before "ok" keeps the keys in byte order,
// matching the fixed replies above.
std::string Failure(std::string_view message) {
  json::object o;
  o["error"] = message;
  o["ok"] = false;
  return json::serialize(o);
}

// Wraps text, which is often itself serialized JSON, as the string value of "text", so the client
// decodes such replies twice.
std::string Text(std::string_view text) {
  json::object o;
  o["text"] = text;
  return json::serialize(o);
}


}  // namespace

// Every reply passes the UTF-8 check, so text taken from requests, catalogues or errors never
// reaches the client malformed. A bad reply is replaced whole by kEncoding.
Task<std::string> Session::Handle(std::string line) {
  std::string reply = co_await handle(std::move(line));
  if (!ValidUTF8(reply)) co_return std::string(kEncoding);
  co_return reply;
}

// Dispatches on the request's op. A line that does not decode gets kBadRequest, and an op that
// matches none of the names below gets kUnknownOp. Only the import branch suspends; every other
// branch answers at once.
Task<std::string> Session::handle(std::string line) {
  auto req = DecodeRequest(line);
  if (!req) co_return std::string(kBadRequest);
  const ControlRequest& r = *req;
  if (r.op == "connect") {
    Connect();
    co_return std::string(kOK);
  }
  if (r.op == "disconnect") {
    Disconnect();
    co_return std::string(kOK);
  }
  if (r.op == "state") co_return StateJSON(CurrentState());
  if (r.op == "status") co_return Text(statusText());
  if (r.op == "progress") {
    json::object o;
    // The two atomics are loaded one after the other without the session lock.
    o["bytes"] = proofRead_.load();
    o["total"] = proofSize_.load();
    co_return Text(json::serialize(o));
  }
  if (r.op == "version") co_return Text(kVersion);
  if (r.op == "prefs") {
    Prefs p = CurrentPrefs();
    json::object o;
    o["autostart"] = p.Autostart;
    o["direct"] = p.Direct;
    // The listen address falls back to the default when unset. The stored password hash is not
    // part of this reply.
    o["listen"] = p.listenAddr();
    o["mode"] = p.proxyMode() ? kModeProxy : kModeSystem;
    o["paths"] = p.Paths;
    // The provider is given as a string that holds its JSON, or as an empty string when there is
    // none.
    o["provider"] = p.Provider ? catalogue::ProviderJSON(*p.Provider) : std::string();
    o["proxy_user"] = p.ProxyUser;
    o["source"] = p.Source;
    o["title"] = p.Title;
    o["updatedMs"] = p.UpdatedMs;
    co_return json::serialize(o);
  }
  if (r.op == "import") co_return co_await importSource(r.input);
  if (r.op == "save") {
    json::object o;
    o["ok"] = save(r.source);
    co_return json::serialize(o);
  }
  if (r.op == "direct") {
    json::array names;
    for (auto& n : setDirect(r.input)) names.emplace_back(n);
    json::object o;
    o["names"] = std::move(names);
    o["ok"] = true;
    co_return json::serialize(o);
  }
  if (r.op == "autostart") {
    setAutostart(r.on);
    co_return std::string(kOK);
  }
  if (r.op == "mode") co_return setMode(r.input, r.listen, r.user, r.pass);
  if (r.op == "refresh") co_return refreshNow();
  co_return std::string(kUnknownOp);
}

// Without a switchboard the status is the empty object. A status that is not valid UTF-8 becomes
// kEncoding before Text wraps it.
std::string Session::statusText() {
  auto sb = currentSwitchboard();
  if (!sb) return "{}";
  std::string text = switchboard::StatusJSON(sb->GetStatus());
  return ValidUTF8(text) ? text : std::string(kEncoding);
}

Task<std::string> Session::importSource(std::string input) {
  auto source = Source(input, settings_);
  // A source that cannot be built from the input fails before any network work starts.
  if (!source) co_return Failure(source.error().message());
  // No lock while fetching: state and status requests are answered meanwhile.
  auto got = co_await fetchOne(Context::Background(), *source);
  if (!got) co_return Failure(catalogue::ExplainedMessage(got.error()));
  json::object o;
  o["ok"] = true;
  o["paths"] = got->paths;
  if (got->provider) o["provider"] = json::parse(catalogue::ProviderJSON(*got->provider));
  o["source"] = got->source;
  o["title"] = got->cat.Title;
  {
    std::lock_guard lk(mu_);
    imported_ = std::move(*got);
  }
  co_return json::serialize(o);
}

bool Session::save(const std::string& source) {
  std::lock_guard lk(mu_);
  // Saves only the catalogue imported last, and only when the client names its source. The import
  // is consumed, so a second save of the same source returns false.
  if (!imported_ || imported_->source != source) return false;
  FetchedCatalogue f = std::move(*imported_);
  imported_.reset();
  prefs_.Source = f.source;
  prefs_.Text = f.text;
  prefs_.Title = f.cat.Title;
  prefs_.Paths = f.paths;
  prefs_.Provider = f.provider;
  prefs_.UpdatedMs = nowMs();
  writePrefsLocked();
  return true;
}

std::vector<std::string> Session::setDirect(const std::string& input) {
  std::shared_ptr<Live> live;
  {
    std::lock_guard lk(mu_);
    prefs_.Direct = input;
    writePrefsLocked();
    live = live_;
  }
  if (live) {
    // The session's lock is released: the swap lock comes first.
    std::lock_guard swap(live->swap);
    catalogue::Catalogue cat;
    {
      std::lock_guard lk(live->mu);
      // The catalogue is copied out so that replace runs without holding live->mu. A failure only
      // goes to the log, and the reply still lists the names parsed from the input.
      cat = live->cat;
    }
    if (Error err = replace(live->run, *live, cat, input)) logf_("direct list: %v", err);
  }
  return switchboard::DirectNames(input);
}

void Session::setAutostart(bool on) {
  std::lock_guard lk(mu_);
  prefs_.Autostart = on;
  writePrefsLocked();
}

std::string Session::setMode(const std::string& mode, const std::string& listen, const std::string& user,
                             const std::string& pass) {
  // Every check runs before any change is made. An unknown mode, a malformed listen address (empty
  // means the default) or a user without a password leaves the prefs untouched.
  if (mode != kModeProxy && mode != kModeSystem) return Failure(Sprintf("mode: unknown mode %q", mode));
  if (!listen.empty() && !ListenAddrOK(listen)) return Failure(Sprintf("mode: bad listen address %q", listen));
  if (!user.empty() && pass.empty()) return Failure("mode: a user needs a password");
  // The key derivation is slow on purpose: done before taking the lock.
  std::string hash = user.empty() ? std::string() : HashPassword(pass);
  // HashPassword returns an empty string when it fails. With an empty user, an empty hash is
  // stored on purpose.
  if (!user.empty() && hash.empty()) return Failure("mode: no random salt");
  std::lock_guard lk(mu_);
  // The system mode is stored as the empty string, which PrefsJSON then leaves out of the file.
  prefs_.Mode = mode == kModeProxy ? std::string(kModeProxy) : std::string();
  prefs_.Listen = listen;
  prefs_.ProxyUser = user;
  prefs_.ProxyPass = hash;
  writePrefsLocked();
  return std::string(kOK);
}

std::string Session::refreshNow() {
  std::shared_ptr<Live> live;
  {
    std::lock_guard lk(mu_);
    live = live_;
  }
  // Only a run inside its refresh loop can be kicked. The flag is set before the notify so that
  // the woken loop sees it.
  if (!live || !live->refreshing) return Failure("not connected");
  refreshKick_ = true;
  wake_.notifyAll();
  return std::string(kOK);
}

}  // namespace sb::service
