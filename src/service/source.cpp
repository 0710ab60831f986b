// Placeholder: the source alone, no mirrors or doors (replaced by the real source handling).
#include "service/source.h"

#include "core/error.h"

namespace sb::service {

std::string ProviderFilePath() { return {}; }
Result<ProviderSettings> LoadProviderSettings(const std::string&) { return ProviderSettings{}; }

Result<std::string> Source(std::string_view input, const ProviderSettings&) {
  std::string s(input);
  if (s.rfind("https://", 0) != 0) return Error::New("На компьютере работают только код доступа и ссылка Lumit.");
  return s;
}

std::vector<std::string> Mirrors(const std::string& address, const ProviderSettings&) { return {address}; }
bool Settled(const Error&) { return false; }

Task<std::vector<std::string>> SignedDoors(Ctx, const ProviderSettings&) { co_return std::vector<std::string>{}; }

Task<Result<FetchedCatalogue>> FetchSource(Ctx ctx, std::string source, FetchOneFn fetchOne, DoorsFn,
                                           const ProviderSettings&) {
  co_return co_await fetchOne(ctx, source);
}

}  // namespace sb::service
