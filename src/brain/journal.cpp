/*
 * Keeps a bounded log of decisions. Add drops the oldest entry once keep_ entries are held and
 * counts each stored write in written_, so Since can turn a Mark into a tail of the deque.
 */
#include "brain/journal.h"

namespace sb::brain {

void Journal::Add(int64_t atMs, std::string_view act, std::string why, std::string_view path) {
  if (keep_ == 0) return;
  if (entries_.size() >= keep_) entries_.pop_front();
  entries_.push_back(Entry{atMs, std::string(act), std::move(why), std::string(path)});
  written_++;
}

std::vector<Entry> Journal::WithAct(std::string_view act) const {
  std::vector<Entry> out;
  for (const Entry& e : entries_) {
    if (e.Act == act) out.push_back(e);
  }
  return out;
}

std::vector<Entry> Journal::Since(uint64_t mark) const {
  std::vector<Entry> out;
  if (mark >= written_) return out;
  // Writes after the mark, capped at what the deque still holds.
  uint64_t n = written_ - mark;
  if (n > entries_.size()) n = entries_.size();
  out.assign(entries_.end() - static_cast<std::ptrdiff_t>(n), entries_.end());
  return out;
}

}  // namespace sb::brain
