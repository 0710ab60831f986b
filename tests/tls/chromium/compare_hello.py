#!/usr/bin/env python3
"""Compares many ClientHellos of a real browser with many of ours, field by field.

Usage: compare_hello.py BROWSER_HEX_FILE OURS_HEX_FILE

Each file holds ClientHellos (a record or a handshake message), one per line
in hex (colons ignored). A censor sees every field of every hello, so each
field is checked for what it is, not only for its type:

  fixed      values that never change: the set of values seen must be the
             same on both sides (one value each, or the same few values)
  grease     GREASE places hold GREASE values, equal where the browser's are
             always equal, otherwise drawn uniformly and independently
  order      the extension order is permuted on every hello, each extension
             evenly over the places, GREASE first and last
  ech        the ECH GREASE enc is a real X25519 public value, config id and
             payload length independent uniform draws, payload length from
             the browser's set, payload bytes uniform
  fresh      key shares, session id and random differ from hello to hello;
             X25519 shares are points of the curve

Distributions are judged with chi-square tests at p < 1e-5 (false alarms a
few in a hundred thousand runs); the browser side, with few hellos, is held
only to what a few samples show. Every check prints one line; the summary
counts them. Exit status 1 when a check fails, 2 when the input is unusable.
"""
import math
import sys
from collections import Counter
from itertools import combinations

P25519 = 2**255 - 19
ALPHA = 1e-5


def is_grease(v):
    return (v & 0x0F0F) == 0x0A0A and (v >> 8) == (v & 0xFF)


def norm(v):
    return "GREASE" if is_grease(v) else "0x%04x" % v


def u16s(b):
    return [b[i] << 8 | b[i + 1] for i in range(0, len(b) - 1, 2)]


class Hello:
    def __init__(self, data):
        self.record_version = None
        if data[0] == 22:
            self.record_version = int.from_bytes(data[1:3], "big")
            data = data[5:]
        if data[0] != 1:
            raise ValueError("not a ClientHello")
        n = int.from_bytes(data[1:4], "big")
        b = data[4 : 4 + n]
        self.length = n + 4
        self.version = int.from_bytes(b[0:2], "big")
        self.random = b[2:34]
        p = 34
        self.sid = b[p + 1 : p + 1 + b[p]]
        p += 1 + b[p]
        sl = int.from_bytes(b[p : p + 2], "big")
        self.suites = u16s(b[p + 2 : p + 2 + sl])
        p += 2 + sl
        self.comp = list(b[p + 1 : p + 1 + b[p]])
        p += 1 + b[p]
        el = int.from_bytes(b[p : p + 2], "big")
        p += 2
        end = p + el
        self.exts = []
        while p < end:
            t = int.from_bytes(b[p : p + 2], "big")
            ln = int.from_bytes(b[p + 2 : p + 4], "big")
            self.exts.append((t, bytes(b[p + 4 : p + 4 + ln])))
            p += 4 + ln
        self.types = [t for t, _ in self.exts]

    def ext(self, t):
        for et, body in self.exts:
            if et == t:
                return body
        return None

    def key_shares(self):
        ks = self.ext(51)
        out = []
        if ks:
            p = 2
            while p < len(ks):
                g = int.from_bytes(ks[p : p + 2], "big")
                ln = int.from_bytes(ks[p + 2 : p + 4], "big")
                out.append((g, ks[p + 4 : p + 4 + ln]))
                p += 4 + ln
        return out

    def ech(self):
        e = self.ext(0xFE0D)
        if e is None or len(e) < 10:
            return None
        enc_len = int.from_bytes(e[6:8], "big")
        enc = e[8 : 8 + enc_len]
        p = 8 + enc_len
        pl = int.from_bytes(e[p : p + 2], "big")
        return {
            "outer": e[0],
            "suite": (int.from_bytes(e[1:3], "big"), int.from_bytes(e[3:5], "big")),
            "config_id": e[5],
            "enc": enc,
            "payload_len": pl,
            "payload": e[p + 2 : p + 2 + pl],
            "well_formed": p + 2 + pl == len(e),
        }

    def grease_places(self):
        """The values at each place where Chrome puts GREASE."""
        g = self.ext(10)
        v = self.ext(43)
        s = self.ext(13)
        ks = self.key_shares()
        return {
            "cipher suite": self.suites[0] if self.suites else None,
            "supported group": u16s(g[2:])[0] if g and len(g) > 3 else None,
            "key share group": ks[0][0] if ks else None,
            "supported version": u16s(v[1:])[0] if v and len(v) > 2 else None,
            "signature algorithm": u16s(s[2:])[0] if s and len(s) > 3 else None,
            "first extension": self.types[0] if self.types else None,
            "last extension": self.types[-1] if self.types else None,
        }


def alpn(h):
    a = h.ext(16)
    out = []
    if a:
        p = 2
        while p < len(a):
            out.append(a[p + 1 : p + 1 + a[p]].decode(errors="replace"))
            p += 1 + a[p]
    return tuple(out)


def fixed_fields(h):
    """Fields that a browser sends the same in every fresh hello to one name."""
    g, s, v, c = h.ext(10), h.ext(13), h.ext(43), h.ext(27)
    e = h.ech()
    greases = [body for t, body in h.exts if is_grease(t)]
    return {
        "record version": h.record_version,
        "legacy version": h.version,
        "cipher suites": tuple(norm(x) for x in h.suites),
        "compression methods": tuple(h.comp),
        "session id length": len(h.sid),
        "extension set": tuple(sorted(norm(t) for t in h.types)),
        "extension count": len(h.types),
        "server name": h.ext(0),
        "supported groups": tuple(norm(x) for x in u16s(g[2:])) if g else None,
        "key share groups and sizes": tuple((norm(gr), len(k)) for gr, k in h.key_shares()),
        "GREASE key share body": next((k.hex() for gr, k in h.key_shares() if is_grease(gr)), None),
        "signature algorithms": tuple(norm(x) for x in u16s(s[2:])) if s else None,
        "ALPN": alpn(h),
        "ALPS": tuple((t, body) for t, body in h.exts if t in (17513, 17613)),
        "supported versions": tuple(norm(x) for x in u16s(v[1:])) if v else None,
        "certificate compression": tuple(u16s(c[1:])) if c else None,
        "EC point formats": h.ext(11),
        "PSK modes": h.ext(45),
        "status request": h.ext(5),
        "renegotiation info": h.ext(0xFF01),
        "empty extensions (EMS, SCT, ticket)": (h.ext(23), h.ext(18), h.ext(35)),
        "trust anchors (0xca34)": h.ext(0xCA34),
        "GREASE extension bodies": tuple(x.hex() for x in greases),
        "padding extension": h.ext(21),
        "pre-shared key extension": h.ext(41) is not None,
        "ECH outer type and suite": (e["outer"], e["suite"]) if e else None,
        "ECH enc length": len(e["enc"]) if e else None,
        "ECH well formed": e["well_formed"] if e else None,
        "GREASE first and last": (is_grease(h.types[0]), is_grease(h.types[-1])) if h.types else None,
    }


# --- statistics -------------------------------------------------------------


def gamma_q(a, x):
    """Regularized upper incomplete gamma function Q(a, x)."""
    if x <= 0:
        return 1.0
    if x < a + 1:
        term = total = 1.0 / a
        n = a
        for _ in range(1000):
            n += 1
            term *= x / n
            total += term
            if abs(term) < abs(total) * 1e-15:
                break
        return max(0.0, 1.0 - total * math.exp(-x + a * math.log(x) - math.lgamma(a)))
    # Continued fraction (Lentz).
    tiny = 1e-300
    b = x + 1 - a
    c = 1 / tiny
    d = 1 / b
    f = d
    for i in range(1, 1000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        delta = d * c
        f *= delta
        if abs(delta - 1) < 1e-15:
            break
    return math.exp(-x + a * math.log(x) - math.lgamma(a)) * f


def chi2_uniform(values, categories):
    """p-value of the hypothesis that values are uniform over categories."""
    counts = Counter(values)
    n = len(values)
    k = len(categories)
    exp = n / k
    x2 = sum((counts.get(c, 0) - exp) ** 2 / exp for c in categories)
    x2 += sum(counts[c] ** 2 / exp for c in counts if c not in categories)  # outside: counts hugely
    return gamma_q((k - 1) / 2, x2 / 2), x2


def chi2_independent(pairs):
    """p-value of the hypothesis that the two members of the pairs are independent."""
    n = len(pairs)
    ra = Counter(a for a, _ in pairs)
    rb = Counter(b for _, b in pairs)
    joint = Counter(pairs)
    x2 = 0.0
    for a in ra:
        for b in rb:
            e = ra[a] * rb[b] / n
            x2 += (joint.get((a, b), 0) - e) ** 2 / e
    df = (len(ra) - 1) * (len(rb) - 1)
    if df == 0:
        return 1.0, 0.0
    return gamma_q(df / 2, x2 / 2), x2


def x25519_point(enc):
    """True for the canonical encoding of a point on Curve25519 (not its twist)."""
    if len(enc) != 32 or enc[31] & 0x80:
        return False
    u = int.from_bytes(enc, "little")
    if u >= P25519:
        return False
    v = (u * u * u + 486662 * u * u + u) % P25519
    return v == 0 or pow(v, (P25519 - 1) // 2, P25519) == 1


GREASE_VALUES = [0x0A0A + 0x1010 * i for i in range(16)]


class Report:
    def __init__(self):
        self.results = []

    def check(self, group, name, ok, detail=""):
        self.results.append(ok)
        print("%s  %-6s %-52s %s" % ("PASS" if ok else "FAIL", group, name, detail))

    def summary(self):
        n = len(self.results)
        passed = sum(self.results)
        print("value checks: %d, passed: %d, failed: %d" % (n, passed, n - passed))
        return passed == n


def short(v, limit=90):
    s = repr(v)
    return s if len(s) <= limit else s[: limit - 3] + "..."


def compare(browser, ours):
    r = Report()
    nb, no = len(browser), len(ours)
    print("hellos: browser %d, ours %d" % (nb, no))

    # Fixed fields.
    fb = [fixed_fields(h) for h in browser]
    fo = [fixed_fields(h) for h in ours]
    for k in fb[0]:
        vb = {repr(f[k]) for f in fb}
        vo = {repr(f[k]) for f in fo}
        ok = vb == vo
        detail = "%d value(s)" % len(vb) if ok else "browser %s / ours %s" % (short(sorted(vb)), short(sorted(vo)))
        r.check("fixed", k, ok, detail)

    # GREASE places.
    pb = [h.grease_places() for h in browser]
    po = [h.grease_places() for h in ours]
    places = list(pb[0])
    for side, ps in (("browser", pb), ("ours", po)):
        bad = [(pl, p[pl]) for p in ps for pl in places if p[pl] is None or not is_grease(p[pl])]
        r.check("grease", "%s: every GREASE place holds GREASE" % side, not bad, short(bad[:3]) if bad else "")
    for a, b in combinations(places, 2):
        same_b = all(p[a] == p[b] for p in pb)
        same_o = all(p[a] == p[b] for p in po)
        rel = "always equal" if same_b else "drawn apart"
        r.check("grease", "%s ~ %s" % (a, b), same_b == same_o,
                "browser %s, ours %s" % (rel, "always equal" if same_o else "drawn apart"))
    for side, ps in (("browser", pb), ("ours", po)):
        clash = sum(p["first extension"] == p["last extension"] for p in ps)
        r.check("grease", "%s: first and last GREASE extensions differ" % side, clash == 0, "%d equal" % clash)
    for pl in places:
        p, x2 = chi2_uniform([p[pl] for p in po], GREASE_VALUES)
        r.check("grease", "ours: %s value uniform over 16" % pl, p > ALPHA, "chi2 %.1f p %.2g" % (x2, p))

    # Extension order.
    def movable(h):
        return [t for t in h.types if not is_grease(t) and t not in (21, 41)]

    for side, hs in (("browser", browser), ("ours", ours)):
        orders = [tuple(movable(h)) for h in hs]
        r.check("order", "%s: every hello has its own order" % side, len(set(orders)) == len(orders),
                "%d orders in %d hellos" % (len(set(orders)), len(orders)))
    moved_b = {}
    for h in browser:
        for i, t in enumerate(movable(h)):
            moved_b.setdefault(t, set()).add(i)
    still = [norm(t) for t, s in moved_b.items() if len(s) < 2]
    r.check("order", "browser: every extension moves", not still, "fixed: %s" % still if still else "")
    k = len(movable(ours[0]))
    for t in sorted(set(t for h in ours for t in movable(h))):
        pos = [movable(h).index(t) for h in ours if t in h.types]
        p, x2 = chi2_uniform(pos, list(range(k)))
        r.check("order", "ours: place of %s uniform over %d" % (norm(t), k), p > ALPHA, "chi2 %.1f p %.2g" % (x2, p))
    # For a uniform permutation each of two extensions comes first half the time.
    before = Counter()
    for h in ours:
        m = movable(h)
        for i in range(len(m)):
            for j in range(i + 1, len(m)):
                before[(m[i], m[j])] += 1
    types = sorted(set(t for h in ours for t in movable(h)))
    worst = max(abs(before[(a, b)] - no / 2) for a in types for b in types if a != b)
    sd = math.sqrt(no) / 2
    r.check("order", "ours: each pair of extensions in either order half the time", worst < 5 * sd,
            "largest deviation %.0f (s.d. %.1f)" % (worst, sd))

    # ECH GREASE.
    eb = [h.ech() for h in browser]
    eo = [h.ech() for h in ours]
    if any(e is None for e in eb + eo):
        r.check("ech", "ECH GREASE present in every hello", False)
    else:
        for side, es in (("browser", eb), ("ours", eo)):
            bad = sum(not x25519_point(e["enc"]) for e in es)
            r.check("ech", "%s: enc is an X25519 public value" % side, bad == 0, "%d of %d are not" % (bad, len(es)))
            encs = {e["enc"] for e in es}
            r.check("ech", "%s: enc fresh per hello" % side, len(encs) == len(es), "%d distinct" % len(encs))
        lb = sorted({e["payload_len"] for e in eb})
        lo = sorted({e["payload_len"] for e in eo})
        r.check("ech", "payload length values", lb == lo, "browser %s, ours %s" % (lb, lo))
        p, x2 = chi2_uniform([e["payload_len"] for e in eo], lb)
        r.check("ech", "ours: payload length uniform over browser's values", p > ALPHA, "chi2 %.1f p %.2g" % (x2, p))
        ids_b = {e["config_id"] for e in eb}
        r.check("ech", "browser: config id varies", len(ids_b) >= 0.6 * nb, "%d distinct in %d" % (len(ids_b), nb))
        ids = [e["config_id"] for e in eo]
        for name, f in (("high", lambda x: x >> 4), ("low", lambda x: x & 15)):
            p, x2 = chi2_uniform([f(x) for x in ids], list(range(16)))
            r.check("ech", "ours: config id %s nibble uniform" % name, p > ALPHA, "chi2 %.1f p %.2g" % (x2, p))
        for name, f in (("low two bits", lambda x: x & 3), ("high two bits", lambda x: x >> 6)):
            p, x2 = chi2_independent([(f(e["config_id"]), e["payload_len"]) for e in eo])
            r.check("ech", "ours: config id %s independent of payload length" % name, p > ALPHA,
                    "chi2 %.1f p %.2g" % (x2, p))
        for side, es in (("browser", eb), ("ours", eo)):
            data = b"".join(e["payload"] for e in es)
            p, x2 = chi2_uniform(list(data), list(range(256)))
            r.check("ech", "%s: payload bytes uniform" % side, p > ALPHA, "%d bytes chi2 %.1f p %.2g" % (len(data), x2, p))
        hb = sorted({h.length for h in browser})
        ho = sorted({h.length for h in ours})
        r.check("ech", "hello length values", hb == ho, "browser %s, ours %s" % (hb, ho))

    # Fresh values.
    for side, hs in (("browser", browser), ("ours", ours)):
        for name, get in (("session id", lambda h: h.sid), ("random", lambda h: h.random)):
            vals = [bytes(get(h)) for h in hs]
            r.check("fresh", "%s: %s fresh per hello" % (side, name), len(set(vals)) == len(vals),
                    "%d distinct" % len(set(vals)))
        shares = [(g, bytes(k)) for h in hs for g, k in h.key_shares() if not is_grease(g)]
        r.check("fresh", "%s: key shares fresh per hello" % side, len({k for _, k in shares}) == len(shares),
                "%d shares" % len(shares))
        xs = [k if g == 0x1D else k[-32:] for g, k in shares if g in (0x1D, 0x11EC)]
        bad = sum(not x25519_point(x) for x in xs)
        r.check("fresh", "%s: X25519 shares are curve points" % side, bad == 0, "%d of %d are not" % (bad, len(xs)))

    return r.summary()


def load(path):
    out = []
    for line in open(path):
        line = line.strip().replace(":", "")
        if line:
            out.append(Hello(bytes.fromhex(line)))
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        sys.exit(2)
    browser, ours = load(sys.argv[1]), load(sys.argv[2])
    # A hello that resumes a session is another shape; ours resume nothing here.
    resumed = [h for h in browser if h.ext(41) is not None]
    if resumed:
        print("browser hellos resuming a session, set aside: %d" % len(resumed))
        browser = [h for h in browser if h.ext(41) is None]
    if len(browser) < 8 or len(ours) < 100:
        print("too few hellos: browser %d (need 8), ours %d (need 100)" % (len(browser), len(ours)), file=sys.stderr)
        sys.exit(2)
    sys.exit(0 if compare(browser, ours) else 1)


if __name__ == "__main__":
    main()
