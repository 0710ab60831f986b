// Parse on arbitrary documents: an error or a catalogue, never a crash, a
// hang or unbounded memory. An accepted catalogue written in the native
// format must read back to the same ids.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalogue/catalogue.h"
#include "catalogue/describe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = sb::catalogue::Parse(text);
  if (!c) {
    if (c.error().message().empty()) std::abort();
    return 0;
  }
  (void)sb::catalogue::Describe(*c);
  auto again = sb::catalogue::Parse(sb::catalogue::Marshal(*c));
  if (!again || again->Paths.size() != c->Paths.size()) std::abort();
  for (size_t i = 0; i < c->Paths.size(); ++i) {
    if (again->Paths[i].ID != c->Paths[i].ID || again->Paths[i].Labels != c->Paths[i].Labels) std::abort();
  }
  return 0;
}
