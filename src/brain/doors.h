// What kind of entry a path has, from its catalogue labels and its rail.
// Restricted networks and zones prefer or hold back paths by these kinds.
#pragma once

#include <cstdint>
#include <string>

#include "brain/receipt.h"

namespace sb::brain {

// Door "ycdn" or ending in "@zone": a domestic content-delivery door that
// works while foreign servers are cut off.
bool ZoneDoor(const PathInfo& p);
// Door "cdnv" or ending in "@paid".
bool PaidDoor(const PathInfo& p);
// Rail "vkturn": carried through the calls service's relays.
bool RelayPath(const PathInfo& p);
// Rail "tesbond": several legs bonded together.
bool BondPath(const PathInfo& p);
// A relay path, a paid door or a bond path.
bool SpecialPath(const PathInfo& p);
// An ordinary server on the open internet: not allow-listed, not special,
// not a zone door.
bool OpenPath(const PathInfo& p);

// The zone verdict of a cellular network, from direct probes.
enum class Verdict : uint8_t { Unknown = 0, Zone = 1, Open = 2 };
// "unknown", "zone", "open"; "?" otherwise.
std::string ToString(Verdict v);

}  // namespace sb::brain
