#include <charconv>
#include <cmath>

#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "catalogue/convert.h"
#include "wire/links/codec.h"

namespace sb::catalogue::convert {

namespace urls = boost::urls;

const value* At(const value* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  return v->get_object().if_contains(boost::json::string_view(key.data(), key.size()));
}

namespace {
// Integral finite values below 1e21 print in fixed form, so 443.0 gives "443"; others use the
// shortest round-trip form, such as 0.5 or 1e+21.
std::string FloatText(double f) {
  char buf[64];
  std::to_chars_result r;
  if (std::isfinite(f) && std::trunc(f) == f && std::fabs(f) < 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f);
  }
  return std::string(buf, r.ptr);
}
}  // namespace

std::string str(const value* v) {
  if (!v) return "";
  switch (v->kind()) {
    case boost::json::kind::null: return "";
    case boost::json::kind::string: return std::string(v->get_string());
    case boost::json::kind::int64: return std::to_string(v->get_int64());
    case boost::json::kind::uint64: return std::to_string(v->get_uint64());
    case boost::json::kind::double_: return FloatText(v->get_double());
    case boost::json::kind::bool_: return v->get_bool() ? "true" : "false";
    // Arrays and objects come back as their serialized JSON text.
    default: return boost::json::serialize(*v);
  }
}

std::string list(const value* v) {
  if (!v || !v->is_array()) return str(v);
  std::string out;
  bool first = true;
  for (const auto& item : v->get_array()) {
    if (!first) out += ',';
    first = false;
    out += str(&item);
  }
  return out;
}

std::string header(const value* headers) {
  if (!headers || !headers->is_object()) return "";
  for (const auto& kv : headers->get_object()) {
    // Keys are compared case-insensitively in object order, so the first of "Host" and "host"
    // wins; an empty array gives "".
    if (!wire::codec::EqualFold(std::string_view(kv.key().data(), kv.key().size()), "host")) continue;
    const value& v = kv.value();
    if (v.is_array()) return v.get_array().empty() ? std::string() : str(&v.get_array().front());
    return str(&v);
  }
  return "";
}

bool flag(const value* v) {
  return v && ((v->is_bool() && v->get_bool()) || (v->is_string() && v->get_string() == "true"));
}

std::string link(std::string_view scheme, std::string_view user, std::string_view host, std::string_view port,
                 const QueryMap& query, std::string_view name) {
  // A port of "0" counts as missing. In the user part a space becomes %20, in query keys and
  // values a space becomes +, and query pairs follow the map's sorted key order.
  if (user.empty() || host.empty() || port.empty() || port == "0") return "";
  static const auto kUserChars = urls::unreserved_chars + urls::sub_delim_chars;
  static const auto kFragChars = urls::pchars + urls::grammar::lut_chars("/?");
  std::string out(scheme);
  out += "://";
  out += urls::encode(user, kUserChars);
  out += '@';
  // A host containing a colon is taken as an IPv6 literal and is bracketed without encoding.
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += urls::encode(host, kUserChars);
  }
  out += ':';
  out += urls::encode(port, urls::unreserved_chars);
  urls::encoding_opts form;
  form.space_as_plus = true;
  bool first = true;
  for (const auto& [k, v] : query) {
    out += first ? '?' : '&';
    first = false;
    out += urls::encode(k, urls::unreserved_chars, form);
    out += '=';
    out += urls::encode(v, urls::unreserved_chars, form);
  }
  if (!name.empty()) {
    out += '#';
    out += urls::encode(name, kFragChars);
  }
  return out;
}

std::string ssLink(const std::string& method, const std::string& password, const std::string& server,
                   const std::string& port, const std::string& name, const std::string& plugin) {
  // A record with a plugin gives "". Otherwise method:password is encoded in URL-safe base64
  // without padding and used as the user part.
  if (!plugin.empty() || method.empty() || password.empty()) return "";
  std::string user = wire::codec::B64Encode(method + ":" + password, wire::codec::B64Alphabet::kURL, false);
  return link("ss", user, server, port, {}, name);
}

}  // namespace sb::catalogue::convert
