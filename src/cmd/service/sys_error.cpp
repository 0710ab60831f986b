/*
 * Builds errors whose message is the operation followed by the lower-cased system text, keeping
 * the errno as the cause's code.
 */
#include "cmd/service/sys_error.h"

#include <cctype>
#include <cstring>
#include <string>
#include <system_error>

namespace sb::host {

Error SysError(std::string_view op, int err) {
  std::error_code code(err, std::generic_category());
  std::string text = code.message();
  // Only the first letter is lowered: "Permission denied" becomes "permission denied".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string msg(op);
  msg += ": ";
  msg += text;
  return Error::Wrapped(std::move(msg), Error::FromCode(code));
}

bool IsNotFound(const Error& e) { return e && e.code() == std::errc::no_such_file_or_directory; }

}  // namespace sb::host
