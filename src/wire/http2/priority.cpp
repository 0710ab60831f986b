/*
 * Derives a request's urgency from its "priority" header and keeps, for each of the eight
 * urgencies, the ids of open streams in the order they were opened. `next` computes a new stream's
 * dependency and weight from the streams recorded by `opened` and not yet removed by `closed`.
 */
#include "wire/http2/priority.h"

#include <algorithm>
#include <string_view>

namespace sb::wire::http2 {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// A "priority" header without a valid item does not end the search; later ones are read too. "i,
// u=5" gives 5, while "u=10" is skipped because the item is not three characters long.
int Urgency(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (h.name != "priority") continue;
    std::string_view v = h.value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = trim(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      if (item.size() == 3 && item[0] == 'u' && item[1] == '=' && item[2] >= '0' && item[2] <= '7')
        return item[2] - '0';
    }
  }
  return 3;
}

PrioritySpec PriorityTree::next(int32_t, int u) const {
  u = std::clamp(u, 0, 7);
  PrioritySpec s;
  s.exclusive = true;
  // 256, 220, 183, 147, 110, 74, 37, 1 for urgencies 0..7.
  s.weight = static_cast<int>(255.9 / 7 * (7 - u)) + 1;
  // The newest stream of the same urgency, or failing that of a more urgent one, becomes the
  // parent; with none open the dependency stays 0.
  for (int k = u; k >= 0; --k) {
    if (!open_[static_cast<size_t>(k)].empty()) {
      s.dependency = open_[static_cast<size_t>(k)].back();
      break;
    }
  }
  return s;
}

void PriorityTree::opened(int32_t id, int u) { open_[static_cast<size_t>(std::clamp(u, 0, 7))].push_back(id); }

void PriorityTree::closed(int32_t id) {
  // The id is removed from every list, whatever urgency it was opened with.
  for (auto& l : open_) l.erase(std::remove(l.begin(), l.end(), id), l.end());
}

}  // namespace sb::wire::http2
