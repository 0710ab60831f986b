// A parsed catalogue as one JSON document for people checking a
// subscription: the catalogue's own fields and, per entry, its id, link,
// labels and the parsed path record (set fields only, with kind and rail).
#pragma once

#include <string>

#include "catalogue/catalogue.h"

namespace sb::catalogue {

std::string Describe(const Catalogue& c);

}  // namespace sb::catalogue
