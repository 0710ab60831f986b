// solbrent-tool link URI: parses one share link and prints its path record
// as JSON (set fields, with kind and rail), or the exact error and exit 1.
#include <cstdio>

#include <boost/json/serialize.hpp>

#include "cmd/tool/tool.h"
#include "wire/links/links.h"
#include "wire/links/spec_json.h"

namespace sb::tool {
namespace {

int Link(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: solbrent-tool link URI\n");
    return 2;
  }
  auto spec = wire::ParseURI(args[0]);
  if (!spec) {
    std::fprintf(stderr, "%s\n", spec.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", boost::json::serialize(wire::SpecJSON(*spec)).c_str());
  return 0;
}

Registrar reg("link", "link URI", Link);

}  // namespace
}  // namespace sb::tool
