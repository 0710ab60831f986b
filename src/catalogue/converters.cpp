// Proxy records of Clash-style YAML, sing-box-style and Xray-style JSON
// turned into share links.
#include <boost/json.hpp>

#include "catalogue/convert.h"
#include "wire/links/codec.h"

namespace sb::catalogue::convert {
namespace {

using wire::codec::Lower;

// Empty values are skipped, so a field the record lacks leaves no query key; Or likewise falls
// back to b only when a is empty.
void Put(QueryMap& q, const char* key, const std::string& v) {
  if (!v.empty()) q[key] = v;
}

std::string Or(std::string a, std::string b) { return a.empty() ? b : a; }

}  // namespace

// Turns a Clash proxy mapping into a link whose scheme is the lowercased type, with hy2 written as
// hysteria2 and ss handed to ssLink; other types give "". For vless, vmess and trojan, the query
// always carries type (tcp by default) and security.
std::string clashLink(const value& p) {
  if (!p.is_object()) return "";
  std::string type = Lower(str(At(&p, "type")));
  std::string name = str(At(&p, "name"));
  std::string host = str(At(&p, "server"));
  std::string port = str(At(&p, "port"));
  QueryMap q;
  if (type == "hysteria2" || type == "hy2") {
    Put(q, "sni", str(At(&p, "sni")));
    if (flag(At(&p, "skip-cert-verify"))) q["insecure"] = "1";
    Put(q, "obfs", str(At(&p, "obfs")));
    Put(q, "obfs-password", str(At(&p, "obfs-password")));
    // The hysteria2 user is the password, or auth when the password is empty.
    return link("hysteria2", Or(str(At(&p, "password")), str(At(&p, "auth"))), host, port, q, name);
  }
  if (type == "ss") {
    return ssLink(str(At(&p, "cipher")), str(At(&p, "password")), host, port, name, str(At(&p, "plugin")));
  }
  std::string user;
  if (type == "vless") {
    user = str(At(&p, "uuid"));
    Put(q, "flow", str(At(&p, "flow")));
  } else if (type == "vmess") {
    user = str(At(&p, "uuid"));
    Put(q, "encryption", str(At(&p, "cipher")));
  } else if (type == "trojan") {
    user = str(At(&p, "password"));
  } else {
    return "";
  }
  // Only ws, grpc and xhttp add transport fields, and the ws host comes from a Host header inside
  // ws-opts.
  std::string net = Or(str(At(&p, "network")), "tcp");
  q["type"] = net;
  if (net == "ws") {
    const value* ws = At(&p, "ws-opts");
    Put(q, "path", str(At(ws, "path")));
    Put(q, "host", header(At(ws, "headers")));
  } else if (net == "grpc") {
    Put(q, "serviceName", str(At(At(&p, "grpc-opts"), "grpc-service-name")));
  } else if (net == "xhttp") {
    const value* x = At(&p, "xhttp-opts");
    Put(q, "path", str(At(x, "path")));
    Put(q, "host", str(At(x, "host")));
    Put(q, "mode", str(At(x, "mode")));
  }
  Put(q, "sni", Or(str(At(&p, "servername")), str(At(&p, "sni"))));
  Put(q, "fp", str(At(&p, "client-fingerprint")));
  Put(q, "alpn", list(At(&p, "alpn")));
  if (flag(At(&p, "skip-cert-verify"))) q["allowInsecure"] = "1";
  // Trojan uses TLS even without tls: true, and any reality-opts mapping overrides both to
  // reality. A record with tls false and no reality-opts gets security=none.
  std::string security = flag(At(&p, "tls")) || type == "trojan" ? "tls" : "none";
  const value* reality = At(&p, "reality-opts");
  if (reality && reality->is_object()) {
    Put(q, "pbk", str(At(reality, "public-key")));
    Put(q, "sid", str(At(reality, "short-id")));
    security = "reality";
  }
  q["security"] = security;
  return link(type, user, host, port, q, name);
}

// Turns a sing-box outbound into a link: the name comes from tag, the port from server_port, and
// TLS settings from the nested tls object. For hysteria2 these settings are read even when TLS is
// not enabled.
std::string singLink(const value& o) {
  if (!o.is_object()) return "";
  std::string type = Lower(str(At(&o, "type")));
  std::string name = str(At(&o, "tag"));
  std::string host = str(At(&o, "server"));
  std::string port = str(At(&o, "server_port"));
  const value* tls = At(&o, "tls");
  QueryMap q;
  if (type == "hysteria2") {
    Put(q, "sni", str(At(tls, "server_name")));
    if (flag(At(tls, "insecure"))) q["insecure"] = "1";
    const value* obfs = At(&o, "obfs");
    Put(q, "obfs", str(At(obfs, "type")));
    Put(q, "obfs-password", str(At(obfs, "password")));
    return link("hysteria2", str(At(&o, "password")), host, port, q, name);
  }
  if (type == "shadowsocks") {
    // The sing-box type shadowsocks becomes an ss link through ssLink, and a plugin makes it
    // empty.
    return ssLink(str(At(&o, "method")), str(At(&o, "password")), host, port, name, str(At(&o, "plugin")));
  }
  std::string user;
  if (type == "vless") {
    user = str(At(&o, "uuid"));
    Put(q, "flow", str(At(&o, "flow")));
  } else if (type == "vmess") {
    user = str(At(&o, "uuid"));
    Put(q, "encryption", str(At(&o, "security")));
  } else if (type == "trojan") {
    user = str(At(&o, "password"));
  } else {
    return "";
  }
  const value* transport = At(&o, "transport");
  std::string net = Or(str(At(transport, "type")), "tcp");
  q["type"] = net;
  if (net == "ws") {
    Put(q, "path", str(At(transport, "path")));
    Put(q, "host", header(At(transport, "headers")));
  } else if (net == "grpc") {
    Put(q, "serviceName", str(At(transport, "service_name")));
  }
  std::string security = "none";
  // For vless, vmess and trojan, SNI, fingerprint, ALPN and insecure are added only when
  // tls.enabled is true. Reality then needs its own enabled flag before it replaces tls.
  if (flag(At(tls, "enabled"))) {
    Put(q, "sni", str(At(tls, "server_name")));
    Put(q, "fp", str(At(At(tls, "utls"), "fingerprint")));
    Put(q, "alpn", list(At(tls, "alpn")));
    if (flag(At(tls, "insecure"))) q["allowInsecure"] = "1";
    security = "tls";
    const value* reality = At(tls, "reality");
    if (flag(At(reality, "enabled"))) {
      Put(q, "pbk", str(At(reality, "public_key")));
      Put(q, "sid", str(At(reality, "short_id")));
      security = "reality";
    }
  }
  q["security"] = security;
  return link(type, user, host, port, q, name);
}

namespace {

// The first element of a non-empty array, or nothing.
const value* First(const value* v) {
  if (!v || !v->is_array() || v->get_array().empty()) return nullptr;
  return &v->get_array().front();
}

}  // namespace

// Turns an Xray outbound into a link; a non-empty remarks names it in place of tag.
std::string xrayLink(const value& o, const std::string& remarks) {
  if (!o.is_object()) return "";
  std::string protocol = Lower(str(At(&o, "protocol")));
  const value* settings = At(&o, "settings");
  // The server record is vnext[0], else servers[0], else settings itself, and the user is users[0]
  // of that record, else the server record. So both nested and flat settings yield an address and
  // port.
  const value* server = First(At(settings, "vnext"));
  if (!server) server = First(At(settings, "servers"));
  if (!server) server = settings;
  const value* user = First(At(server, "users"));
  if (!user) user = server;
  std::string host = str(At(server, "address"));
  std::string port = str(At(server, "port"));
  std::string name = Or(remarks, str(At(&o, "tag")));

  if (protocol == "shadowsocks") {
    return ssLink(str(At(server, "method")), str(At(server, "password")), host, port, name, "");
  }
  QueryMap q;
  std::string id;
  if (protocol == "vless") {
    id = str(At(user, "id"));
    Put(q, "flow", str(At(user, "flow")));
  } else if (protocol == "vmess") {
    id = str(At(user, "id"));
    Put(q, "encryption", str(At(user, "security")));
  } else if (protocol == "trojan") {
    // The trojan password is read from the server record, not from users.
    id = str(At(server, "password"));
  } else {
    return "";
  }
  const value* stream = At(&o, "streamSettings");
  std::string net = Or(str(At(stream, "network")), "tcp");
  // splithttp is written as xhttp, and its settings are read from xhttpSettings first, then from
  // splithttpSettings.
  if (net == "splithttp") net = "xhttp";
  q["type"] = net;
  if (net == "ws") {
    const value* ws = At(stream, "wsSettings");
    Put(q, "path", str(At(ws, "path")));
    // An explicit host wins over a Host header.
    Put(q, "host", Or(str(At(ws, "host")), header(At(ws, "headers"))));
  } else if (net == "grpc") {
    const value* g = At(stream, "grpcSettings");
    Put(q, "serviceName", str(At(g, "serviceName")));
    Put(q, "authority", str(At(g, "authority")));
  } else if (net == "xhttp") {
    const value* x = At(stream, "xhttpSettings");
    if (!x) x = At(stream, "splithttpSettings");
    Put(q, "path", str(At(x, "path")));
    Put(q, "host", str(At(x, "host")));
    Put(q, "mode", str(At(x, "mode")));
  }
  // A security value other than tls or reality is written as given, with no extra parameters.
  std::string security = Or(str(At(stream, "security")), "none");
  q["security"] = security;
  if (security == "tls") {
    const value* t = At(stream, "tlsSettings");
    Put(q, "sni", str(At(t, "serverName")));
    Put(q, "fp", str(At(t, "fingerprint")));
    Put(q, "alpn", list(At(t, "alpn")));
    const value* insecure = At(t, "allowInsecure");
    // allowInsecure counts as set when it is true, "true" or "1".
    if (flag(insecure) || (insecure && insecure->is_string() && insecure->get_string() == "1")) {
      q["allowInsecure"] = "1";
    }
  } else if (security == "reality") {
    const value* r = At(stream, "realitySettings");
    Put(q, "sni", str(At(r, "serverName")));
    Put(q, "fp", str(At(r, "fingerprint")));
    // The public key is publicKey, or password when publicKey is empty.
    Put(q, "pbk", Or(str(At(r, "publicKey")), str(At(r, "password"))));
    Put(q, "sid", str(At(r, "shortId")));
    Put(q, "spx", str(At(r, "spiderX")));
  }
  return link(protocol, id, host, port, q, name);
}

}  // namespace sb::catalogue::convert
