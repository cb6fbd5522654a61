#!/usr/bin/python3
"""Throwaway certificates for wss tests, made with the openssl command-line tool.

    make_test_certs.py DIR

writes into DIR (which must exist):
  ca.pem                       the test certificate authority (what a client is told to trust)
  server.pem, server.key       for 127.0.0.1 and localhost, signed by ca.pem
  wrong-host.pem, wrong-host.key   signed by ca.pem, but only for the name wrong-host.invalid
  other-ca.pem                 another authority, trusted by nobody
  untrusted.pem, untrusted.key for 127.0.0.1 and localhost, signed by other-ca.pem
Keys are EC P-256; everything is valid for two days.
"""

import os
import subprocess
import sys

OPENSSL = "openssl"
DAYS = "2"
TIMEOUT_SECS = 30

# (name, issuer, subjectAltName)
LEAVES = (
    ("server", "ca", "IP:127.0.0.1,DNS:localhost"),
    ("wrong-host", "ca", "DNS:wrong-host.invalid"),
    ("untrusted", "other-ca", "IP:127.0.0.1,DNS:localhost"),
)

CA_EXTENSIONS = """\
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

LEAF_EXTENSIONS = """\
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = {san}
"""


def run(*args):
    subprocess.run(
        [OPENSSL, *args],
        check=True,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        timeout=TIMEOUT_SECS,
    )


def new_key(path):
    run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    os.chmod(path, 0o600)


def make_ca(folder, name, subject):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    new_key(key)
    config = config_with(folder, name, CA_EXTENSIONS)
    run("req", "-new", "-x509", "-key", key, "-out", cert, "-days", DAYS, "-subj", subject,
        "-extensions", "v3_ca_test", "-config", config)
    os.remove(config)


def config_with(folder, name, extensions):
    """An openssl config holding just the extension section; `req` needs a config file."""
    path = os.path.join(folder, name + ".cnf")
    with open(path, "w") as f:
        f.write("[req]\ndistinguished_name = dn\n[dn]\n[v3_ca_test]\n" + extensions)
    return path


def make_leaf(folder, name, issuer, san):
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    csr, ext = os.path.join(folder, name + ".csr"), os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write(LEAF_EXTENSIONS.format(san=san))
    new_key(key)
    run("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + name,
        "-config", config_with(folder, name, ""))
    run("x509", "-req", "-in", csr, "-out", cert, "-days", DAYS,
        "-CA", os.path.join(folder, issuer + ".pem"), "-CAkey", os.path.join(folder, issuer + ".key"),
        "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-extfile", ext)
    for leftover in (csr, ext, os.path.join(folder, name + ".cnf")):
        os.remove(leftover)


def make_certs(folder):
    make_ca(folder, "ca", "/CN=Ondrel test CA")
    make_ca(folder, "other-ca", "/CN=Ondrel other test CA")
    for name, issuer, san in LEAVES:
        make_leaf(folder, name, issuer, san)
    # Nobody may sign with the authorities afterwards.
    os.remove(os.path.join(folder, "ca.key"))
    os.remove(os.path.join(folder, "other-ca.key"))


def main(argv):
    if len(argv) != 1 or not os.path.isdir(argv[0]):
        print("usage: make_test_certs.py EXISTING_DIR", file=sys.stderr)
        return 2
    try:
        make_certs(argv[0])
    except subprocess.CalledProcessError as e:
        print(f"make_test_certs: {' '.join(e.cmd)} failed: {e.stderr.decode(errors='replace')}",
              file=sys.stderr)
        return 1
    except (OSError, subprocess.TimeoutExpired) as e:
        print(f"make_test_certs: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
