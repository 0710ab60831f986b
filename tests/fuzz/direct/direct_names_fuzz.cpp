// libFuzzer harness: the user's direct list never crashes the parser, and
// every name it gives is usable: unique, clean, and matched by isDirect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "switchboard/direct/direct_names.h"
#include "switchboard/direct/host.h"

using namespace sb::switchboard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto names = DirectNames(text);
  std::set<std::string> seen;
  for (const std::string& n : names) {
    if (n.empty() || !seen.insert(n).second) std::abort();
    if (n.find_first_of(" \t\r\n,;/?#@") != std::string::npos) std::abort();
    if (!isDirect(names, n)) std::abort();
    if (auto ip = canonicalIP(n)) {
      if (*ip != n) std::abort();
      continue;
    }
    if (n.find('.') == std::string::npos || n.front() == '.' || n.back() == '.') std::abort();
    if (lowerASCII(n) != n) std::abort();
    for (unsigned char c : n) {
      if (c >= 0x80) std::abort();
    }
  }
  return 0;
}
