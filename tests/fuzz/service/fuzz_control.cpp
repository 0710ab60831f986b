// What reaches the service from outside its code: a control request line
// (first byte even) or a preferences file (first byte odd). Never a crash;
// preferences it accepts write out and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/prefs.h"
#include "service/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)sb::service::DecodeRequest(rest);
    return 0;
  }
  auto p = sb::service::PrefsFromJSON(rest);
  if (!p) {
    if (p.error().message().empty()) std::abort();
    return 0;
  }
  const std::string once = sb::service::PrefsJSON(*p);
  auto again = sb::service::PrefsFromJSON(once);
  if (!again || sb::service::PrefsJSON(*again) != once) std::abort();
  return 0;
}
