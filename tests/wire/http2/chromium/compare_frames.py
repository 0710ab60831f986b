#!/usr/bin/env python3
"""Compares two clients' HTTP/2 frame descriptions (h2_wire describe): the
preface frames up to the first request, that request's HEADERS flags and
priority fields, and its header field order. Prints a side-by-side table;
exit status 1 on any difference."""
import sys


def summary(path):
    lines = [l.rstrip("\n") for l in open(path)]
    out = {}
    pre = []
    for i, l in enumerate(lines):
        if l.startswith("HEADERS"):
            out["HEADERS"] = l.split(" ", 2)[2] if l.count(" ") >= 2 else l
            fields = lines[i + 1].split()[1:] if i + 1 < len(lines) else []
            out["pseudo order"] = " ".join(f for f in fields if f.startswith(":"))
            out["header order"] = " ".join(f for f in fields if not f.startswith(":"))
            break
        pre.append(l)
    settings = [l for l in pre if l.startswith("SETTINGS")]
    updates = [l for l in pre if l.startswith("WINDOW_UPDATE")]
    out["frames before request"] = " ".join(l.split()[0] for l in pre)
    out["SETTINGS"] = settings[0][len("SETTINGS "):] if settings else "-"
    out["WINDOW_UPDATE"] = updates[0][len("WINDOW_UPDATE "):] if updates else "-"
    return out


def main():
    chrome, ours = summary(sys.argv[1]), summary(sys.argv[2])
    keys = ["frames before request", "SETTINGS", "WINDOW_UPDATE", "HEADERS", "pseudo order", "header order"]
    bad = 0
    print(f"{'field':<22} | {'chromium':<60} | {'ours':<60} | same")
    print("-" * 152)
    for k in keys:
        a, b = chrome.get(k, "-"), ours.get(k, "-")
        same = a == b
        bad += not same
        wrap = max(1, (max(len(a), len(b)) + 59) // 60)
        for i in range(wrap):
            print(f"{k if i == 0 else '':<22} | {a[i*60:(i+1)*60]:<60} | {b[i*60:(i+1)*60]:<60} | "
                  f"{('yes' if same else 'NO') if i == 0 else ''}")
    print("same" if not bad else f"{bad} field(s) differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
