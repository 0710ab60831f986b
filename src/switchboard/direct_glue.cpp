// The switchboard's side of direct routing: its configuration and its
// `ruFailed` table meet the rules of direct/, and direct dials are served.
#include "core/format.h"
#include "switchboard/direct/direct_names.h"
#include "switchboard/direct/pipe_direct.h"
#include "switchboard/direct/ru_direct.h"
#include "switchboard/switchboard.h"
#include "wire/dial/dial_tcp.h"
#include "wire/pump.h"

namespace sb::switchboard {

static_assert(wire::StreamTimes{}.idle == kFlowIdle, "direct connections idle out like flows over paths");

namespace {
// Direct destinations keep their own address cache: what a name resolved to
// for a path's server says nothing about where its site lives.
wire::AddrCache& DirectCache() {
  static wire::AddrCache* cache = new wire::AddrCache();
  return *cache;
}
}  // namespace

bool Switchboard::isDirectHost(const std::string& host) { return isDirect(cfg_.Direct, host); }

bool Switchboard::ruDirectHost(const std::string& host) {
  // The user's DirectName may call back into the switchboard: only the
  // ruFailed lookup runs under mu_. probeHosts_ is fixed at construction.
  return ruDirect(host, cfg_.RuDirect, cfg_.DirectName, probeHosts_,
                  [this](const std::string& h) -> std::optional<int64_t> {
                    std::lock_guard lk(mu_);
                    auto it = ruFailed_.find(h);
                    if (it == ruFailed_.end()) return std::nullopt;
                    return it->second;
                  },
                  nowMs());
}

void Switchboard::ruFail(const std::string& host) {
  std::lock_guard lk(mu_);
  switchboard::ruFail(ruFailed_, host, nowMs(), cfg_.RuRetryAfter);
}

Task<void> Switchboard::serveDirect(Ctx ctx, Conn& client, const SocksRequest& req) {
  wire::DialSettings ds;
  ds.connectTimeout = cfg_.DialTimeout;
  ds.control = wire::DefaultEnv().dialControl;
  auto server = co_await wire::dialTCPWith(ctx, req.Host, req.Port, DirectCache(), ds);
  if (!server) {
    cfg_.Log("direct %s: %v", req.String(), server.error());
    co_await writeSocksReply(client, kReplyHostUnreachable);
    co_return;
  }
  if (Error e = co_await writeSocksReply(client, kReplySuccess); e) co_return;
  n_.direct.fetch_add(1);
  co_await pipeDirect(ctx, client, std::move(*server), cfg_.IdleTimeout);
}

Task<bool> Switchboard::serveRuDirect(Ctx ctx, Conn& client, const SocksRequest& req) {
  wire::DialSettings ds;
  ds.connectTimeout = ruDialTimeout(cfg_.RuDialTimeout, cfg_.DialTimeout);
  ds.control = wire::DefaultEnv().dialControl;
  auto server = co_await wire::dialTCPWith(ctx, req.Host, req.Port, DirectCache(), ds);
  if (!server) {
    if (ctx->done()) co_return false;
    ruFail(req.Host);
    auto retry = std::chrono::duration_cast<std::chrono::seconds>(ruRetryAfter(cfg_.RuRetryAfter));
    cfg_.Log("ru direct %s: %v; over the paths for %s", req.String(), server.error(),
             std::to_string(retry.count()) + "s");
    co_return false;
  }
  if (Error e = co_await writeSocksReply(client, kReplySuccess); e) co_return true;
  n_.direct.fetch_add(1);
  co_await pipeDirect(ctx, client, std::move(*server), cfg_.IdleTimeout);
  co_return true;
}

}  // namespace sb::switchboard
