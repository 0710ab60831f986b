// The HTTP/2 side of the browser comparison:
//   h2_wire describe FILE            one line per client frame of FILE (the
//                                    plaintext a client wrote, preface first)
//   h2_wire headers FILE             the fields of FILE's first request
//   h2_wire fetch PORT HEADERS OUT   one GET of / to 127.0.0.1:PORT over our
//                                    TLS client (no certificate check), with
//                                    the regular headers of HEADERS (lines
//                                    "name<TAB>value"), or with "-" the
//                                    browser's own for a page load; writes
//                                    what our client wrote, in plaintext, to OUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "../../../tls/peers.h"
#include "../h2_peers.h"
#include "core/runtime.h"
#include "wire/browser/identity.h"
#include "wire/http2/client.h"
#include "wire/http2/frames.h"
#include "wire/tls/secure_dial.h"

using namespace sb;
using namespace sb::wire::http2;

namespace {

int Describe(const std::string& file, bool headers) {
  std::ifstream f(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto frames = SplitFrames(bytes, true);
  if (!frames) {
    std::cerr << frames.error().message() << "\n";
    return 1;
  }
  std::vector<std::vector<Header>> blocks;
  auto lines = DescribeFrames(*frames, &blocks);
  if (!lines) {
    std::cerr << lines.error().message() << "\n";
    return 1;
  }
  if (headers) {
    // The first request's fields, "name<TAB>value".
    if (blocks.empty()) return 1;
    for (const auto& h : blocks[0]) std::cout << h.name << "\t" << h.value << "\n";
    return 0;
  }
  for (const auto& l : *lines) std::cout << l << "\n";
  return 0;
}

int Fetch(int port, const std::string& headersFile, const std::string& out) {
  Request req;
  req.authority = "localhost:" + std::to_string(port);
  if (headersFile == "-") {
    wire::browser::Headers h;
    wire::browser::browserHeaders(h, "navigate");
    for (const auto& [name, value] : h.fields()) req.headers.push_back(Header{name, value});
  }
  std::ifstream hf(headersFile == "-" ? std::string() : headersFile);
  for (std::string line; hf && std::getline(hf, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos || line.empty() || line[0] == ':') continue;
    req.headers.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  auto wrote = std::make_shared<std::vector<uint8_t>>();
  Runtime rt(1);
  int rc = 1;
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto tcp = co_await testing::DialTCP(port);
    if (!tcp) {
      std::cerr << tcp.error().message() << "\n";
      co_return;
    }
    wire::tls::Config cfg;
    cfg.serverName = "localhost";
    cfg.insecure = true;
    auto tc = co_await wire::handshakeTLSWith(Context::Background(), std::move(*tcp), false, "chrome", cfg);
    if (!tc) {
      std::cerr << tc.error().message() << "\n";
      co_return;
    }
    auto c = co_await Connection::Start(Context::Background(),
                                        std::make_unique<testing::Recorder>(ConnPtr(std::move(*tc)), wrote));
    if (!c) co_return;
    auto s = co_await (*c)->Open(Context::Background(), req);
    if (!s) {
      std::cerr << s.error().message() << "\n";
      co_return;
    }
    auto head = co_await (*s)->response(Context::Background());
    std::vector<uint8_t> buf(16384);
    while ((co_await (*s)->read(buf)).ok()) {
    }
    std::cerr << "status " << (head ? head->status : 0) << "\n";
    rc = head && head->status == 200 ? 0 : 1;
    (*c)->Close();
  }());
  std::ofstream o(out, std::ios::binary);
  auto bytes = testing::Snapshot(wrote);
  o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "describe" && argc == 3) return Describe(argv[2], false);
  if (cmd == "headers" && argc == 3) return Describe(argv[2], true);
  if (cmd == "fetch" && argc == 5) return Fetch(std::atoi(argv[2]), argv[3], argv[4]);
  std::cerr << "usage: h2_wire describe FILE | h2_wire fetch PORT HEADERS OUT\n";
  return 2;
}
