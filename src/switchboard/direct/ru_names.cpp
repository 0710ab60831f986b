#include "switchboard/direct/ru_names.h"

#include <string>
#include <unordered_set>

#include "switchboard/direct/host.h"

namespace sb::switchboard {

bool isRuName(std::string_view name) {
  static const std::unordered_set<std::string_view> kSet(ruNameList().begin(), ruNameList().end());
  std::string n = lowerASCII(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  // Try the whole name, then every suffix that follows a dot.
  std::string_view rest = n;
  for (;;) {
    if (kSet.contains(rest)) return true;
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace sb::switchboard
