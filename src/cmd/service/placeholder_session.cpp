/*
 * Supplies a session that replies kNotReadyReply to every request and ignores resume and close,
 * and an Off that reports a missing state.json.
 */
#include <cerrno>

#include "cmd/service/session.h"
#include "cmd/service/sys_error.h"

namespace sb::host {
namespace {

class PlaceholderSession final : public Session {
 public:
  Task<std::string> Handle(std::string) override { co_return std::string(kNotReadyReply); }
  void Resume() override {}
  void Close(bool) override {}
};

}  // namespace

std::shared_ptr<Session> NewPlaceholderSession(const std::string&, LogFn) {
  return std::make_shared<PlaceholderSession>();
}

// ENOENT makes IsNotFound true, which callers read as nothing to undo.
Error Off() { return SysError("open state.json", ENOENT); }

}  // namespace sb::host
