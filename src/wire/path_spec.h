// The parsed path record: what one catalogue path (one share link) says
// about how to reach its proxy server. Share-link parsing fills it; the wires
// read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sb::wire {

// Protocol family of a path: "vless", "vmess", "trojan", "ss", "hysteria2",
// "tessaron", "tesbond", "olcrtc".
using Kind = std::string;

// Settings of the XQuery upload scheme of the XHTTP transport. Empty texts
// and zero numbers take the transport's defaults when a connection is made.
struct XQuerySpec {
  std::string SessionKey;
  std::string SeqKey;
  std::string PadKey;
  int PadMin = 0;
  int PadMax = 0;
  std::string ContentType;
  int ChunkKiB = 0;
  int InFlight = 0;
  std::string SessPlace;
  std::string SeqPlace;
  std::string PadPlace;
  std::string PadHeader;
  std::string PadMethod;
  std::string UpMethod;
  std::string DataPlace;
  std::string DataKey;
  int DataChunk = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // in order

  bool operator==(const XQuerySpec&) const = default;
};

// One TURN credential record: JSON keys "address", "username", "password".
struct TURNCred {
  std::string Address;
  std::string Username;
  std::string Password;

  bool operator==(const TURNCred&) const = default;
};

// How a relayed path reaches its server through TURN relays.
struct TURNSpec {
  std::string Server;            // host:port
  std::vector<uint8_t> PSK;      // 32 bytes
  std::vector<TURNCred> Creds;
  std::string Target;            // host:port on the server's side
  std::string CredsURL;

  bool operator==(const TURNSpec&) const = default;
};

struct PathSpec {
  std::string ID;
  std::string Kind;  // a wire::Kind value
  std::string Host;  // name or IP literal, IPv6 without brackets
  int Port = 0;
  std::string UUID;
  std::string Password;
  std::string Cipher;
  std::string Flow;
  std::string Network;
  std::string Security;
  std::string SNI;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  bool Insecure = false;
  std::vector<uint8_t> PublicKey;
  std::vector<uint8_t> ShortID;
  std::string SpiderX;
  std::string Path;
  std::string HostHeader;
  std::string Mode;
  std::string SplitExt;
  bool XQuery = false;
  XQuerySpec XQ;
  std::string ServiceName;
  std::string Authority;
  std::string Auth;
  std::string Obfs;
  std::string ObfsPass;
  std::string PinSHA256;
  std::string Provider;
  std::string Transport;
  std::string TransportOpts;
  std::string Room;
  std::string Key;
  std::string Pad;
  std::string KeyID;
  std::shared_ptr<TURNSpec> TURN;  // none unless the path is relayed
  std::vector<PathSpec> Legs;
  bool Spare = false;

  // SNI, else HostHeader, else Host: the name for TLS, pacing and the
  // default HTTP authority.
  const std::string& ServerSNI() const;
  // The transport family the brain groups paths by.
  std::string Rail() const;
  // Whether the path's traffic looks like ordinary web traffic on the wire.
  bool HTTPLike() const;
};

}  // namespace sb::wire
