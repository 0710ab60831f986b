// The stream keys of vless, vmess and trojan links (transport, TLS/REALITY
// settings) and the XQuery upload settings that ride along with them.
#include <initializer_list>
#include <optional>

#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/grammar.h"
#include "wire/links/links.h"

namespace sb::wire::links {
namespace {

// Keeps empty pieces: a,,b gives three items with an empty middle one, and an empty text gives one
// empty item.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Returns 0, the value that means the transport default, for text that is not a number or that
// lies outside lo..hi. For example, xchunk=8192 gives 0.
int InRange(std::string_view s, int lo, int hi) {
  auto v = codec::SmallInt(s);
  return v && *v >= lo && *v <= hi ? *v : 0;
}

// An empty value is always allowed, since an unset key keeps the default.
bool OneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  if (v.empty()) return true;
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

Error parseHeaders(XQuerySpec& xq, std::string_view list) {
  // Items are name:value pairs separated by |, and empty items are skipped, so a trailing | is
  // harmless. Host is refused, as are CR, LF, spaces or colons in the name and CR or LF in the
  // value, so one item can yield only one header line.
  for (const std::string& item : SplitAll(list, '|')) {
    if (item.empty()) continue;
    size_t colon = item.find(':');
    auto bad = [&] { return Error::New("xquery: bad header " + item); };
    if (colon == std::string::npos) return bad();
    std::string name(codec::TrimSpace(std::string_view(item).substr(0, colon)));
    std::string value(codec::TrimSpace(std::string_view(item).substr(colon + 1)));
    if (name.empty() || codec::EqualFold(name, "host")) return bad();
    if (name.find_first_of(" :\r\n") != std::string::npos) return bad();
    if (value.find_first_of("\r\n") != std::string::npos) return bad();
    xq.Headers.emplace_back(std::move(name), std::move(value));
  }
  return {};
}

}  // namespace

Error parseXQuerySpec(XQuerySpec& xq, const Query& q) {
  xq.SessionKey = Get(q, "xsk");
  xq.SeqKey = Get(q, "xqk");
  xq.PadKey = Get(q, "xpk");
  xq.ContentType = Get(q, "xct");
  xq.SessPlace = Get(q, "xsp");
  xq.SeqPlace = Get(q, "xqp");
  xq.PadPlace = Get(q, "xpp");
  xq.PadHeader = Get(q, "xph");
  xq.PadMethod = Get(q, "xpm");
  // Uppercased before the check below, so xum=post is accepted as POST.
  xq.UpMethod = codec::Upper(Get(q, "xum"));
  xq.DataPlace = Get(q, "xdp");
  xq.DataKey = Get(q, "xdk");

  const std::string& pad = Get(q, "xpad");
  // xpad is lo-hi: 100-900 sets 100 and 900. A missing dash, a bad number, lo above hi, or hi
  // above 4000 leaves both at 0 without an error.
  size_t dash = pad.find('-');
  if (dash != std::string::npos) {
    auto lo = codec::SmallInt(std::string_view(pad).substr(0, dash));
    auto hi = codec::SmallInt(std::string_view(pad).substr(dash + 1));
    if (lo && hi && *lo <= *hi && *hi <= 4000) {
      xq.PadMin = *lo;
      xq.PadMax = *hi;
    }
  }
  xq.ChunkKiB = InRange(Get(q, "xchunk"), 1, 4096);
  xq.InFlight = InRange(Get(q, "xinfl"), 1, 16);
  xq.DataChunk = InRange(Get(q, "xdc"), 64, 16384);
  if (Error err = parseHeaders(xq, Get(q, "xh"))) return err;

  if (!OneOf(xq.SessPlace, {"query", "path", "header", "cookie"})) {
    return Error::New("xquery: xsp " + xq.SessPlace);
  }
  if (!OneOf(xq.SeqPlace, {"query", "path", "header", "cookie"})) {
    return Error::New("xquery: xqp " + xq.SeqPlace);
  }
  if (!OneOf(xq.PadPlace, {"query", "header", "queryInHeader", "cookie"})) {
    return Error::New("xquery: xpp " + xq.PadPlace);
  }
  if (!OneOf(xq.PadMethod, {"tokenish", "repeat-x"})) return Error::New("xquery: xpm " + xq.PadMethod);
  if (!OneOf(xq.UpMethod, {"POST", "PUT", "PATCH", "GET"})) return Error::New("xquery: xum " + xq.UpMethod);
  if (!OneOf(xq.DataPlace, {"body", "header", "cookie"})) return Error::New("xquery: xdp " + xq.DataPlace);
  // A GET upload is refused unless its data goes in a header or a cookie; an unset xdp counts as
  // body.
  if (xq.UpMethod == "GET" && (xq.DataPlace.empty() || xq.DataPlace == "body")) {
    return Error::New("xquery: a GET uplink needs xdp header or cookie");
  }
  return {};
}

Error parseStream(PathSpec& s, const Query& q, std::string_view defaultSecurity) {
  // Kind must already be set, because the security=none error quotes it.
  s.Network = codec::Lower(Get(q, "type"));
  if (s.Network.empty()) s.Network = "tcp";
  if (s.Network == "splithttp") s.Network = "xhttp";
  s.Security = codec::Lower(Get(q, "security"));
  // Callers pass none for vless and vmess and tls for trojan. Since none is refused at the end, a
  // vless link without a security key fails.
  if (s.Security.empty()) s.Security = std::string(defaultSecurity);
  s.SNI = Get(q, "sni");
  s.Fingerprint = Get(q, "fp");
  const std::string& alpn = Get(q, "alpn");
  if (!alpn.empty()) s.ALPN = SplitAll(alpn, ',');
  // Only the exact text 1 turns this on; true does not.
  s.Insecure = Get(q, "allowInsecure") == "1" || Get(q, "insecure") == "1";
  auto pbk = decodeB64(Get(q, "pbk"));
  if (!pbk) return Errorf("pbk: %w", pbk.error());
  s.PublicKey = std::move(*pbk);
  auto sid = codec::HexDecode(Get(q, "sid"));
  if (!sid) return Errorf("sid: %w", sid.error());
  s.ShortID = std::move(*sid);
  s.SpiderX = Get(q, "spx");
  if (s.SpiderX.empty()) s.SpiderX = "/";
  s.Path = Get(q, "path");
  if (s.Path.empty()) s.Path = "/";
  s.HostHeader = Get(q, "host");
  s.Mode = Get(q, "mode");
  if (s.Mode.empty()) s.Mode = "auto";
  // XQuery keys are read only when xquery=1; otherwise XQ stays default-constructed.
  if (Get(q, "xquery") == "1") {
    s.XQuery = true;
    if (Error err = parseXQuerySpec(s.XQ, q)) return err;
  }
  s.ServiceName = Get(q, "serviceName");
  s.Authority = Get(q, "authority");

  // REALITY needs the server key and a name taken from the query itself; there is no fallback to
  // the host here.
  if (s.Security == "reality" && (s.PublicKey.empty() || s.SNI.empty())) {
    return Error::New("reality: pbk and sni are required");
  }
  // Checked last, after every key has been parsed, so a malformed pbk or sid is reported before
  // the missing encryption.
  if (s.Security == "none") {
    return Errorf("%s: security=none: a path must be encrypted (tls or reality)", s.Kind);
  }
  return {};
}

}  // namespace sb::wire::links
