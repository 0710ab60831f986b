// The one version text of the service: printed by `version`, written into the
// start-up log line and answered to the control command "version".
#pragma once

#include <string_view>

namespace sb::host {

inline constexpr std::string_view kVersion = "1.0.29";

}  // namespace sb::host
