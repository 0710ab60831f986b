// Dispatch of share links by scheme and the general URL grammar shared by
// vless, vmess, trojan, tessaron and hysteria2 links.
#include <openssl/evp.h>

#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/grammar.h"
#include "wire/links/links.h"

namespace sb::wire {

using codec::Lower;

namespace links {
namespace {

// Links nest (bond legs, relay inner links); each level shrinks the text,
// but a fixed bound keeps the recursion shallow whatever the input.
constexpr int kMaxDepth = 4;

// The whole user part is the UUID, and a password after a colon is ignored. The none default is
// refused by parseStream, so a vless link must name tls or reality.
Error parseVless(PathSpec& s, const LinkURL& u) {
  if (!u.has_userinfo || u.user.empty()) return Error::New("vless: missing uuid");
  s.Kind = "vless";
  s.UUID = u.user;
  s.Flow = Get(u.query, "flow");
  return parseStream(s, u.query, "none");
}

Error parseVmessURL(PathSpec& s, const LinkURL& u) {
  if (!u.has_userinfo || u.user.empty()) return Error::New("vmess: missing uuid");
  s.Kind = "vmess";
  s.UUID = u.user;
  // Lowercased; an absent or empty encryption key gives auto.
  s.Cipher = Lower(Get(u.query, "encryption"));
  if (s.Cipher.empty()) s.Cipher = "auto";
  return parseStream(s, u.query, "none");
}

Error parseTrojan(PathSpec& s, const LinkURL& u) {
  // The userinfo as a whole is the password, so user:password is joined back with its colon.
  // Without userinfo, Password stays empty and the link fails.
  if (u.has_userinfo) s.Password = u.has_password ? u.user + ":" + u.password : u.user;
  if (s.Password.empty()) return Error::New("trojan: missing password");
  s.Kind = "trojan";
  const std::string& peer = Get(u.query, "peer");
  // peer stands in for sni only when sni is absent. It is added to a copy, so the caller's query
  // is left untouched.
  if (Get(u.query, "sni").empty() && !peer.empty()) {
    Query q = u.query;
    q.insert(q.begin(), {"sni", peer});
    return parseStream(s, q, "tls");
  }
  return parseStream(s, u.query, "tls");
}

// One to five lowercase letters or digits: mp4 passes, MP4 fails.
bool ValidExt(std::string_view ext) {
  if (ext.empty() || ext.size() > 5) return false;
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Error parseTessaron(PathSpec& s, const LinkURL& u) {
  if (!u.has_userinfo || u.user.empty()) return Error::New("tessaron: missing key");
  const Query& q = u.query;
  // The tunnel's key exchange rests on the certificate; never skip it.
  if (Get(q, "insecure") == "1" || Get(q, "allowInsecure") == "1") {
    return Error::New("tessaron: insecure certificates are not allowed");
  }
  s.Kind = "tessaron";
  s.Key = u.user;
  s.SNI = Get(q, "sni");
  std::string fpc = Lower(codec::TrimSpace(Get(q, "fpc")));
  // fpc wins only for chrome or edge. Otherwise fp is used, and with neither the fingerprint is
  // chrome.
  if (fpc == "chrome" || fpc == "edge") {
    s.Fingerprint = fpc;
  } else if (!Get(q, "fp").empty()) {
    s.Fingerprint = Get(q, "fp");
  } else {
    s.Fingerprint = "chrome";
  }
  s.Pad = Get(q, "pad");
  s.KeyID = Get(q, "kid");
  s.Path = (u.path.empty() || u.path == "/") ? std::string("/connect") : u.path;
  s.HostHeader = Get(q, "host");
  const std::string& mode = Get(q, "mode");
  if (!mode.empty() && mode != "split" && mode != "split-post") {
    return Error::New("tessaron: unknown mode " + mode);
  }
  s.Mode = mode;
  const std::string& ext = Get(q, "ext");
  if (!ext.empty()) {
    // The extension is stored with its dot: ext=mp4 gives .mp4.
    if (!ValidExt(ext)) return Error::New("tessaron: bad ext " + ext);
    s.SplitExt = "." + ext;
  }
  // Host was set by parseGeneral before dispatch, so this fallback depends on that order.
  if (s.SNI.empty()) s.SNI = s.Host;
  return {};
}

// Boolean text as commonly written: 1/t/true and 0/f/false in three cases.
std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

Error parseHysteria2(PathSpec& s, const LinkURL& u) {
  s.Kind = "hysteria2";
  if (u.has_userinfo) s.Auth = u.has_password ? u.user + ":" + u.password : u.user;
  const Query& q = u.query;
  s.SNI = Get(q, "sni");
  // Unrecognised text such as yes counts as false.
  s.Insecure = ParseBool(Get(q, "insecure")).value_or(false);
  s.Obfs = Lower(Get(q, "obfs"));
  s.ObfsPass = Get(q, "obfs-password");
  s.PinSHA256 = Get(q, "pinSHA256");
  return {};
}

}  // namespace

Result<PathSpec> parseGeneral(std::string_view link) {
  // Host and port are checked before the scheme, so a bad port is reported even when the scheme is
  // unsupported.
  auto u = ParseLinkURL(link);
  if (!u) return u.error();
  auto hp = codec::SplitHostPort(u->authority);
  if (!hp) return Errorf("host:port: %w", hp.error());
  auto port = codec::ParsePort(hp->port);
  if (!port) return Errorf("port: %w", port.error());
  if (hp->host.empty()) return Errorf("host:port: address %s: missing host", u->authority);
  auto host = AsciiHost(hp->host);
  if (!host) return Errorf("host:port: %w", host.error());

  PathSpec s;
  s.Host = std::move(*host);
  s.Port = *port;
  s.ID = NameOr(*u, u->authority);
  // Schemes match in any case; hy2 is an alias for hysteria2.
  std::string scheme = Lower(u->scheme);
  Error err;
  if (scheme == "vless") {
    err = parseVless(s, *u);
  } else if (scheme == "vmess") {
    err = parseVmessURL(s, *u);
  } else if (scheme == "trojan") {
    err = parseTrojan(s, *u);
  } else if (scheme == "tessaron") {
    err = parseTessaron(s, *u);
  } else if (scheme == "hysteria2" || scheme == "hy2") {
    err = parseHysteria2(s, *u);
  } else {
    return Errorf("unsupported scheme %q", u->scheme);
  }
  if (err) return err;
  if (Error e = CheckNames(s)) return e;
  return s;
}

Result<PathSpec> parseURIDepth(std::string_view link, int depth) {
  // ParseURI starts at depth 0, so depths 0 through 4 are accepted.
  if (depth > kMaxDepth) return Error::New("links nested too deeply");
  link = codec::TrimSpace(link);
  auto prefixed = [&](std::string_view p) { return link.size() > p.size() && codec::HasPrefixFold(link, p); };
  // Olcrtc and Shadowsocks get only the text after the prefix. Bond and relay links get the whole
  // link and the depth.
  if (prefixed("olcrtc://")) return parseOlcrtc(link.substr(9));
  if (prefixed("tesbond://")) return parseBond(link, depth);
  if (prefixed("vkturn://")) return parseRelay(link, depth);
  if (prefixed("ss://")) return parseShadowsocks(link.substr(5));
  if (prefixed("vmess://")) {
    std::string_view rest = link.substr(8);
    size_t hash = rest.find('#');
    std::string_view body = rest.substr(0, hash);
    // No @ before the fragment means the base64 JSON form; with @, the URL form falls through to
    // parseGeneral. The name is percent-decoded, or kept raw if decoding fails.
    if (body.find('@') == std::string_view::npos) {
      std::string_view raw = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
      std::string name = codec::PctDecode(raw).value_or(std::string(raw));
      return parseVMessJSON(body, name);
    }
  }
  return parseGeneral(link);
}

}  // namespace links

Result<PathSpec> ParseURI(std::string_view link) { return links::parseURIDepth(link, 0); }

Result<std::vector<uint8_t>> decodeB64(std::string_view text) {
  // Padding is stripped so that padded and unpadded text both decode. The URL alphabet is tried
  // first, and if both alphabets fail, the standard alphabet's error is returned.
  text = codec::TrimRight(text, '=');
  auto url = codec::B64Decode(text, codec::B64Alphabet::kURL, false);
  if (url) return std::vector<uint8_t>(url->begin(), url->end());
  auto std_ = codec::B64Decode(text, codec::B64Alphabet::kStd, false);
  if (!std_) return std_.error();
  return std::vector<uint8_t>(std_->begin(), std_->end());
}

Result<std::array<uint8_t, 16>> parseUUID(std::string_view text) {
  std::string hex;
  // Dashes are dropped wherever they are, so the 8-4-4-4-12 form and 32 bare hex digits give the
  // same bytes.
  for (char c : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() == 32) {
    auto bytes = codec::HexDecode(hex);
    if (bytes) {
      std::array<uint8_t, 16> out{};
      std::copy(bytes->begin(), bytes->end(), out.begin());
      return out;
    }
  }
  // Any other non-empty text is hashed into a UUID, starting from the original text with its
  // dashes.
  if (text.empty()) return Error::New("vless: empty uuid");
  return deriveUUID(text);
}

std::array<uint8_t, 16> deriveUUID(std::string_view name) {
  // A name-based version 5 UUID: SHA-1 of a 16-byte zero namespace followed by the name, keeping
  // the first 16 digest bytes.
  std::string input(16, '\0');
  input.append(name);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
  std::array<uint8_t, 16> out{};
  std::copy(md, md + 16, out.begin());
  // Sets the version nibble to 5, then the RFC 4122 variant bits 10 in the top of byte 8.
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x50);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

}  // namespace sb::wire
