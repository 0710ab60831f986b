/*
 * Gives the stable text names of stream outcomes; the default branch covers Canceled and any
 * out-of-range value.
 */
#include "wire/outcome.h"

namespace sb::wire {

std::string ToString(Outcome o) {
  switch (o) {
    case Outcome::RemoteFin: return "remote_fin";
    case Outcome::ClientFin: return "client_fin";
    case Outcome::Error: return "error";
    default: return "canceled";
  }
}

}  // namespace sb::wire
