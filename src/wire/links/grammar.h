// Internal pieces of the share-link grammars, one file per link family.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "wire/path_spec.h"

namespace sb::wire::links {

// Decoded query pairs in the order written.
using Query = std::vector<std::pair<std::string, std::string>>;

// The first value of `key`, or the empty text.
const std::string& Get(const Query& q, std::string_view key);
std::vector<std::string> GetAll(const Query& q, std::string_view key);

// A share link read as a URL. The fragment is cut off before the URL parser
// runs, so an undecodable name never fails the link.
struct LinkURL {
  std::string scheme;  // as written
  bool has_userinfo = false;
  std::string user;      // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string authority; // host and port as written (percent escapes decoded)
  std::string path;      // decoded
  Query query;
  bool has_fragment = false;
  std::string fragment;  // raw, still percent-encoded
};

// Share links in the wild carry raw UTF-8 names and blanks; those are
// escaped before the strict URL parser sees them. The query is cut off
// before it too and read with ParseQueryText; a port not written in digits
// is kept as text in `authority` for the port check to refuse.
Result<LinkURL> ParseLinkURL(std::string_view link);

// A bare query text ("a=1&b=2") in form encoding; a pair that cannot be
// decoded is dropped, the others kept.
Query ParseQueryText(std::string_view text);

// The link's name: the percent-decoded fragment, else `fallback`.
std::string NameOr(const LinkURL& u, const std::string& fallback);

// Host names outside ASCII are turned into their IDNA ASCII form. A name
// with a control character (NUL, line breaks, ...) is refused.
Result<std::string> AsciiHost(std::string_view host);
// "control character in server name %q".
Error ControlError(std::string_view name);
// The names a path hands to TLS and HTTP (SNI, the host header) in ASCII,
// and none of them (nor the gRPC authority) with a control character.
Error CheckNames(PathSpec& spec);

// Stream keys of vless, vmess and trojan (and the VMess JSON form).
Error parseStream(PathSpec& spec, const Query& q, std::string_view defaultSecurity);
Error parseXQuerySpec(XQuerySpec& xq, const Query& q);

Result<PathSpec> parseGeneral(std::string_view link);
Result<PathSpec> parseVMessJSON(std::string_view body, std::string_view name);
Result<PathSpec> parseShadowsocks(std::string_view rest);
Result<PathSpec> parseBond(std::string_view link, int depth);
Result<PathSpec> parseRelay(std::string_view link, int depth);
Result<PathSpec> parseOlcrtc(std::string_view rest);

// ParseURI with a nesting depth, so that links inside links stay bounded.
Result<PathSpec> parseURIDepth(std::string_view link, int depth);

}  // namespace sb::wire::links
