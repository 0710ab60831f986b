#include <cerrno>

#include "cmd/service/session.h"
#include "cmd/service/sys_error.h"

namespace sb::host {

// Placeholder until system integration lands: nothing was ever changed.
Error Off() { return SysError("open state.json", ENOENT); }

}  // namespace sb::host
