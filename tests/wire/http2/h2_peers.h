// Peers for the HTTP/2 client tests: nginx over TLS with HTTP/2 on loopback,
// and a scripted server (plain TCP on loopback) that answers frame by frame,
// for the misbehaviour nginx will not show.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/conn.h"
#include "core/runtime.h"
#include "wire/http2/client.h"
#include "wire/http2/frames.h"

namespace sb::wire::http2::testing {

// nginx serving `www` (files written by the test) over TLS 1.3 with HTTP/2,
// with PUT enabled under /up/ so uploads can be read back.
class H2Nginx {
 public:
  explicit H2Nginx(const std::string& extraServerConf = "");
  ~H2Nginx();
  int port() const { return port_; }
  std::string www() const { return dir_ + "/www"; }
  void writeFile(const std::string& name, const std::string& content) const;

 private:
  struct Proc;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Proc> proc_;
};

// A TLS (ALPN h2, "chrome" shape) connection to 127.0.0.1:port trusting the test CA.
Task<Result<ConnPtr>> DialTLS(int port);
// A plain TCP connection to 127.0.0.1:port.
Task<Result<ConnPtr>> DialTCP(int port);

// `n` bytes from a generator seeded with `seed`.
std::string RandomBytes(size_t n, unsigned seed);
// A GET of `path` on "localhost".
Request Get(const std::string& path, std::vector<Header> headers = {});
// Reads a stream to its end: the body, or the error that ended it.
Task<Result<std::string>> ReadAll(Conn& s);

// Keeps a copy of every byte written through it.
class Recorder : public Conn {
 public:
  Recorder(ConnPtr under, std::shared_ptr<std::vector<uint8_t>> out) : under_(std::move(under)), out_(std::move(out)) {}
  Task<Result<size_t>> read(std::span<uint8_t> b) override { return under_->read(b); }
  Task<Error> write(std::span<const uint8_t> d) override;
  Task<Error> closeWrite() override { return under_->closeWrite(); }
  void close() override { under_->close(); }
  void setReadDeadline(TimePoint t) override { under_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { under_->setWriteDeadline(t); }
  static std::mutex mu;

 private:
  ConnPtr under_;
  std::shared_ptr<std::vector<uint8_t>> out_;
};
std::vector<uint8_t> Snapshot(const std::shared_ptr<std::vector<uint8_t>>& v);

// The server side of one scripted connection: blocking reads with a bound.
class Peer {
 public:
  explicit Peer(int fd);
  ~Peer();
  // Reads the client preface; false when it is wrong or missing.
  bool preface();
  // The next whole frame; false on end of input or after `seconds`.
  bool next(Frame& f, int seconds = 10);
  // The next frame of `type` (others are skipped and kept in `seen`).
  bool nextOf(uint8_t type, Frame& f, int seconds = 10);
  void send(uint8_t type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload);
  void settings(const std::vector<std::pair<uint16_t, uint32_t>>& entries);
  void settingsAck() { send(4, 1, 0, {}); }
  // A header block (HPACK) of `fields` in one HEADERS frame.
  void headers(uint32_t stream, const std::vector<Header>& fields, bool endStream);
  std::vector<uint8_t> block(const std::vector<Header>& fields);
  void data(uint32_t stream, const std::string& d, bool endStream);
  void goaway(uint32_t last, uint32_t code);
  void rst(uint32_t stream, uint32_t code);
  void close();
  std::vector<Frame> seen;

 private:
  int fd_;
  std::vector<uint8_t> in_;
  void* deflater_ = nullptr;
};

// Accepts one connection on 127.0.0.1 and runs `script` on it in a thread.
class ScriptServer {
 public:
  explicit ScriptServer(std::function<void(Peer&)> script);
  ~ScriptServer();
  int port() const { return port_; }
  // Waits for the script to end (bounded).
  void join();

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread t_;
};

}  // namespace sb::wire::http2::testing
