#!/usr/bin/env python3
"""solbrent-tool fetch against nginx on loopback, with a CA made here."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TOOL = sys.argv[1]
failures = []

if not shutil.which("nginx") or not shutil.which("openssl"):
    print("nginx or openssl missing")
    sys.exit(77)


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def sh(cmd, cwd):
    subprocess.run(cmd, cwd=cwd, shell=True, check=True, capture_output=True)


d = tempfile.mkdtemp(prefix="sb-fetch-tool-")
os.chmod(d, 0o755)
sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
   "-days 2 -subj /CN=Fetch-Tool-Test-CA", d)
sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost", d)
with open(os.path.join(d, "leaf.ext"), "w") as f:
    f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
sh("openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext -out leaf.pem", d)
# Two more CAs with a leaf each: "sys" stands for the system's roots (the
# tool is pointed at it with SSL_CERT_FILE), "other" is trusted by nobody.
for name in ("sys", "other"):
    sh(f"openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {name}-ca.key "
       f"-out {name}-ca.pem -days 2 -subj /CN={name}-CA", d)
    sh(f"openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {name}.key -out {name}.csr "
       "-subj /CN=localhost", d)
    sh(f"openssl x509 -req -in {name}.csr -CA {name}-ca.pem -CAkey {name}-ca.key -CAcreateserial -days 2 "
       f"-extfile leaf.ext -out {name}.pem", d)
os.makedirs(os.path.join(d, "nodir"))
os.makedirs(os.path.join(d, "www"))
with open(os.path.join(d, "www", "cat"), "w") as f:
    f.write("trojan://pw@t.example:443#one\n")
with open(os.path.join(d, "www", "empty"), "w") as f:
    f.write("vless://broken\n")

port = free_port()
sys_port = free_port()
other_port = free_port()
conf = f"""worker_processes 1; pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 16; }}
http {{ access_log off; client_body_temp_path {d}/body; proxy_temp_path {d}/proxy;
 fastcgi_temp_path {d}/fcgi; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
 server {{ listen 127.0.0.1:{port} ssl http2; ssl_certificate {d}/leaf.pem; ssl_certificate_key {d}/leaf.key;
  root {d}/www; default_type text/plain;
  location = /cat {{ add_header profile-title "Tool test" always; add_header subscription-userinfo "total=7" always; }}
  location = /gone {{ return 404 "no_such_code"; }}
  location = /full {{ return 409 "busy"; }}
 }}
 server {{ listen 127.0.0.1:{sys_port} ssl; ssl_certificate {d}/sys.pem; ssl_certificate_key {d}/sys.key;
  root {d}/www; default_type text/plain; }}
 server {{ listen 127.0.0.1:{other_port} ssl; ssl_certificate {d}/other.pem; ssl_certificate_key {d}/other.key;
  root {d}/www; default_type text/plain; }}
}}
"""
with open(os.path.join(d, "nginx.conf"), "w") as f:
    f.write(conf)
nginx = subprocess.Popen(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", os.path.join(d, "error.log"),
                          "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    deadline = time.monotonic() + 10
    for p in (port, sys_port, other_port):
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", p), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)  # nginx is starting; bounded by the deadline

    def run(args, env_ca=None, system_roots=None):
        env = dict(os.environ)
        env.pop("SOLBRENT_TEST_CA", None)
        if env_ca:
            env["SOLBRENT_TEST_CA"] = env_ca
        if system_roots:
            env["SSL_CERT_FILE"] = system_roots
            env["SSL_CERT_DIR"] = os.path.join(d, "nodir")
        p = subprocess.run([TOOL, "fetch"] + args, capture_output=True, timeout=60, env=env)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    base = f"https://localhost:{port}"
    ca = os.path.join(d, "ca.pem")
    for how, args, env_ca in (("--ca", [base + "/cat", "--ca", ca], None), ("env", [base + "/cat"], ca)):
        rc, out, err = run(args, env_ca)
        check(how + " rc", rc == 0, err)
        if rc == 0:
            doc = json.loads(out)
            check(how + " provider", doc["provider"] == {"title": "Tool test", "total": 7}, out)
            check(how + " paths", [p["id"] for p in doc["catalogue"]["paths"]] == ["one"], out)

    # Without the test CA the system's roots refuse the certificate.
    rc, out, err = run([base + "/cat"])
    check("untrusted rc", rc == 1, out + err)
    check("untrusted says why", "certificate" in err, err)

    # The test CA is added to the system's roots, not put in their place: a
    # site under the system's roots is still accepted, one under a CA in
    # neither is refused.
    sys_roots = os.path.join(d, "sys-ca.pem")
    for how, url, want_ok in (("test CA site", base + "/cat", True),
                              ("system CA site", f"https://localhost:{sys_port}/cat", True),
                              ("unknown CA site", f"https://localhost:{other_port}/cat", False)):
        for flag, args, env_ca in (("--ca", [url, "--ca", ca], None), ("env", [url], ca)):
            rc, out, err = run(args, env_ca, system_roots=sys_roots)
            if want_ok:
                check(f"{how} {flag} rc", rc == 0, err)
            else:
                check(f"{how} {flag} rc", rc == 1, out + err)
                check(f"{how} {flag} says why", "certificate" in err, err)

    # Refusals: the error and the user's explanation.
    rc, out, err = run([base + "/gone", "--ca", ca])
    check("404 rc", rc == 1, err)
    check("404 text", err.splitlines()[0] == "catalogue: HTTP 404: no_such_code", err)
    check("404 explained", "Такого кода нет или он отключён. Проверьте код. Кабинет: " in err, err)
    rc, out, err = run([base + "/full", "--ca", ca])
    check("409 explained", rc == 1 and "На этом коде заняты все устройства." in err, err)

    # A document without usable paths: the provider record, then the error.
    rc, out, err = run([base + "/empty", "--ca", ca])
    check("empty rc", rc == 1, err)
    check("empty first line", err.splitlines()[0] == "catalogue: no supported paths", err)
    check("empty explained", len(err.splitlines()) == 2 and " Кабинет: " in err, err)

    rc, out, err = run([])
    check("usage", rc == 2 and "usage" in err, err)
finally:
    nginx.terminate()
    nginx.wait(timeout=10)
    shutil.rmtree(d, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
