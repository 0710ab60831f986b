/*
 * Downloads a catalogue document through a BrowserTransport and follows redirects by hand.
 * FetchVia wraps the caller's context in a timeout, runs Exchange, then shuts the transport down
 * so nothing persists between calls. Exchange sends GETs with fixed User-Agent and Accept plus any
 * device headers, and refuses redirects that leave https or exceed the limit. On 2xx it returns
 * the body with provider data from the response headers, and it turns any other status into an
 * error that may carry a short word from the body.
 */
#include "catalogue/fetch.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/format.h"

namespace sb::catalogue {

using wire::browser::Body;
using wire::browser::BrowserTransport;
using wire::browser::Request;

namespace {

constexpr int kMaxRequests = 10;  // the request that would follow the 10th is refused
constexpr size_t kRefusalPeek = 33;
constexpr size_t kRedirectDrain = 2048;

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string SchemeOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string s(u->scheme());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads up to `limit` bytes; a read error other than the end is returned.
Task<Result<std::string>> ReadUpTo(Body& body, size_t limit) {
  std::string out;
  // Each read asks for at most 64 KiB and never more than what is left of limit, so the result
  // never exceeds limit. A longer body is cut at limit without error.
  std::vector<uint8_t> buf(64 * 1024);
  while (out.size() < limit) {
    size_t want = std::min(buf.size(), limit - out.size());
    auto n = co_await body.read(std::span(buf.data(), want));
    if (!n) {
      if (n.error().is(errs::kEOF)) break;
      co_return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

// The location is resolved against the current URL and its fragment is dropped. For example,
// "/b#x" keeps the base's scheme and host and gives the path /b.
Result<std::string> Resolve(const std::string& base, const std::string& location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Errorf("catalogue: bad redirect location %q", location);
  boost::urls::url out(*b);
  if (auto r = out.resolve(*ref); !r) return Errorf("catalogue: bad redirect location %q", location);
  out.remove_fragment();
  return std::string(out.buffer());
}

// Closes the body however the exchange ends.
struct BodyGuard {
  wire::browser::BodyPtr& body;
  ~BodyGuard() {
    if (body) body->close();
  }
};

}  // namespace

std::string refusalWord(std::string_view head) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!head.empty() && space(head.front())) head.remove_prefix(1);
  while (!head.empty() && space(head.back())) head.remove_suffix(1);
  // After trimming ASCII whitespace, a word of 3 to 24 characters made only of lowercase letters
  // or underscores is returned; anything else gives "". For example " quota_exceeded\n" gives
  // "quota_exceeded", but "Forbidden" gives nothing.
  if (head.size() < 3 || head.size() > 24) return {};
  for (char c : head)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return {};
  return std::string(head);
}

namespace {

// The exchange itself; every body it opened is closed when it returns.
Task<Result<Fetched>> Exchange(Ctx ctx, BrowserTransport& transport, std::string address, const FetchExtras& extras) {
  const std::string firstScheme = SchemeOf(address);
  std::string url = address;
  int requests = 0;
  for (;;) {
    Request req("GET", url);
    req.ctx = ctx;
    req.headers.add("User-Agent", kFetchUserAgent);
    req.headers.add("Accept", kFetchAccept);
    if (!extras.hwid.empty()) req.headers.add("x-hwid", extras.hwid);
    if (!extras.deviceOS.empty()) req.headers.add("x-device-os", extras.deviceOS);
    if (!extras.osVersion.empty()) req.headers.add("x-ver-os", extras.osVersion);
    if (!extras.deviceModel.empty()) req.headers.add("x-device-model", extras.deviceModel);

    auto resp = co_await transport.RoundTrip(std::move(req));
    if (!resp) co_return resp.error();
    ++requests;
    // The guard closes this response's body when the iteration ends, including on continue, so
    // each redirect's connection is released before the next request.
    BodyGuard guard{resp->body};
    const int status = resp->status;

    if (IsRedirect(status) && !resp->headers.get("Location").empty()) {
      // A short redirect body is read out before its connection is closed.
      (void)co_await ReadUpTo(*resp->body, kRedirectDrain);
      auto next = Resolve(url, resp->headers.get("Location"));
      if (!next) co_return next.error();
      // requests counts responses received, so a redirect in the 10th response is refused. This
      // check comes after Resolve, so a bad location is reported first.
      if (requests >= kMaxRequests) co_return Error::New("catalogue: stopped after 10 redirects");
      std::string scheme = SchemeOf(*next);
      // The check compares against the scheme of the starting address, so after an https start
      // every later hop must stay on https, while an http start may go anywhere.
      if (firstScheme == "https" && scheme != "https") co_return Errorf("catalogue: redirect from https to %s refused", scheme);
      url = std::move(*next);
      continue;
    }

    if (status >= 200 && status <= 299) {
      auto body = co_await ReadUpTo(*resp->body, kMaxCatalogueBytes);
      // A read failure after the deadline or a cancellation reports the context's error instead.
      if (!body) co_return ctx->done() ? ctx->err() : body.error();
      Fetched f;
      f.body = std::move(*body);
      f.provider = ProviderFrom(resp->headers.fields());
      co_return f;
    }
    // Only the first 33 bytes of a refusal body are read and tested for a word.
    auto head = co_await ReadUpTo(*resp->body, kRefusalPeek);
    std::string word = head ? refusalWord(*head) : std::string();
    if (!word.empty()) co_return Errorf("catalogue: HTTP %d: %s", status, word);
    co_return Errorf("catalogue: HTTP %d", status);
  }
}

}  // namespace

Task<Result<Fetched>> FetchVia(Ctx parent, std::string address, wire::browser::DialFn dialer, Duration limit,
                               FetchExtras extras) {
  Ctx ctx = Context::WithTimeout(parent ? parent : Context::Background(), limit);
  BrowserTransport transport;
  transport.Dial = std::move(dialer);
  transport.RootCAs = extras.roots;
  auto out = co_await Exchange(ctx, transport, std::move(address), extras);
  // Nothing is kept between calls: HTTP/2 connections still ending are waited for here.
  co_await transport.Shutdown();
  co_return out;
}

Task<Result<Fetched>> FetchWithProvider(Ctx ctx, std::string address) {
  co_return co_await FetchVia(std::move(ctx), std::move(address), nullptr, kFetchLimit);
}

}  // namespace sb::catalogue
