// System-call errors as values, with messages in our usual lower-case form:
// "open /var/lib/solbrent/service.log: permission denied". The errno stays
// reachable through Error::code().
#pragma once

#include <cerrno>
#include <string_view>

#include "core/error.h"

namespace sb::host {

Error SysError(std::string_view op, int err = errno);

// True when `e` or a cause carries "no such file or directory".
bool IsNotFound(const Error& e);

}  // namespace sb::host
