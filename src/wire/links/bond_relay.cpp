// Links that hold other links: bonds (tesbond://, two to four tessaron legs)
// and relayed paths (vkturn://, an inner link reached through TURN relays).
#include <memory>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/grammar.h"
#include "wire/links/json_text.h"

namespace sb::wire::links {
namespace {

// Link parameters may carry base64url with or without trailing "=": the padding is cut off and the
// rest decoded unpadded, so "YWI=" and "YWI" both give "ab".
Result<std::string> B64URL(std::string_view text) {
  return codec::B64Decode(codec::TrimRight(text, '='), codec::B64Alphabet::kURL, false);
}

// A JSON array of {"address","username","password"} records; keys match
// without regard to case. Nothing when the text is not such an array.
std::optional<std::vector<TURNCred>> ParseCreds(std::string_view text) {
  // A parse failure or a top level that is not an array gives nothing rather than an error, so the
  // caller reports a single message of its own.
  auto doc = jsontext::Parse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<TURNCred> out;
  for (const auto& item : doc->get_array()) {
    // A null entry still takes a place in the list as an empty record, which keeps the positions
    // of the records after it.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    TURNCred c;
    for (const auto& kv : item.get_object()) {
      // Keys are lowered before matching, so "Address" and "ADDRESS" fill the same field; unknown
      // keys and null values are skipped, and when a key repeats, the last string wins.
      std::string key = codec::Lower(std::string_view(kv.key().data(), kv.key().size()));
      std::string* field = key == "address" ? &c.Address : key == "username" ? &c.Username
                         : key == "password" ? &c.Password : nullptr;
      if (!field || kv.value().is_null()) continue;
      // A value of any other type, such as a number or an object, rejects the whole list.
      if (!kv.value().is_string()) return std::nullopt;
      *field = std::string(kv.value().get_string());
    }
    out.push_back(std::move(c));
  }
  return out;
}

bool HttpsURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  return u && u->scheme() == "https" && !u->encoded_host().empty();
}

}  // namespace

Result<PathSpec> parseBond(std::string_view link, int depth) {
  auto u = ParseLinkURL(link);
  if (!u) return u.error();
  PathSpec s;
  s.Kind = "tesbond";
  // Each "leg" parameter is a whole link in base64url, parsed one level deeper so that nesting
  // stays bounded; only tessaron legs are accepted, kept in the order written.
  for (const std::string& leg : GetAll(u->query, "leg")) {
    auto text = B64URL(leg);
    if (!text) return Error::New("tesbond: leg is not base64url");
    auto spec = parseURIDepth(*text, depth + 1);
    if (!spec) return Errorf("tesbond: leg: %w", spec.error());
    if (spec->Kind != "tessaron") return Error::New("tesbond: legs must be tessaron");
    s.Legs.push_back(std::move(*spec));
  }
  // The count is checked only after every leg has parsed, so a bad leg is reported before a wrong
  // count.
  if (s.Legs.size() < 2 || s.Legs.size() > 4) return Error::New("tesbond: needs 2 to 4 legs");
  // Each "spare" value is a comma list of zero-based leg indexes, and the key may repeat; entries
  // that are not small numbers or that point past the last leg are ignored, so "0,x,7" with three
  // legs marks only leg 0.
  for (const std::string& list : GetAll(u->query, "spare")) {
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      auto n = codec::SmallInt(std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos
                                                                                            : comma - start));
      if (n && static_cast<size_t>(*n) < s.Legs.size()) s.Legs[*n].Spare = true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // If every leg were spare, none would be active, so that case is treated as no leg being spare.
  bool allSpare = true;
  for (const auto& leg : s.Legs) allSpare = allSpare && leg.Spare;
  if (allSpare) {
    for (auto& leg : s.Legs) leg.Spare = false;
  }
  // The bond takes its host, port and SNI from the first leg as written.
  s.Host = s.Legs[0].Host;
  s.Port = s.Legs[0].Port;
  s.SNI = s.Legs[0].SNI;
  s.ID = NameOr(*u, "tesbond");
  return s;
}

Result<PathSpec> parseRelay(std::string_view link, int depth) {
  auto u = ParseLinkURL(link);
  if (!u) return u.error();
  // The user part of the link is the key: 64 hex digits, which decode to exactly 32 bytes.
  if (!u->has_userinfo || u->user.empty()) return Error::New("vkturn: missing key");
  auto psk = codec::HexDecode(u->user);
  if (!psk || psk->size() != 32) return Error::New("vkturn: key must be 64 hex");
  // Host and port are split only to validate them; the server is stored below as the whole
  // authority text.
  auto hp = codec::SplitHostPort(u->authority);
  if (!hp) return Errorf("vkturn: host:port: %w", hp.error());
  if (codec::HasControl(hp->host)) return Errorf("vkturn: host:port: %w", ControlError(hp->host));
  if (auto port = codec::ParsePort(hp->port); !port) return Errorf("vkturn: port: %w", port.error());

  // The "inner" scheme is matched case-insensitively against the list before parsing, so a relay
  // cannot wrap a bond or another relay; the inner link is parsed one level deeper.
  auto inner = B64URL(Get(u->query, "inner"));
  if (!inner) return Error::New("vkturn: inner link is not base64url");
  std::string lower = codec::Lower(*inner);
  bool allowed = false;
  for (std::string_view p : {"vless://", "trojan://", "vmess://", "tessaron://"}) {
    allowed = allowed || lower.starts_with(p);
  }
  if (!allowed) return Error::New("vkturn: inner link must be vless, trojan, vmess or tessaron");
  auto spec = parseURIDepth(*inner, depth + 1);
  if (!spec) return Errorf("vkturn: inner: %w", spec.error());

  // An absent "c" decodes to empty text, which ParseCreds refuses, so that case also ends as "no
  // creds".
  auto credsText = B64URL(Get(u->query, "c"));
  if (!credsText) return Error::New("vkturn: creds are not base64url");
  auto creds = ParseCreds(*credsText);
  if (!creds || creds->empty()) return Error::New("vkturn: no creds");

  // The TURN details are attached to the inner path's record, which is what this link returns.
  auto turn = std::make_shared<TURNSpec>();
  turn->Server = u->authority;
  turn->PSK = std::move(*psk);
  turn->Creds = std::move(*creds);
  turn->Target = Get(u->query, "t");
  // With no "t" parameter, the target falls back to a fixed local address.
  if (turn->Target.empty()) turn->Target = "127.0.0.1:2090";
  if (codec::HasControl(turn->Target)) return Errorf("vkturn: target: %w", ControlError(turn->Target));
  const std::string& cu = Get(u->query, "cu");
  // "cu" is optional, but when present it must be an https URL with a non-empty host.
  if (!cu.empty()) {
    if (!HttpsURL(cu)) return Error::New("vkturn: creds url must be https");
    turn->CredsURL = cu;
  }
  spec->TURN = std::move(turn);
  // The name comes from the fragment, or else from the relay's host:port.
  spec->ID = NameOr(*u, u->authority);
  return spec;
}

}  // namespace sb::wire::links
