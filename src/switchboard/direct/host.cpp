/*
 * Puts host texts into the one form direct routing compares: IP literals in Boost.Asio's canonical
 * text, other names ASCII lower-cased with one trailing dot dropped, and a suffix match that stops
 * only at a label boundary.
 */
#include "switchboard/direct/host.h"

#include <boost/asio/ip/address.hpp>

namespace sb::switchboard {

std::optional<std::string> canonicalIP(std::string_view s) {
  // inet_pton rules underneath: only full dotted quads and standard IPv6 text.
  if (s.empty() || s.size() > 64) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalizeHost(std::string_view host) {
  std::string h = lowerASCII(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (auto ip = canonicalIP(h)) return *ip;
  return h;
}

bool underDomain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host.size() == domain.size()) return host == domain;
  // Besides the suffix, the character just before it must be a dot, so "notexample.com" is not
  // under "example.com".
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace sb::switchboard
