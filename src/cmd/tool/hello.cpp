// solbrent-tool hello: prints the ClientHello record our TLS client would send
// for a fingerprint name and server name, as hex (default) or raw bytes, for
// comparisons with real browsers.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "cmd/tool/tool.h"
#include "wire/tls/engine.h"
#include "wire/tls/shape.h"

namespace {

int Hello(const std::vector<std::string>& args) {
  std::string fp, sni;
  bool raw = false;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--fp" && i + 1 < args.size()) {
      fp = args[++i];
    } else if (args[i] == "--sni" && i + 1 < args.size()) {
      sni = args[++i];
    } else if (args[i] == "--raw") {
      raw = true;
    } else {
      std::fprintf(stderr, "usage: solbrent-tool hello --fp NAME --sni HOST [--raw]\n");
      return 2;
    }
  }
  using namespace sb::wire::tls;
  auto spec = ShapeFor(fp, true);
  if (!spec) {
    std::fprintf(stderr, "hello: %s\n", spec.error().message().c_str());
    return 1;
  }
  Config cfg;
  cfg.serverName = sni;
  cfg.sessionCache = SessionCache::Shared();
  Engine e(cfg, std::move(*spec));
  if (auto err = e.Start()) {
    std::fprintf(stderr, "hello: %s\n", err.message().c_str());
    return 1;
  }
  const Bytes& rec = e.output();
  if (raw) {
    size_t at = 0;
    while (at < rec.size()) {
      ssize_t n = write(1, rec.data() + at, rec.size() - at);
      if (n <= 0) return 1;
      at += size_t(n);
    }
    return 0;
  }
  std::printf("%s\n", Hex(rec).c_str());
  return 0;
}

sb::tool::Registrar reg("hello", "hello --fp NAME --sni HOST [--raw]", Hello);

}  // namespace
