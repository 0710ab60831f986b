// The factory from path records to wires.
#include "core/format.h"
#include "wire/shadowsocks/ss_wire.h"
#include "wire/wire.h"

namespace sb::wire {
namespace {

// Kinds whose wire is not in this build yet fail clearly instead of being
// mistaken for unknown kinds.
Error NotBuilt(const std::string& kind) { return Errorf("wire: kind %s is not built yet", kind); }

}  // namespace

Result<std::shared_ptr<Wire>> Build(const PathSpec& spec) { return Build(spec, DefaultEnv()); }

Result<std::shared_ptr<Wire>> Build(const PathSpec& spec, const Env& env) {
  const std::string& k = spec.Kind;
  if (k == "ss") return newShadowsocks(spec, {}, env);
  if (k == "vless" || k == "vmess" || k == "olcrtc" || k == "trojan" || k == "tesbond" ||
      k == "tessaron") {
    return NotBuilt(k);
  }
  if (k == "hysteria2") {
    if (spec.Auth.empty()) return Error::New("hysteria2: missing auth");
    if (!spec.Obfs.empty() && spec.Obfs != "salamander") return Error::New("hysteria2: unsupported obfs " + spec.Obfs);
    return NotBuilt(k);
  }
  return Error::New("wire: unsupported kind " + k);
}

}  // namespace sb::wire
