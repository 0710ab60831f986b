// The host's session: the real service session with the hooks of this
// platform. On Linux the system mode has no system layer yet, so Up fails
// with a clear message and runs are meant for the proxy mode.
#include <memory>

#include "catalogue/fetch.h"
#include "cmd/service/session.h"
#include "service/session.h"
#include "service/source.h"

namespace sb::host {
namespace {

// The Up hook returns this, so every attempt to bring up the system mode fails with this message.
const Error kNoSystemMode =
    Error::New("system: the system mode is not available on Linux yet; use proxy mode (solbrent-ctl mode proxy)");

// Forwards each host Session call unchanged to the service session, whose ownership it shares.
class ServiceSession final : public Session {
 public:
  explicit ServiceSession(std::shared_ptr<service::Session> s) : s_(std::move(s)) {}
  Task<std::string> Handle(std::string line) override { return s_->Handle(std::move(line)); }
  void Resume() override { s_->Resume(); }
  void Close(bool shutdown) override { s_->Close(shutdown); }

 private:
  std::shared_ptr<service::Session> s_;
};

// Fetches with the provider's extra roots as added trust anchors, leaving the third argument empty
// and applying the usual fetch size limit.
Task<Result<catalogue::Fetched>> FetchWithRoots(Ctx ctx, std::string address,
                                                std::shared_ptr<wire::tls::TrustStore> roots) {
  catalogue::FetchExtras extras;
  extras.roots = std::move(roots);
  co_return co_await catalogue::FetchVia(std::move(ctx), std::move(address), {}, catalogue::kFetchLimit, extras);
}

// Taking the shared pointer by value keeps the settings alive across the coroutine's suspensions
// while SignedDoors reads them by reference.
Task<std::vector<std::string>> Doors(Ctx ctx, std::shared_ptr<const service::ProviderSettings> ps) {
  co_return co_await service::SignedDoors(std::move(ctx), *ps);
}

}  // namespace

std::shared_ptr<Session> NewServiceSession(const std::string& dir, LogFn logf, const Executor& ex) {
  service::ProviderSettings settings;
  if (auto loaded = service::LoadProviderSettings(service::ProviderFilePath()); loaded) {
    settings = std::move(*loaded);
  } else {
    logf("provider file: %v", loaded.error());
  }
  // The settings are copied once into a const shared object, so each Doors call reuses it instead
  // of copying the settings.
  auto ps = std::make_shared<const service::ProviderSettings>(settings);

  service::Hooks hooks;
  // The roots are captured before settings is moved into Session::New, so every fetch keeps the
  // roots loaded here.
  hooks.Fetch = [roots = settings.roots](Ctx ctx, std::string address) {
    return FetchWithRoots(std::move(ctx), std::move(address), roots);
  };
  hooks.Up = [](const std::vector<std::string>&, LogFn) -> Result<service::SystemPtr> { return kNoSystemMode; };
  hooks.Doors = [ps](Ctx ctx) { return Doors(std::move(ctx), ps); };
  return std::make_shared<ServiceSession>(service::Session::New(dir, std::move(hooks), std::move(logf), ex, settings));
}

}  // namespace sb::host
