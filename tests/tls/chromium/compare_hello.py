#!/usr/bin/env python3
"""Compares two ClientHello records (hex, one per file) field by field.

Usage: compare_hello.py BROWSER_HEX_FILE OURS_HEX_FILE
GREASE values are written as "GREASE"; the extension order is compared as a
set because Chrome permutes it on every connection. Exit status 1 when a
field differs.
"""
import sys


def is_grease(v):
    return (v & 0x0F0F) == 0x0A0A and (v >> 8) == (v & 0xFF)


def norm(v):
    return "GREASE" if is_grease(v) else "0x%04x" % v


def u16s(b):
    return [b[i] << 8 | b[i + 1] for i in range(0, len(b) - 1, 2)]


def parse(data):
    if data[0] == 22:
        data = data[5:]
    assert data[0] == 1, "not a ClientHello"
    n = int.from_bytes(data[1:4], "big")
    b = data[4 : 4 + n]
    p = 2 + 32
    sid = b[p + 1 : p + 1 + b[p]]
    p += 1 + b[p]
    sl = int.from_bytes(b[p : p + 2], "big")
    suites = u16s(b[p + 2 : p + 2 + sl])
    p += 2 + sl
    comp = list(b[p + 1 : p + 1 + b[p]])
    p += 1 + b[p]
    exts = []
    el = int.from_bytes(b[p : p + 2], "big")
    p += 2
    end = p + el
    while p < end:
        t = int.from_bytes(b[p : p + 2], "big")
        l = int.from_bytes(b[p + 2 : p + 4], "big")
        exts.append((t, b[p + 4 : p + 4 + l]))
        p += 4 + l
    return {"len": n + 4, "sid": len(sid), "suites": suites, "comp": comp, "exts": exts}


def ext(h, t):
    for et, body in h["exts"]:
        if et == t:
            return body
    return None


def fields(h):
    f = {}
    f["cipher suites"] = [norm(v) for v in h["suites"]]
    f["compression methods"] = h["comp"]
    f["session id length"] = h["sid"]
    f["extension set"] = sorted(norm(t) for t, _ in h["exts"])
    g = ext(h, 10)
    f["supported groups"] = [norm(v) for v in u16s(g[2:])] if g else None
    ks = ext(h, 51)
    shares = []
    if ks:
        p = 2
        while p < len(ks):
            grp = int.from_bytes(ks[p : p + 2], "big")
            l = int.from_bytes(ks[p + 2 : p + 4], "big")
            shares.append("%s(%d bytes)" % (norm(grp), l))
            p += 4 + l
    f["key shares"] = shares
    s = ext(h, 13)
    f["signature algorithms"] = [norm(v) for v in u16s(s[2:])] if s else None
    a = ext(h, 16)
    protos = []
    if a:
        p = 2
        while p < len(a):
            protos.append(a[p + 1 : p + 1 + a[p]].decode())
            p += 1 + a[p]
    f["ALPN"] = protos
    v = ext(h, 43)
    f["supported versions"] = [norm(x) for x in u16s(v[1:])] if v else None
    c = ext(h, 27)
    f["certificate compression"] = u16s(c[1:]) if c else None
    f["padding extension"] = ext(h, 21) is not None
    f["ALPS code point"] = [t for t, _ in h["exts"] if t in (17513, 17613)]
    e = ext(h, 0xFE0D)
    f["ECH GREASE"] = ("kdf/aead %d/%d" % (int.from_bytes(e[1:3], "big"), int.from_bytes(e[3:5], "big"))) if e else None
    f["ECH GREASE payload length"] = int.from_bytes(e[40:42], "big") if e else None
    ta = ext(h, 0xCA34)
    f["trust anchors (0xca34)"] = ta.hex() if ta is not None else None
    f["GREASE first and last"] = (is_grease(h["exts"][0][0]), is_grease(h["exts"][-1][0]))
    return f


def main():
    browser = parse(bytes.fromhex(open(sys.argv[1]).read().strip()))
    ours = parse(bytes.fromhex(open(sys.argv[2]).read().strip()))
    fb, fo = fields(browser), fields(ours)
    # Drawn afresh per connection by both clients (144, 176, 208 or 240).
    random_per_hello = {"ECH GREASE payload length"}
    diffs = 0
    for k in fb:
        same = fb[k] == fo[k]
        if not same and k in random_per_hello:
            print("%-26s differs (random per hello)" % k)
            continue
        diffs += not same
        print("%-26s %s" % (k, "same" if same else "DIFFERENT"))
        if not same:
            print("    browser: %s" % (fb[k],))
            print("    ours:    %s" % (fo[k],))
    print("hello length: browser %d, ours %d" % (browser["len"], ours["len"]))
    sys.exit(1 if diffs else 0)


if __name__ == "__main__":
    main()
