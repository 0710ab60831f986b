// Small checks on text that comes from outside.
#pragma once

#include <string_view>

namespace sb {

// True when `s` holds an ASCII control character (0x00-0x1F or 0x7F): such a
// name can read one way to one component and another way to the next.
inline bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace sb
