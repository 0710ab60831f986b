// Fetching a source through its mirrors, then through the signed doors.
#include <mutex>
#include <optional>

#include "core/runtime.h"
#include "service/doors.h"

namespace sb::service {

namespace {

// Goes through `list`; a success ends it. With `stopOnSettled`, so does a
// definitive answer from an address that is not a door (`settled` is then set).
Task<Result<FetchedCatalogue>> Pass(Ctx ctx, const std::vector<std::string>& list, const FetchOneFn& fetchOne,
                                    const ProviderSettings& ps, bool stopOnSettled, bool& settled) {
  Error last;
  for (const auto& address : list) {
    if (ctx->done()) break;
    auto r = co_await fetchOne(ctx, address);
    if (r) co_return r;
    last = r.error();
    if (stopOnSettled && Settled(last) && !isDoor(address, ps)) {
      settled = true;
      break;
    }
  }
  if (!last) co_return ctx->done() ? ctx->err() : Error::New("catalogue: no address to fetch");
  co_return last;
}

Task<Result<FetchedCatalogue>> Passes(Ctx ctx, std::string source, FetchOneFn fetchOne, DoorsFn doors,
                                      ProviderSettings ps) {
  std::vector<std::string> mirrors = Mirrors(source, ps);
  bool settled = false;
  auto first = co_await Pass(ctx, mirrors, fetchOne, ps, true, settled);
  if (first || settled || !doors || ctx->done()) co_return first;
  auto signedList = co_await signedMirrors(ctx, source, doors, mirrors, ps);
  if (signedList.empty()) co_return first;
  bool unused = false;
  auto second = co_await Pass(ctx, signedList, fetchOne, ps, false, unused);
  if (second) co_return second;
  co_return first;
}

// What the passes' task hands to the caller, who may have left already.
struct Handoff {
  std::mutex mu;
  std::optional<Result<FetchedCatalogue>> result;
  Notifier changed;
};

Task<void> RunPasses(std::shared_ptr<Handoff> h, Ctx ctx, std::string source, FetchOneFn fetchOne, DoorsFn doors,
                     ProviderSettings ps) {
  auto r = co_await Passes(std::move(ctx), std::move(source), std::move(fetchOne), std::move(doors), std::move(ps));
  {
    std::lock_guard lk(h->mu);
    h->result.emplace(std::move(r));
  }
  h->changed.notifyAll();
}

}  // namespace

Task<Result<FetchedCatalogue>> FetchSource(Ctx ctx, std::string source, FetchOneFn fetchOne, DoorsFn doors,
                                           const ProviderSettings& settings) {
  ProviderSettings ps = settings;  // the caller's may not outlive the first suspension
  if (!ctx) ctx = Context::Background();
  auto h = std::make_shared<Handoff>();
  Executor ex = co_await boost::asio::this_coro::executor;
  Spawn(ex, RunPasses(h, ctx, std::move(source), std::move(fetchOne), std::move(doors), std::move(ps)));
  // The context's end wakes the wait below as well.
  CancelHook hook = ctx->onCancel([h] { h->changed.notifyAll(); });
  for (;;) {
    uint64_t seen = h->changed.epoch();
    {
      std::lock_guard lk(h->mu);
      if (h->result) co_return std::move(*h->result);
    }
    if (ctx->done()) co_return ctx->err();
    co_await h->changed.wait(seen);
  }
}

}  // namespace sb::service
