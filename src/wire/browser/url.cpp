/*
 * Turns a request URL into the parts the transport needs: Boost.URL parses it as an absolute URI,
 * the scheme is lower-cased, the host is taken without brackets while the authority keeps the form
 * as written, the port falls back to 80 for "http" and 443 for any other scheme, and the
 * request-target is the encoded path plus query. origin and dialAddress rebuild "host:port"
 * through JoinHostPort.
 */
#include "wire/browser/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "core/format.h"
#include "wire/dial/dial_tcp.h"

namespace sb::wire::browser {

std::string Target::origin() const { return scheme + "://" + dialAddress(); }
std::string Target::dialAddress() const { return JoinHostPort(host, port); }

Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf("parse %q: %s", url, u.error().message());
  Target t;
  t.scheme = std::string(u->scheme());
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.host = std::string(u->host_address());
  std::string written = std::string(u->encoded_host());
  t.port = t.scheme == "http" ? 80 : 443;
  if (u->has_port()) {
    auto ps = u->port();
    int p = 0;
    auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), p);
    if (ps.empty()) {
      // "host:" keeps the default port
    } else if (ec != std::errc() || end != ps.data() + ps.size() || p <= 0 || p > 65535) {
      return Errorf("parse %q: invalid port %q", url, std::string(ps));
    } else {
      t.port = p;
      // The port is appended as written, so "h:080" gives authority "h:080" with port 80.
      written += ":" + std::string(ps);
    }
  }
  t.authority = written;
  t.path = std::string(u->encoded_path());
  if (t.path.empty()) t.path = "/";
  // After an authority the path is empty or starts with "/" ("https://h:x/"
  // would otherwise read as host "h" and path "x/").
  if (t.path.front() != '/') return Errorf("parse %q: invalid authority", url);
  // Any fragment is left out of the request-target.
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

}  // namespace sb::wire::browser
