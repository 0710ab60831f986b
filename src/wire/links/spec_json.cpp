/*
 * Turns a PathSpec into a JSON object for display, writing each field only when it carries a
 * value: the small helpers skip empty text, zero numbers, false flags and empty byte lists. The
 * rail is always written, even when it is empty, because it is computed rather than stored. Nested
 * settings follow the same rule: the XQuery object appears only when it differs from a default
 * XQuerySpec, TURN only when it is present, and each bond leg through a recursive call.
 */
#include "wire/links/spec_json.h"

#include <boost/json.hpp>

#include "wire/links/codec.h"

namespace sb::wire {
namespace {

void Text(boost::json::object& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void Int(boost::json::object& o, const char* key, int v) {
  // Zero is taken as unset, so a port of 0 does not appear at all.
  if (v != 0) o[key] = v;
}
void Flag(boost::json::object& o, const char* key, bool v) {
  if (v) o[key] = true;
}
void Hex(boost::json::object& o, const char* key, const std::vector<uint8_t>& v) {
  if (!v.empty()) o[key] = codec::HexEncode(v);
}

boost::json::object XQueryJSON(const XQuerySpec& xq) {
  boost::json::object o;
  Text(o, "session_key", xq.SessionKey);
  Text(o, "seq_key", xq.SeqKey);
  Text(o, "pad_key", xq.PadKey);
  Int(o, "pad_min", xq.PadMin);
  Int(o, "pad_max", xq.PadMax);
  Text(o, "content_type", xq.ContentType);
  Int(o, "chunk_kib", xq.ChunkKiB);
  Int(o, "in_flight", xq.InFlight);
  Text(o, "sess_place", xq.SessPlace);
  Text(o, "seq_place", xq.SeqPlace);
  Text(o, "pad_place", xq.PadPlace);
  Text(o, "pad_header", xq.PadHeader);
  Text(o, "pad_method", xq.PadMethod);
  Text(o, "up_method", xq.UpMethod);
  Text(o, "data_place", xq.DataPlace);
  Text(o, "data_key", xq.DataKey);
  Int(o, "data_chunk", xq.DataChunk);
  if (!xq.Headers.empty()) {
    boost::json::array headers;
    // Each header becomes a two-element [name, value] array, which keeps their order and any
    // repeated names that an object would merge.
    for (const auto& [name, value] : xq.Headers) headers.push_back(boost::json::array{name, value});
    o["headers"] = std::move(headers);
  }
  return o;
}

boost::json::object TURNJSON(const TURNSpec& t) {
  boost::json::object o;
  Text(o, "server", t.Server);
  Hex(o, "psk", t.PSK);
  boost::json::array creds;
  // Every credential writes all three keys, even empty ones, unlike the top-level fields.
  for (const auto& c : t.Creds) {
    boost::json::object co;
    co["address"] = c.Address;
    co["username"] = c.Username;
    co["password"] = c.Password;
    creds.push_back(std::move(co));
  }
  if (!creds.empty()) o["creds"] = std::move(creds);
  Text(o, "target", t.Target);
  Text(o, "creds_url", t.CredsURL);
  return o;
}

}  // namespace

boost::json::object SpecJSON(const PathSpec& s) {
  boost::json::object o;
  Text(o, "id", s.ID);
  Text(o, "kind", s.Kind);
  o["rail"] = s.Rail();
  Text(o, "host", s.Host);
  Int(o, "port", s.Port);
  Text(o, "uuid", s.UUID);
  Text(o, "password", s.Password);
  Text(o, "cipher", s.Cipher);
  Text(o, "flow", s.Flow);
  Text(o, "network", s.Network);
  Text(o, "security", s.Security);
  Text(o, "sni", s.SNI);
  Text(o, "fingerprint", s.Fingerprint);
  if (!s.ALPN.empty()) {
    boost::json::array alpn;
    for (const auto& a : s.ALPN) alpn.push_back(boost::json::string(a));
    o["alpn"] = std::move(alpn);
  }
  Flag(o, "insecure", s.Insecure);
  if (!s.PublicKey.empty()) {
    o["public_key"] = codec::B64Encode(std::string_view(reinterpret_cast<const char*>(s.PublicKey.data()),
                                                        s.PublicKey.size()),
                                       codec::B64Alphabet::kURL, false);
  }
  Hex(o, "short_id", s.ShortID);
  Text(o, "spider_x", s.SpiderX);
  Text(o, "path", s.Path);
  Text(o, "host_header", s.HostHeader);
  Text(o, "mode", s.Mode);
  Text(o, "split_ext", s.SplitExt);
  // The xquery flag and the xq object are written independently: settings can appear without the
  // flag, and the flag can appear without non-default settings.
  Flag(o, "xquery", s.XQuery);
  if (s.XQ != XQuerySpec{}) o["xq"] = XQueryJSON(s.XQ);
  Text(o, "service_name", s.ServiceName);
  Text(o, "authority", s.Authority);
  Text(o, "auth", s.Auth);
  Text(o, "obfs", s.Obfs);
  Text(o, "obfs_pass", s.ObfsPass);
  Text(o, "pin_sha256", s.PinSHA256);
  Text(o, "provider", s.Provider);
  Text(o, "transport", s.Transport);
  Text(o, "transport_opts", s.TransportOpts);
  Text(o, "room", s.Room);
  Text(o, "key", s.Key);
  Text(o, "pad", s.Pad);
  Text(o, "key_id", s.KeyID);
  if (s.TURN) o["turn"] = TURNJSON(*s.TURN);
  if (!s.Legs.empty()) {
    boost::json::array legs;
    // Legs are written with the full SpecJSON, so each leg carries its own rail and nested
    // objects.
    for (const auto& leg : s.Legs) legs.push_back(SpecJSON(leg));
    o["legs"] = std::move(legs);
  }
  Flag(o, "spare", s.Spare);
  return o;
}

}  // namespace sb::wire
