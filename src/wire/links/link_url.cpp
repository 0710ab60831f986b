#include <idn2.h>

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url_view.hpp>

#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/grammar.h"

namespace sb::wire::links {

const std::string& Get(const Query& q, std::string_view key) {
  static const std::string kEmpty;
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return kEmpty;
}

std::vector<std::string> GetAll(const Query& q, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : q) {
    if (k == key) out.push_back(v);
  }
  return out;
}

namespace {

// Characters that RFC 3986 forbids everywhere but that hand-made links
// carry anyway; escaping them keeps their meaning once decoded.
bool NeedsEscape(unsigned char c) {
  if (c >= 0x80) return true;
  switch (c) {
    case ' ': case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

std::string EscapeLoose(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<LinkURL> ParseLinkURL(std::string_view link) {
  LinkURL out;
  size_t hash = link.find('#');
  if (hash != std::string_view::npos) {
    out.has_fragment = true;
    out.fragment = std::string(link.substr(hash + 1));
    link = link.substr(0, hash);
  }
  std::string text = EscapeLoose(link);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Errorf("invalid link: not a valid URL (%s)", parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  out.scheme = std::string(u.scheme());
  if (u.has_userinfo()) {
    out.has_userinfo = true;
    out.user = u.user();
    out.has_password = u.has_password();
    out.password = u.password();
  }
  std::string_view hp(u.encoded_host_and_port().data(), u.encoded_host_and_port().size());
  out.authority = codec::PctDecode(hp).value_or(std::string(hp));
  out.path = u.path();
  if (u.has_query()) {
    for (auto p : u.params()) out.query.emplace_back(p.key, p.value);
  }
  return out;
}

Query ParseQueryText(std::string_view text) {
  Query out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      std::string escaped = EscapeLoose(pair);
      auto parsed = boost::urls::parse_query(escaped);
      if (parsed) {
        for (auto p : *parsed) {
          boost::urls::encoding_opts opt;
          opt.space_as_plus = true;
          out.emplace_back(p.key.decode(opt), p.has_value ? p.value.decode(opt) : std::string());
        }
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::string NameOr(const LinkURL& u, const std::string& fallback) {
  if (!u.has_fragment) return fallback;
  auto name = codec::PctDecode(u.fragment);
  if (!name || name->empty()) return fallback;
  return *name;
}

Result<std::string> AsciiHost(std::string_view host) {
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  if (ascii) return std::string(host);
  std::string in(host);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return Errorf("idna: %s", idn2_strerror(rc));
  std::string ascii_host(out);
  idn2_free(out);
  return ascii_host;
}

}  // namespace sb::wire::links
