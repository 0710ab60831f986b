#!/usr/bin/env python3
"""solbrent-tool catalogue / link as providers and support staff use them."""
import json
import os
import subprocess
import sys

TOOL = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def run(args, stdin=b""):
    p = subprocess.run([TOOL] + args, input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


# A Clash document from a file: one JSON document with labels and records.
rc, out, err = run(["catalogue", os.path.join(HERE, "testdata", "clash.yaml")])
check("clash rc", rc == 0, err)
doc = json.loads(out)
check("clash keys", list(doc) == ["v", "title", "probe_urls", "control_probes", "priors", "paths"], out)
check("clash ids", [p["id"] for p in doc["paths"]] == ["DE reality", "hy"], out)
de = doc["paths"][0]
check("clash labels", de["labels"] == {"rail": "reality"}, de)
check("clash spec", de["spec"]["public_key"] == "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
      and de["spec"]["short_id"] == "6ba85179" and de["spec"]["flow"] == "xtls-rprx-vision", de)
check("hy labels", doc["paths"][1]["labels"] == {"rail": "hy2", "udp": True}, doc["paths"][1])

# Standard input, with "-" and without an argument.
links = b"#control=https://c.example/204\n#exit=fi\ntrojan://pw@t.example:443#T\n"
for args in (["catalogue", "-"], ["catalogue"]):
    rc, out, err = run(args, links)
    check("stdin rc", rc == 0, err)
    doc = json.loads(out)
    check("stdin control", doc["control_probes"] == ["https://c.example/204"], out)
    check("stdin labels", doc["paths"][0]["labels"] == {"rail": "tls", "exit": "FI"}, out)

# Errors: the exact text on standard error, nothing on standard output.
for body, want in ((b"{\"title\":\"x\"}", "catalogue: JSON of an unknown format"),
                   (b"vless://broken\n", "catalogue: no supported paths"),
                   (b"!!", "catalogue: neither JSON, nor share links, nor base64")):
    rc, out, err = run(["catalogue", "-"], body)
    check("error rc", rc == 1, body)
    check("error text", err == want + "\n", err)
    check("error stdout", out == "", out)
rc, out, err = run(["catalogue", os.path.join(HERE, "testdata", "missing.txt")])
check("missing file", rc == 1 and "missing.txt" in err, err)

# One link.
rc, out, err = run(["link", "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.7:8388#SS%201"])
check("link rc", rc == 0, err)
check("link record", json.loads(out) == {"id": "SS 1", "kind": "ss", "rail": "ss", "host": "198.51.100.7",
                                         "port": 8388, "password": "secret", "cipher": "aes-256-gcm"}, out)
rc, out, err = run(["link", "vless://x.example:443"])
check("link error", rc == 1 and err == "vless: missing uuid\n" and out == "", err)
rc, out, err = run(["link"])
check("link usage", rc == 2, err)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
