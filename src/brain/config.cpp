/*
 * Trip-length lookup by signature with a fallback, and the default settings.
 */
#include "brain/config.h"

namespace sb::brain {

int64_t BreakerConfig::CooldownFor(BlockSig s) const {
  auto it = Cooldown.find(s);
  return it == Cooldown.end() ? kDefaultCooldownMs : it->second;
}

Config DefaultConfig() { return Config{}; }

}  // namespace sb::brain
