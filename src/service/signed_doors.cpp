// The signed door list: a TXT record read through DNS-over-HTTPS JSON
// resolvers, holding "payload.signature" where the payload is
// "v1|origins|unix-seconds" and the signature an ECDSA one over its SHA-256.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <charconv>

#include "core/runtime.h"
#include "service/doors.h"
#include "wire/browser/transport.h"
#include "wire/links/codec.h"

namespace sb::service {

namespace json = boost::json;
using wire::browser::BrowserTransport;
using wire::codec::B64Alphabet;

namespace {

// Each resolver query gets its own 8-second limit.
constexpr auto kResolverLimit = std::chrono::seconds(8);
constexpr size_t kMaxAnswerBytes = 65536;
constexpr int64_t kDay = 24 * 60 * 60;
constexpr int64_t kOldest = 90 * kDay;  // a list older than this is stale
constexpr int64_t kNewest = kDay;       // and one further ahead is not believed
// Checked on the trimmed origin, before parsing.
constexpr size_t kMaxOrigin = 200;

// Always returns at least one piece: "" gives {""} and "a||b" gives {"a", "", "b"}.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == s.npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Unpadded URL-safe base64; trailing "=" are ignored.
std::optional<std::string> UrlB64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // Line breaks are refused outright rather than passed to the decoder.
  if (s.find_first_of("\r\n") != s.npos) return std::nullopt;
  auto r = wire::codec::B64Decode(s, B64Alphabet::kURL, false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Checks the signature against the SHA-256 digest of the payload bytes; the digest context is
// freed on every path.
bool Verify(EVP_PKEY* key, std::string_view payload, std::string_view sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return false;
  bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// "https://host[:port]" of an origin, or empty when it is not a bare https origin.
std::string Origin(std::string_view item) {
  std::string_view s = wire::codec::TrimSpace(item);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.size() > kMaxOrigin) return {};
  auto u = boost::urls::parse_uri(s);
  if (!u || !wire::codec::EqualFold(u->scheme(), "https") || u->encoded_host().empty()) return {};
  if (u->has_userinfo() || !u->encoded_path().empty() || u->has_query()) return {};
  return "https://" + wire::codec::Lower(u->encoded_host_and_port());
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads up to `limit` bytes of a body; whatever arrived before an error or the end.
Task<std::string> ReadUpTo(wire::browser::Body& body, size_t limit) {
  std::string out;
  std::vector<uint8_t> buf(16 * 1024);
  while (out.size() < limit) {
    // Each read is capped so the total never passes limit.
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = co_await body.read(std::span(buf.data(), want));
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}


// Form-style escaping: unreserved characters stay, space becomes '+', every other byte becomes
// upper-case %XX, so "a b/c" gives "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

PublicKey DoorKey(std::string_view b64) {
  auto der = wire::codec::B64Decode(wire::codec::TrimSpace(b64), B64Alphabet::kStd, true);
  if (!der || der->empty()) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_PUBKEY parses a DER public key from the decoded standard base64; keys that are not EC are
  // refused below.
  PublicKey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  return key;
}

std::vector<std::string> verifyDoors(std::string_view text, EVP_PKEY* key, int64_t now) {
  std::vector<std::string> out;
  // The split is at the first dot: the payload is before it, the signature after.
  size_t dot = text.find('.');
  if (!key || dot == text.npos) return out;
  auto payload = UrlB64(text.substr(0, dot));
  auto sig = UrlB64(text.substr(dot + 1));
  // The signature is verified over the decoded payload before any field of it is parsed.
  if (!payload || !sig || !Verify(key, *payload, *sig)) return out;

  auto fields = Split(*payload, '|');
  if (fields.size() != 3 || fields[0] != "v1") return out;
  std::string_view when = fields[2];
  // Dropped by hand because std::from_chars does not accept a leading '+'.
  if (!when.empty() && when.front() == '+') when.remove_prefix(1);
  int64_t at = 0;
  auto [end, ec] = std::from_chars(when.data(), when.data() + when.size(), at);
  // The whole field must be the number; trailing text or overflow rejects the list.
  if (when.empty() || ec != std::errc() || end != when.data() + when.size()) return out;
  // With now = 1,000,000,000 the time must lie between 992,224,000 and 1,000,086,400.
  if (at < now - kOldest || at > now + kNewest) return out;

  for (std::string_view item : Split(fields[1], ',')) {
    std::string origin = Origin(item);
    // Invalid items and repeated origins are skipped, keeping first-seen order; a verified list
    // can still yield nothing.
    if (origin.empty() || std::find(out.begin(), out.end(), origin) != out.end()) continue;
    out.push_back(std::move(origin));
  }
  return out;
}

std::string AnswerText(std::string_view doc) {
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(doc.data(), doc.size(), ec);  // the first JSON value; anything after it is ignored
  if (!ec) p.finish(ec);
  // A parse error gives empty text, the same as no answer.
  if (ec) return {};
  json::value v = p.release();
  if (!v.is_object()) return {};
  const json::value* answer = v.get_object().if_contains("Answer");
  // A missing or null Answer means no records; an Answer of any other non-array type is refused.
  if (!answer || answer->is_null()) return {};
  if (!answer->is_array()) return {};
  std::string out;
  for (const json::value& rec : answer->get_array()) {
    // One malformed record discards the whole answer.
    if (!rec.is_object()) return {};
    const json::object& o = rec.get_object();
    int64_t type = 0;
    if (const json::value* t = o.if_contains("type"); t && !t->is_null()) {
      if (!t->is_int64() && !t->is_uint64()) return {};
      type = t->is_int64() ? t->get_int64() : static_cast<int64_t>(t->get_uint64());
    }
    std::string_view data;
    if (const json::value* d = o.if_contains("data"); d && !d->is_null()) {
      if (!d->is_string()) return {};
      data = d->get_string();
    }
    // Only TXT records (DNS type 16) count; quotes, spaces and tabs are removed, so the strings
    // "\"abc\" \"def\"" join to "abcdef", and several TXT records are joined in order.
    if (type != 16) continue;
    for (char c : data)
      if (c != '"' && c != ' ' && c != '\t') out += c;
  }
  return out;
}

Task<std::string> txt(Ctx ctx, BrowserTransport& client, std::string resolver, std::string name) {
  wire::browser::Request req("GET", resolver + "?name=" + QueryEscape(name) + "&type=TXT");
  req.headers.add("Accept", "application/dns-json");
  // A null context falls back to Background; the timeout applies per request.
  req.ctx = Context::WithTimeout(ctx ? ctx : Context::Background(), kResolverLimit);
  auto resp = co_await client.RoundTrip(std::move(req));
  if (!resp) co_return std::string();
  std::string doc;
  // Only a 200 body is read, and the body is closed in every case.
  if (resp->status == 200) doc = co_await ReadUpTo(*resp->body, kMaxAnswerBytes);
  resp->body->close();
  co_return resp->status == 200 ? AnswerText(doc) : std::string();
}

Task<std::vector<std::string>> SignedDoors(Ctx ctx, const ProviderSettings& settings) {
  // Copied: the caller's settings need not outlive the suspension points below.
  ProviderSettings ps = settings;
  std::vector<std::string> out;
  // Without provider settings, a record name or a key, there are no doors.
  if (!ps.present() || ps.txtName.empty() || ps.keyB64.empty()) co_return out;
  PublicKey key = DoorKey(ps.keyB64);
  if (!key) co_return out;
  // An ordinary socket: while the tunnel is up these requests enter it like any application's.
  BrowserTransport client;
  client.Dial = wire::browser::PlainDial;
  client.RootCAs = ps.roots;
  // Resolvers are tried in order; the first one whose answer verifies to a non-empty list wins,
  // otherwise the result stays empty.
  for (const auto& resolver : ps.resolvers) {
    if (ctx && ctx->done()) break;
    std::string text = co_await txt(ctx, client, resolver, ps.txtName);
    // The current time is taken anew for each resolver's answer.
    out = verifyDoors(text, key.get(), UnixNow());
    if (!out.empty()) break;
  }
  // The client is shut down on every path that created it.
  co_await client.Shutdown();
  co_return out;
}

}  // namespace sb::service
