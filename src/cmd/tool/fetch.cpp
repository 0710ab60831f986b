// solbrent-tool fetch URL [--ca FILE]: fetches a catalogue exactly as the
// service does (browser-shaped HTTPS, its headers, redirect rules, size and
// time limits) and prints one JSON document: the provider record from the
// response headers ("provider", null when there is none) and the parsed
// catalogue ("catalogue"). On failure it prints the error and, when there is
// one, the explanation the user would see, and exits with status 1.
//
// --ca FILE (or the environment variable SOLBRENT_TEST_CA) makes the fetch
// trust the certificate authorities in that PEM file as well as the
// system's: for test servers only. The service never reads either.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/describe.h"
#include "catalogue/fetch.h"
#include "catalogue/provider.h"
#include "cmd/tool/tool.h"
#include "core/runtime.h"
#include "wire/tls/cert.h"

namespace sb::tool {
namespace {

int Fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  if (auto text = catalogue::Explain(err)) std::fprintf(stderr, "%s\n", text->c_str());
  return 1;
}

int Fetch(const std::vector<std::string>& args) {
  std::string url, ca;
  if (const char* env = std::getenv("SOLBRENT_TEST_CA")) ca = env;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ca" && i + 1 < args.size()) {
      ca = args[++i];
    } else if (url.empty() && !args[i].starts_with("--")) {
      url = args[i];
    } else {
      url.clear();
      break;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "usage: solbrent-tool fetch URL [--ca FILE]\n");
    return 2;
  }
  catalogue::FetchExtras extras;
  if (!ca.empty()) {
    auto roots = wire::tls::TrustStore::SystemPlus(ca);
    if (!roots) {
      std::fprintf(stderr, "read %s: %s\n", ca.c_str(), roots.error().message().c_str());
      return 1;
    }
    extras.roots = *roots;
  }
  Runtime rt(1);
  Result<catalogue::Fetched> got = Error::New("fetch: not run");
  RunSync(rt.strand(), [&]() -> Task<void> {
    got = co_await catalogue::FetchVia(Context::Background(), url, nullptr, catalogue::kFetchLimit, extras);
  }());
  rt.stop();
  if (!got) return Fail(got.error());
  std::string provider = got->provider ? catalogue::ProviderJSON(*got->provider) : "null";
  auto parsed = catalogue::Parse(got->body);
  if (!parsed) {
    std::printf("{\"provider\":%s}\n", provider.c_str());
    return Fail(parsed.error());
  }
  parsed->Source = url;
  std::printf("{\"provider\":%s,\"catalogue\":%s}\n", provider.c_str(), catalogue::Describe(*parsed).c_str());
  return 0;
}

Registrar reg("fetch", "fetch URL [--ca FILE]", Fetch);

}  // namespace
}  // namespace sb::tool
