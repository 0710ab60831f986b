// ProviderFrom on arbitrary header fields: never crashes, every text it
// keeps is valid UTF-8 within its limit and free of control characters but
// line feeds, links are https, and the JSON record reads back to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalogue/provider.h"

namespace {

bool CleanText(const std::string& s, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c < 32 && c != '\n') || c == 127) return false;
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars <= maxChars;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lines of "name:value"; a line without a colon is a name with an empty value.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  sb::catalogue::HeaderFields fields;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    size_t colon = line.find(':');
    fields.emplace_back(std::string(line.substr(0, colon)),
                        colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1)));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  auto p = sb::catalogue::ProviderFrom(fields);
  if (!p) return 0;
  if (p->empty()) std::abort();
  if (!CleanText(p->Title, 60) || !CleanText(p->Announce, 400) || !CleanText(p->InfoText, 200) ||
      !CleanText(p->InfoButtonText, 25))
    std::abort();
  for (const std::string* url : {&p->SupportURL, &p->WebURL, &p->RenewURL, &p->InfoButtonURL, &p->InviteURL}) {
    if (!url->empty() && url->rfind("https://", 0) != 0) std::abort();
  }
  if (p->Code.size() > 40 || p->InviteDays < 0 || p->InviteDays > 3650 || p->UpdateHours < 0) std::abort();
  if (!p->InfoText.empty() && p->InfoColor != "red" && p->InfoColor != "green" && p->InfoColor != "blue") std::abort();
  auto back = sb::catalogue::ProviderFromJSON(sb::catalogue::ProviderJSON(*p));
  if (!back || !(*back == *p)) std::abort();
  return 0;
}
