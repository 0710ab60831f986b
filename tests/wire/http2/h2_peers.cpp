/*
 * Support for the HTTP/2 client tests, covering live peers, request helpers and a hand-driven
 * server. H2Nginx writes a config into a fresh temp directory, runs nginx on a free loopback port
 * with TLS 1.3 and h2, and removes the directory when done. DialTCP and DialTLS give plain and TLS
 * connections, and DialTLS insists on the "h2" ALPN. Recorder copies every byte the client writes
 * into a shared buffer under one static mutex, and Snapshot copies it out under the same lock.
 * ScriptServer accepts one connection on its own thread and runs a script against a Peer. Peer
 * reads raw frames with poll deadlines, writes raw frames, and encodes header blocks with one
 * HPACK deflater kept for the whole connection.
 */
#include "h2_peers.h"

#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/socket_conn.h"
#include "../../tls/peers.h"
#include "wire/dial/dial_tcp.h"
#include "wire/tls/cert.h"
#include "wire/tls/secure_dial.h"

namespace sb::wire::http2::testing {

// A given seed always yields the same bytes, so tests can compare bodies. Each char keeps only the
// low byte of a generator output.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

Request Get(const std::string& path, std::vector<Header> headers) {
  Request r;
  // The authority is fixed to "localhost", and the method is left at Request's default.
  r.authority = "localhost";
  r.path = path;
  r.headers = std::move(headers);
  return r;
}

// Reads in 20000-byte chunks. kEOF is the normal end and returns what was gathered, while any
// other error drops the partial data. The 100000-read limit turns a stream that never ends into an
// error.
Task<Result<std::string>> ReadAll(Conn& s) {
  std::string out;
  std::vector<uint8_t> buf(20000);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await s.read(buf);
    if (!n) {
      if (n.error().is(errs::kEOF)) co_return out;
      co_return n.error();
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  co_return Error::New("too many reads");
}

namespace asio = boost::asio;
using tls::testing::Process;
using tls::testing::TestPKI;

struct H2Nginx::Proc {
  std::unique_ptr<Process> p;
};

H2Nginx::H2Nginx(const std::string& extra) : proc_(std::make_unique<Proc>()) {
  const auto& pki = TestPKI::Get();
  char tmpl[] = "/tmp/sb-h2-nginx-XXXXXX";
  // mkdtemp fills in the XXXXXX in tmpl itself. dir_ takes a copy before tmpl goes out of scope.
  dir_ = mkdtemp(tmpl);
  // www/up is created up front for the PUT location. The 777 mode lets the server process write
  // there whatever user it runs as.
  std::system(("mkdir -p " + dir_ + "/www/up && chmod -R 777 " + dir_).c_str());
  port_ = tls::testing::FreePort();
  std::string conf = dir_ + "/nginx.conf";
  std::ofstream f(conf);
  // The config asks for one worker, TLS 1.3 only, and the test PKI's EC key pair. Bodies may be up
  // to 64m for uploads, and PUT under /up/ creates any missing directories. extra is pasted inside
  // the server block.
  f << "worker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log info;\n"
    << "events { worker_connections 512; }\n"
    << "http {\n access_log off;\n client_body_temp_path " << dir_ << "/body;\n"
    << " server {\n  listen 127.0.0.1:" << port_ << " ssl http2;\n  ssl_protocols TLSv1.3;\n"
    << "  ssl_certificate " << pki.path("ec.pem") << ";\n  ssl_certificate_key " << pki.path("ec.key") << ";\n"
    << "  root " << dir_ << "/www;\n  client_max_body_size 64m;\n"
    << "  location /up/ { dav_methods PUT; create_full_put_path on; }\n" << extra << " }\n}\n";
  f.close();
  proc_->p = std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-p", dir_, "-c", conf, "-e", dir_ + "/error.log", "-g", "daemon off;"});
  proc_->p->drain();
  // The constructor throws rather than leaving tests to fail on connect.
  if (!tls::testing::WaitListening(port_)) throw std::runtime_error("nginx did not start");
}

H2Nginx::~H2Nginx() {
  proc_.reset();
  // Setting KEEP leaves the directory, with its config and error.log, in place for inspection.
  if (!std::getenv("KEEP")) std::system(("rm -rf " + dir_).c_str());
}

void H2Nginx::writeFile(const std::string& name, const std::string& content) const {
  std::ofstream f(www() + "/" + name, std::ios::binary);
  f << content;
}

Task<Result<ConnPtr>> DialTCP(int port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)), ec);
  if (ec) co_return Error::FromCode(ec);
  co_return WrapSocket(std::move(s));
}

Task<Result<ConnPtr>> DialTLS(int port) {
  // The CA roots are loaded once per process and shared by every dial.
  static auto roots = *tls::TrustStore::FromPEMFile(TestPKI::Get().path("ca.pem"));
  auto tcp = co_await DialTCP(port);
  if (!tcp) co_return tcp.error();
  tls::Config cfg;
  cfg.serverName = "localhost";
  cfg.roots = roots;
  auto c = co_await handshakeTLSWith(Context::Background(), std::move(*tcp), false, "chrome", cfg);
  if (!c) co_return c.error();
  if ((*c)->state().alpn != "h2") co_return Error::New("server did not choose h2");
  co_return ConnPtr(std::move(*c));
}

std::mutex Recorder::mu;

// The bytes are copied before they are forwarded, so the record also holds writes whose underlying
// write then fails.
Task<Error> Recorder::write(std::span<const uint8_t> d) {
  {
    std::lock_guard lk(mu);
    out_->insert(out_->end(), d.begin(), d.end());
  }
  co_return co_await under_->write(d);
}

// Returns a copy taken under the lock, so a test can parse it while the connection may still be
// writing.
std::vector<uint8_t> Snapshot(const std::shared_ptr<std::vector<uint8_t>>& v) {
  std::lock_guard lk(Recorder::mu);
  return *v;
}

// --- scripted server ---------------------------------------------------------

Peer::Peer(int fd) : fd_(fd) {
  nghttp2_hd_deflater* d;
  // A 4096-byte dynamic table lives as long as the Peer. Repeated fields across blocks and within
  // one block come out as short indexes.
  nghttp2_hd_deflate_new(&d, 4096);
  deflater_ = d;
}

Peer::~Peer() {
  nghttp2_hd_deflate_del(static_cast<nghttp2_hd_deflater*>(deflater_));
  close();
}

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Reads until `in` holds at least want bytes or the deadline passes. Each poll waits only for the
// time left. Timeout, a closed fd, EOF and read errors all give false. Bytes read past want stay
// in `in` for the next frame.
static bool fill(int fd, std::vector<uint8_t>& in, size_t want, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (in.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0 || fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    uint8_t buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.insert(in.end(), buf, buf + n);
  }
  return true;
}

bool Peer::preface() {
  if (!fill(fd_, in_, 24, 10)) return false;
  // The 24 bytes are consumed even when they do not match, and a mismatch gives false.
  bool ok = std::memcmp(in_.data(), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) == 0;
  in_.erase(in_.begin(), in_.begin() + 24);
  return ok;
}

bool Peer::next(Frame& f, int seconds) {
  if (!fill(fd_, in_, 9, seconds)) return false;
  // The frame length is 24-bit big-endian. The header is 9 bytes, so fill is called a second time
  // for 9 + len bytes.
  size_t len = (size_t{in_[0]} << 16) | (size_t{in_[1]} << 8) | in_[2];
  if (!fill(fd_, in_, 9 + len, seconds)) return false;
  f.type = in_[3];
  f.flags = in_[4];
  // The top bit of the stream field is reserved, so it is masked off.
  f.stream = ((uint32_t{in_[5]} << 24) | (uint32_t{in_[6]} << 16) | (uint32_t{in_[7]} << 8) | in_[8]) & 0x7fffffffu;
  f.payload.assign(in_.begin() + 9, in_.begin() + 9 + static_cast<std::ptrdiff_t>(len));
  in_.erase(in_.begin(), in_.begin() + 9 + static_cast<std::ptrdiff_t>(len));
  return true;
}

// Frames of other types are not lost: they are kept in seen for the script to check.
bool Peer::nextOf(uint8_t type, Frame& f, int seconds) {
  for (int i = 0; i < 100000; ++i) {
    if (!next(f, seconds)) return false;
    if (f.type == type) return true;
    seen.push_back(f);
  }
  return false;
}

// The 9-byte header has a 24-bit length, then type, flags and a 32-bit stream id. The loop handles
// partial sends. MSG_NOSIGNAL turns a closed client into an error return instead of SIGPIPE, and
// any error ends the send silently.
void Peer::send(uint8_t type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& p) {
  std::vector<uint8_t> b{uint8_t(p.size() >> 16), uint8_t(p.size() >> 8), uint8_t(p.size()), type, flags,
                         uint8_t(stream >> 24), uint8_t(stream >> 16), uint8_t(stream >> 8), uint8_t(stream)};
  b.insert(b.end(), p.begin(), p.end());
  size_t off = 0;
  while (off < b.size() && fd_ >= 0) {
    ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Each entry is 6 bytes: a 16-bit id and a 32-bit value, both big-endian.
void Peer::settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries) {
  std::vector<uint8_t> p;
  for (auto [id, v] : entries) {
    uint8_t e[6] = {uint8_t(id >> 8), uint8_t(id), uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    p.insert(p.end(), e, e + 6);
  }
  send(4, 0, 0, p);
}

std::vector<uint8_t> Peer::block(const std::vector<Header>& fields) {
  std::vector<nghttp2_nv> nva;
  for (const auto& h : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())), h.name.size(), h.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  auto* d = static_cast<nghttp2_hd_deflater*>(deflater_);
  std::vector<uint8_t> out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()));
  ssize_t n = nghttp2_hd_deflate_hd(d, out.data(), out.size(), nva.data(), nva.size());
  // A negative result from the deflater leaves an empty block.
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

void Peer::headers(uint32_t stream, const std::vector<Header>& fields, bool endStream) {
  // END_HEADERS (0x4) is always set, so a block is never split into CONTINUATION frames.
  send(1, uint8_t(0x4 | (endStream ? 0x1 : 0)), stream, block(fields));
}

void Peer::data(uint32_t stream, const std::string& d, bool endStream) {
  send(0, endStream ? 1 : 0, stream, std::vector<uint8_t>(d.begin(), d.end()));
}

void Peer::goaway(uint32_t last, uint32_t code) {
  send(7, 0, 0,
       {uint8_t(last >> 24), uint8_t(last >> 16), uint8_t(last >> 8), uint8_t(last), uint8_t(code >> 24),
        uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)});
}

void Peer::rst(uint32_t stream, uint32_t code) {
  send(3, 0, stream, {uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)});
}

ScriptServer::ScriptServer(std::function<void(Peer&)> script) {
  lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is zero, so the kernel picks a free port, and getsockname reads it back.
  if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, 4) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  t_ = std::thread([this, script = std::move(script)] {
    pollfd p{lfd_, POLLIN, 0};
    // Only one connection is accepted. With no client within 20 seconds, the thread ends without
    // running the script.
    if (poll(&p, 1, 20000) <= 0) return;
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    // TCP_NODELAY sends small scripted frames at once instead of holding them back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The Peer's destructor closes the connection when the script returns.
    Peer peer(fd);
    script(peer);
  });
}

void ScriptServer::join() {
  if (t_.joinable()) t_.join();
}

ScriptServer::~ScriptServer() {
  // Joining before closing the listener keeps the thread from polling or accepting on a closed
  // descriptor.
  join();
  ::close(lfd_);
}

}  // namespace sb::wire::http2::testing
