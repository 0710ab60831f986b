/*
 * Derives properties from a parsed path record: the TLS name fallback, the rail it groups under,
 * and whether its traffic passes as web traffic.
 */
#include "wire/path_spec.h"

namespace sb::wire {

const std::string& PathSpec::ServerSNI() const {
  if (!SNI.empty()) return SNI;
  if (!HostHeader.empty()) return HostHeader;
  return Host;
}

std::string PathSpec::Rail() const {
  if (Kind == "tesbond") return "tesbond";
  // TURN is checked before Kind, so a relayed vless path groups under vkturn. For vless, vmess and
  // trojan the network outranks security, so REALITY over ws reports ws.
  if (TURN) return "vkturn";
  if (Kind == "ss") return "ss";
  if (Kind == "vless" || Kind == "vmess" || Kind == "trojan") {
    if (Network == "grpc" || Network == "xhttp" || Network == "ws") return Network;
    if (Security == "reality") return "reality";
    return "tls";
  }
  if (Kind == "tessaron") return "tessaron";
  if (Kind == "hysteria2") return "hy2";
  return Kind;
}

bool PathSpec::HTTPLike() const {
  if (Kind == "hysteria2" && !Obfs.empty()) return false;
  if (Kind == "olcrtc" || Kind == "ss" || Kind == "tesbond") return false;
  if (TURN) return false;
  return true;
}

}  // namespace sb::wire
