// The VMess link written as base64 of a JSON object: vmess://<b64>#name.
#include <array>
#include <map>

#include <boost/json.hpp>

#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/grammar.h"
#include "wire/links/json_text.h"
#include "wire/links/links.h"

namespace sb::wire::links {
namespace {

constexpr std::array<std::string_view, 16> kKeys = {"ps",  "add",  "id", "scy", "net", "type", "host", "path",
                                                    "tls", "sni", "alpn", "fp", "pbk", "sid", "spx", "port"};

bool Known(const std::string& key) {
  for (auto k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace

Result<PathSpec> parseVMessJSON(std::string_view body, std::string_view name) {
  auto raw = decodeB64(body);
  if (!raw) return Errorf("vmess: %w", raw.error());
  auto doc = jsontext::Parse(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!doc) return Errorf("vmess: %w", doc.error());
  if (!doc->is_object()) return Errorf("vmess: json: want an object, got %s", jsontext::TypeName(*doc));

  // Keys match without regard to case; a later spelling of a key wins.
  std::map<std::string, std::string> f;
  for (const auto& kv : doc->get_object()) {
    std::string key = codec::Lower(std::string_view(kv.key().data(), kv.key().size()));
    if (!Known(key)) continue;
    const boost::json::value& v = kv.value();
    // Null values count as absent and strings are copied. Only port may be a JSON number, which is
    // written back as text (443 becomes "443"); any other type fails the link.
    if (v.is_null()) continue;
    if (v.is_string()) {
      f[key] = std::string(v.get_string());
    } else if (key == "port" && v.is_number()) {
      f[key] = boost::json::serialize(v);
    } else {
      return Errorf("vmess: json: key %q: want text, got %s", key, jsontext::TypeName(v));
    }
  }
  // Port is parsed before the uuid and host checks, so a link with a bad port and no uuid reports
  // the port.
  auto port = codec::ParsePort(f["port"]);
  if (!port) return Errorf("vmess port: %w", port.error());

  // The JSON fields become the query keys of the URL form, so parseStream applies the same rules:
  // net becomes type, tls becomes security, and empty values are left out.
  Query q;
  auto set = [&](const char* key, const std::string& value) {
    if (!value.empty()) q.emplace_back(key, value);
  };
  set("type", f["net"]);
  set("security", f["tls"]);
  for (const char* key : {"sni", "fp", "alpn", "host", "path", "pbk", "sid", "spx"}) set(key, f[key]);

  const std::string& header = f["type"];
  bool headerSet = !header.empty() && header != "none";
  std::string net = codec::Lower(f["net"]);
  // The type field is a header type. Tcp, or an unset net, refuses anything but none; gRPC and
  // xhttp use it as mode; other networks ignore it.
  if ((net == "tcp" || net.empty()) && headerSet) {
    return Errorf("vmess: tcp header %q is not supported", header);
  }
  if (net == "grpc") {
    set("serviceName", f["path"]);
    set("authority", f["host"]);
    if (headerSet) set("mode", header);
  } else if ((net == "xhttp" || net == "splithttp") && headerSet) {
    set("mode", header);
  }

  PathSpec s;
  s.Kind = "vmess";
  if (f["id"].empty()) return Error::New("vmess: missing uuid");
  if (f["add"].empty()) return Error::New("vmess: missing host");
  auto host = AsciiHost(f["add"]);
  if (!host) return Errorf("host:port: %w", host.error());
  s.Host = std::move(*host);
  s.Port = *port;
  s.UUID = f["id"];
  s.Cipher = codec::Lower(f["scy"]);
  if (s.Cipher.empty()) s.Cipher = "auto";
  if (!name.empty()) {
    s.ID = std::string(name);
  } else if (!f["ps"].empty()) {
    s.ID = f["ps"];
  } else {
    const std::string& add = f["add"];
    // Without a fragment name or ps, the ID is add:port, with brackets for an IPv6 address: add
    // ::1 with port 443 gives [::1]:443.
    s.ID = (add.find(':') != std::string::npos ? "[" + add + "]" : add) + ":" + std::to_string(s.Port);
  }
  // The default security of none makes parseStream refuse a link whose tls field is empty.
  if (Error err = parseStream(s, q, "none")) return err;
  if (Error err = CheckNames(s)) return err;
  return s;
}

}  // namespace sb::wire::links
