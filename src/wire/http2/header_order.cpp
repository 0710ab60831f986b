#include "wire/http2/header_order.h"

#include <algorithm>

namespace sb::wire::http2 {

void OrderHeaders(const Profile& profile, std::vector<Header>& headers) {
  bool navigation = std::any_of(headers.begin(), headers.end(), [](const Header& h) {
    return h.name == "sec-fetch-mode" && h.value == "navigate";
  });
  const std::vector<std::string>& names = navigation ? profile.navigate : profile.other;
  if (names.empty()) return;
  std::vector<Header> out;
  out.reserve(headers.size());
  std::vector<bool> taken(headers.size(), false);
  for (const auto& name : names) {
    for (size_t i = 0; i < headers.size(); ++i) {
      if (!taken[i] && headers[i].name == name) {
        out.push_back(std::move(headers[i]));
        taken[i] = true;
      }
    }
  }
  for (size_t i = 0; i < headers.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(headers[i]));
  }
  headers = std::move(out);
}

}  // namespace sb::wire::http2
