// Where restricted networks, zones and sweeps plug into path choice. Until
// that work lands these answer "nothing applies": no path is gated or in the
// back seat, no bond leads, no allow-listed path is preferred for a silence,
// and no sweep is running.
#include "brain/brain.h"

namespace sb::brain {

bool Brain::gated(int, int64_t) const { return false; }
bool Brain::backSeat(int, int64_t) const { return false; }
int Brain::bondLead(const std::vector<int>&, int64_t) const { return -1; }
bool Brain::bondHolds(int64_t) const { return false; }
int Brain::silencedWhite(const std::vector<int>&, int, int64_t) const { return -1; }
int Brain::whiteEscape(const std::vector<int>&, int64_t) const { return -1; }
void Brain::noteBack(int, bool, int64_t) {}
bool Brain::inUnfinishedSweep(int) const { return false; }

}  // namespace sb::brain
