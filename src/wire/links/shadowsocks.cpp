// Shadowsocks links: SIP002 (ss://b64(method:password)@host:port/?q#name,
// or the userinfo percent-encoded) and the legacy form
// (ss://b64(method:password@host:port)#name).
#include <array>

#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/grammar.h"

namespace sb::wire::links {
namespace {

constexpr std::array<std::string_view, 5> kMethods = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                                      "chacha20-poly1305", "xchacha20-ietf-poly1305"};

// Trims spaces and trailing padding, then tries the URL alphabet before the standard one. If both
// fail, it returns the standard alphabet's error.
Result<std::string> ssBase64(std::string_view s) {
  s = codec::TrimRight(codec::TrimSpace(s), '=');
  auto url = codec::B64Decode(s, codec::B64Alphabet::kURL, false);
  if (url) return url;
  return codec::B64Decode(s, codec::B64Alphabet::kStd, false);
}

}  // namespace

Result<PathSpec> parseShadowsocks(std::string_view rest) {
  size_t hash = rest.find('#');
  std::string_view main = rest.substr(0, hash);
  std::string_view name = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  size_t qmark = main.find('?');
  std::string_view bodyView = main.substr(0, qmark);
  Query q = qmark == std::string_view::npos ? Query() : ParseQueryText(main.substr(qmark + 1));
  // SIP002 links put a slash before the query (host:port/?plugin=...); dropping one trailing slash
  // keeps it out of the port.
  if (!bodyView.empty() && bodyView.back() == '/') bodyView.remove_suffix(1);

  if (!Get(q, "plugin").empty()) return Error::New("shadowsocks: plugins are not supported");

  std::string body(bodyView);
  // No @ in the body means the legacy form, where method, password, host and port all sit inside
  // one base64 text.
  if (body.find('@') == std::string::npos) {
    auto decoded = ssBase64(body);
    if (!decoded) return Errorf("shadowsocks: %w", decoded.error());
    body = std::move(*decoded);
  }
  // The last @ does the split, so a legacy password that contains @ stays in the userinfo.
  size_t at = body.rfind('@');
  if (at == std::string::npos) return Error::New("shadowsocks: missing host");
  std::string_view userinfo = std::string_view(body).substr(0, at);
  std::string_view hostport = std::string_view(body).substr(at + 1);

  std::string ui;
  // Userinfo with a colon is taken as percent-encoded text, kept raw if decoding fails. Without a
  // colon, it must be base64 of method:password.
  if (userinfo.find(':') == std::string_view::npos) {
    auto decoded = ssBase64(userinfo);
    if (!decoded) return Errorf("shadowsocks userinfo: %w", decoded.error());
    ui = std::move(*decoded);
  } else {
    ui = codec::PctDecode(userinfo).value_or(std::string(userinfo));
  }
  size_t colon = ui.find(':');
  if (colon == std::string::npos) return Error::New("shadowsocks: userinfo is not method:password");
  // Only the first colon splits: aes-256-gcm:pa:ss gives method aes-256-gcm and password pa:ss.
  std::string method = ui.substr(0, colon);

  auto hp = codec::SplitHostPort(hostport);
  if (!hp) return Errorf("host:port: %w", hp.error());
  auto port = codec::ParsePort(hp->port);
  if (!port) return Errorf("port: %w", port.error());
  if (hp->host.empty()) return Errorf("host:port: address %s: missing host", hostport);
  auto host = AsciiHost(hp->host);
  if (!host) return Errorf("host:port: %w", host.error());

  PathSpec s;
  s.Kind = "ss";
  s.Host = std::move(*host);
  s.Port = *port;
  s.Cipher = codec::Lower(method);
  s.Password = ui.substr(colon + 1);
  s.ID = name.empty() ? std::string(hostport) : codec::PctDecode(name).value_or(std::string(name));
  // The method is checked last and without regard to case. Host and port errors are therefore
  // reported first, and the error quotes the method as it was written.
  bool known = false;
  for (auto m : kMethods) known = known || s.Cipher == m;
  if (!known) return Errorf("shadowsocks: method %q is not supported", method);
  return s;
}

}  // namespace sb::wire::links
