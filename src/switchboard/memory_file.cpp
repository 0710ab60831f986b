#include "switchboard/memory_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/format.h"
#include "switchboard/json_out.h"

namespace sb::switchboard {

namespace {

// "op path: message", the message as the system gives it, lower-cased.
Error SysErr(std::string_view op, const std::string& path, int err = errno) {
  std::error_code code(err, std::generic_category());
  std::string text = code.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::Wrapped(Sprintf("%s %s: %s", op, path, text), Error::FromCode(code));
}

// The whole file; false when it cannot be read (missing, a folder, no access).
bool ReadWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ok = n == 0;
    break;
  }
  ::close(fd);
  return ok;
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", path);
    }
    bytes.remove_prefix(size_t(n));
  }
  return Error();
}

Result<double> Real(const boost::json::value& v, std::string_view where) {
  if (!v.is_number()) return Errorf("%s is not a number", where);
  return v.to_number<double>();
}

Result<int64_t> Whole(const boost::json::value& v, std::string_view where) {
  boost::system::error_code ec;
  int64_t n = v.is_number() ? v.to_number<int64_t>(ec) : 0;
  if (!v.is_number() || ec) return Errorf("%s is not a whole number", where);
  return n;
}

Result<brain::PathMemory> DecodePath(const boost::json::value& v, const std::string& where) {
  const auto* o = v.if_object();
  if (!o) return Errorf("%s is not an object", where);
  brain::PathMemory m;
  struct Belief {
    const char* key;
    double brain::PathMemory::*field;
  } beliefs[] = {{"a", &brain::PathMemory::A},
                 {"b", &brain::PathMemory::B},
                 {"fa", &brain::PathMemory::FA},
                 {"fb", &brain::PathMemory::FB},
                 {"goodput_bps", &brain::PathMemory::GoodputBps}};
  for (const auto& b : beliefs) {
    if (const auto* x = o->if_contains(b.key)) {
      auto r = Real(*x, where + "." + b.key);
      if (!r) return r.error();
      m.*b.field = *r;
    }
  }
  if (const auto* x = o->if_contains("cut16")) {
    if (!x->is_bool()) return Errorf("%s.cut16 is not true or false", where);
    m.Cut16 = x->get_bool();
  }
  if (const auto* x = o->if_contains("at_ms")) {
    auto r = Whole(*x, where + ".at_ms");
    if (!r) return r.error();
    m.AtMs = *r;
  }
  return m;
}

}  // namespace

Result<std::string> EncodeMemory(const brain::Memory& m) {
  std::string out;
  json::Writer top(out, '{');
  top.num("v", m.V);
  top.key("ctx");
  json::Writer nets(out, '{');
  for (const auto& [net, paths] : m.Ctx) {
    nets.key(net);
    json::Writer byPath(out, '{');
    for (const auto& [id, p] : paths) {
      for (double x : {p.A, p.B, p.FA, p.FB, p.GoodputBps}) {
        if (!std::isfinite(x)) return Errorf("memory: %s on %s holds a value that is not a number", id, net);
      }
      byPath.key(id);
      json::Writer e(out, '{');
      e.num("a", p.A);
      e.num("b", p.B);
      e.num("fa", p.FA);
      e.num("fb", p.FB);
      e.flagIf("cut16", p.Cut16);
      if (p.GoodputBps != 0) e.num("goodput_bps", p.GoodputBps);
      e.num("at_ms", p.AtMs);
      e.close();
    }
    byPath.close();
  }
  nets.close();
  top.close();
  return out;
}

Result<brain::Memory> DecodeMemory(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error::New(ec.message());
  const auto* top = v.if_object();
  if (!top) return Error::New("not a JSON object");
  const auto* ver = top->if_contains("v");
  if (!ver) return Error::New("no version");
  auto version = Whole(*ver, "v");
  if (!version) return version.error();
  if (*version != 1) return Errorf("version %d, not 1", *version);
  brain::Memory m;
  const auto* ctx = top->if_contains("ctx");
  if (!ctx || ctx->is_null()) return m;
  const auto* nets = ctx->if_object();
  if (!nets) return Error::New("ctx is not an object");
  for (const auto& [net, paths] : *nets) {
    std::string netName(net);
    const auto* byPath = paths.if_object();
    if (!byPath) return Errorf("ctx.%s is not an object", netName);
    auto& entries = m.Ctx[netName];
    for (const auto& [id, p] : *byPath) {
      std::string pathId(id);
      auto e = DecodePath(p, "ctx." + netName + "." + pathId);
      if (!e) return e.error();
      entries[pathId] = *e;
    }
  }
  return m;
}

std::optional<brain::Memory> LoadMemory(const std::string& path, int64_t now, const LogFn& log) {
  if (path.empty()) return std::nullopt;
  brain::Memory m;
  std::string text;
  if (ReadWhole(path, text)) {
    if (auto d = DecodeMemory(text); d) {
      m = std::move(*d);
    } else {
      log("memory: unreadable (%v), starting empty", d.error());
      // The next save would replace the file; a copy of what could not be
      // read stays beside it.
      std::string bad = path + ".bad";
      if (::rename(path.c_str(), bad.c_str()) == 0) {
        log("memory: kept the unreadable file as %s", bad);
      } else {
        log("memory: could not keep the unreadable file (%v)", SysErr("rename", path));
      }
    }
  }
  m.Prune(now);
  return m;
}

Error WriteFileAtomically(const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysErr("open", tmp);
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // A temporary file left behind by a crash keeps its old mode through
  // O_TRUNC: make it owner-only again.
  if (::fchmod(fd, 0600) != 0) return fail(SysErr("chmod", tmp));
  if (Error e = WriteAll(fd, bytes, tmp); e) return fail(e);
  // The bytes reach the disk before the rename gives them the file's name.
  // Without this, a power loss soon after the rename can leave the name on
  // an empty or partly written file, which the next start could not read.
  // A kill -9 alone cannot do that (the rename is atomic and the written
  // pages stay with the system); the flush is for the machine going down.
  if (::fsync(fd) != 0) return fail(SysErr("sync", tmp));
  if (::close(fd) != 0) {
    Error e = SysErr("close", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysErr("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself lasts once the folder is flushed. Failing that changes
  // nothing in the file, so it is not reported.
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

Error MemoryWriter::Write(const MemorySnapshot& s) {
  if (s.bytes.empty() || s.seq == 0) return Error();
  std::lock_guard lk(mu_);
  if (s.seq <= written_) return Error();  // a newer snapshot is already on disk
  if (Error e = WriteFileAtomically(path_, s.bytes); e) return e;
  written_ = s.seq;
  return Error();
}

uint64_t MemoryWriter::Written() {
  std::lock_guard lk(mu_);
  return written_;
}

}  // namespace sb::switchboard
