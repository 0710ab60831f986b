// A running connection: present from the switchboard's creation to the end
// of the run. `swap` is held across a catalogue reload or a direct-list
// change; `mu` guards the switchboard, its catalogue, its life and `keep`.
// Lock order: swap before mu.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/catalogue.h"
#include "core/context.h"
#include "switchboard/switchboard.h"

namespace sb::service {

class ProxyListener;

struct Live {
  Live(std::string u, std::string p, catalogue::Catalogue c, Ctx r)
      : user(std::move(u)), pass(std::move(p)), run(std::move(r)), cat(std::move(c)) {}

  const std::string user, pass;  // this run's random credentials
  const Ctx run;
  // Proxy mode: whether the switchboard asks for a login at all, and the
  // check it uses (the run's pair or the user's).
  bool login = true;
  std::function<bool(std::string_view, std::string_view)> authorize;
  // Proxy mode: the listener's address, shown by the status.
  std::string listen;

  std::mutex swap;
  std::mutex mu;
  std::shared_ptr<switchboard::Switchboard> sb;
  catalogue::Catalogue cat;
  Ctx life;
  std::function<void(const std::vector<std::string>&)> keep;
  std::shared_ptr<ProxyListener> proxy;  // proxy mode, once the proof is in

  // Set while the run is in its refresh loop.
  std::atomic<bool> refreshing{false};

  std::shared_ptr<switchboard::Switchboard> current() {
    std::lock_guard lk(mu);
    return sb;
  }
};

}  // namespace sb::service
