// Placeholder encodings; the full status view replaces them.
#include "switchboard/status.h"

namespace sb::switchboard {

bool Volume::empty() const { return true; }

ReceiptView View(const brain::Receipt& r) {
  ReceiptView v;
  v.At = r.AtMs;
  v.Path = r.Path;
  v.Dst = r.Dst;
  v.FbMs = r.FirstByteMs;
  return v;
}

std::string StatusJSON(const Status&) { return "{}"; }
std::string ReceiptViewJSON(const ReceiptView&) { return "{}"; }

}  // namespace sb::switchboard
