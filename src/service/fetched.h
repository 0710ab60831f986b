// One fetched and read catalogue, as the session holds it between an import
// and its save, and as a run starts from it.
#pragma once

#include <optional>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/provider.h"

namespace sb::service {

struct FetchedCatalogue {
  std::string source;  // the address it was fetched for
  std::string text;    // the document exactly as received
  catalogue::Catalogue cat;
  int paths = 0;  // usable entries
  std::optional<catalogue::Provider> provider;
};

}  // namespace sb::service
