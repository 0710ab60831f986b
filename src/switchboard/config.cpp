#include "switchboard/config.h"

namespace sb::switchboard {

Config DefaultConfig() {
  Config c;
  // Russian sites that stay reachable under mobile allow-listing: a search
  // portal, a social network and the state-services portal.
  c.WhiteProbes = {"ya.ru", "vk.com", "gosuslugi.ru"};
  // Foreign sites: an encyclopedia, a code-hosting site, a Linux
  // distribution's site, a web archive, a programming language's site.
  c.ControlProbes = {"wikipedia.org", "github.com", "debian.org", "archive.org", "python.org"};
  return c;
}

}  // namespace sb::switchboard
