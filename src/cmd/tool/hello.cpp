// solbrent-tool hello: prints the ClientHello record our TLS client would send
// for a fingerprint name and server name, as hex (default) or raw bytes, for
// comparisons with real browsers. --count N prints N fresh hellos, one a line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "cmd/tool/tool.h"
#include "wire/tls/engine.h"
#include "wire/tls/shape.h"

namespace {

int HelloOnce(const std::string& fp, const std::string& sni, bool raw);

int Hello(const std::vector<std::string>& args) {
  std::string fp, sni;
  bool raw = false;
  int count = 1;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--fp" && i + 1 < args.size()) {
      fp = args[++i];
    } else if (args[i] == "--sni" && i + 1 < args.size()) {
      sni = args[++i];
    } else if (args[i] == "--raw") {
      raw = true;
    } else if (args[i] == "--count" && i + 1 < args.size()) {
      count = std::atoi(args[++i].c_str());
    } else {
      count = 0;
    }
    if (count < 1 || count > 100000) {
      std::fprintf(stderr, "usage: solbrent-tool hello --fp NAME --sni HOST [--raw] [--count N]\n");
      return 2;
    }
  }
  for (int i = 0; i < count; i++)
    if (int rc = HelloOnce(fp, sni, raw)) return rc;
  return 0;
}

int HelloOnce(const std::string& fp, const std::string& sni, bool raw) {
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

sb::tool::Registrar reg("hello", "hello --fp NAME --sni HOST [--raw] [--count N]", Hello);

}  // namespace
