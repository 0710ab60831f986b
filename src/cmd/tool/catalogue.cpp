// solbrent-tool catalogue [FILE|-]: reads a catalogue document (standard
// input when no file or "-" is given) and prints what the service would make
// of it as one JSON document, or the exact error and exit status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/describe.h"
#include "cmd/tool/tool.h"

namespace sb::tool {
namespace {

// Catalogues are small; a bound keeps a wrong file (or an endless pipe)
// from eating memory.
constexpr size_t kMaxCatalogue = 64u << 20;

bool ReadAll(std::FILE* f, std::string& out) {
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > kMaxCatalogue) {
      errno = EFBIG;
      return false;
    }
  }
  return !std::ferror(f);
}

int Catalogue(const std::vector<std::string>& args) {
  if (args.size() > 1) {
    std::fprintf(stderr, "usage: solbrent-tool catalogue [FILE|-]\n");
    return 2;
  }
  std::string name = args.empty() ? "-" : args[0];
  std::string doc;
  bool ok;
  if (name == "-") {
    ok = ReadAll(stdin, doc);
  } else {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "open %s: %s\n", name.c_str(), std::strerror(errno));
      return 1;
    }
    ok = ReadAll(f, doc);
    std::fclose(f);
  }
  if (!ok) {
    std::fprintf(stderr, "read %s: %s\n", name.c_str(), std::strerror(errno));
    return 1;
  }
  auto c = catalogue::Parse(doc);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", catalogue::Describe(*c).c_str());
  return 0;
}

Registrar reg("catalogue", "catalogue [FILE|-]", Catalogue);

}  // namespace
}  // namespace sb::tool
