#!/usr/bin/python3
"""Throwaway certificates for wss tests, made with the openssl command-line tool.

    make_test_certs.py DIR

writes into DIR (which must exist):
  ca.pem                       the test certificate authority (what a client is told to trust)
  server.pem, server.key       for 127.0.0.1 and localhost, signed by ca.pem
  wrong-host.pem, wrong-host.key   signed by ca.pem, but only for the name wrong-host.invalid
  other-ca.pem                 another authority, trusted by nobody
  untrusted.pem, untrusted.key for 127.0.0.1 and localhost, signed by other-ca.pem
  expired.pem, expired.key     for 127.0.0.1 and localhost, signed by ca.pem, ended 10 days ago
  not-yet-valid.pem, .key      for 127.0.0.1 and localhost, signed by ca.pem, valid from in 10 days
  cn-only.pem, cn-only.key     signed by ca.pem, subject CN=localhost, no subject-alternative name
Keys are EC P-256; everything else is valid for two days from now.
"""

import datetime
import os
import subprocess
import sys

OPENSSL = "openssl"
DAYS = "2"
TIMEOUT_SECS = 30

# (name, issuer, subject common name, subjectAltName or None)
LEAVES = (
    ("server", "ca", "server", "IP:127.0.0.1,DNS:localhost"),
    ("wrong-host", "ca", "wrong-host", "DNS:wrong-host.invalid"),
    ("untrusted", "other-ca", "untrusted", "IP:127.0.0.1,DNS:localhost"),
    ("cn-only", "ca", "localhost", None),
)
# (name, validity start and end in days from now), signed by ca for 127.0.0.1 and localhost.
DATED_LEAVES = (
    ("expired", -20, -10),
    ("not-yet-valid", 10, 20),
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
"""

# `openssl ca` is the one command that sets a certificate's dates freely.
CA_CONFIG = """\
[ca]
default_ca = dated
[dated]
database = {folder}/index.txt
new_certs_dir = {folder}
serial = {folder}/serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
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


def new_request(folder, name, common_name, san):
    """Makes NAME.key and a signing request; gives the request's and the extension file's paths."""
    key = os.path.join(folder, name + ".key")
    csr, ext = os.path.join(folder, name + ".csr"), os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write(LEAF_EXTENSIONS + (f"subjectAltName = {san}\n" if san else ""))
    new_key(key)
    config = config_with(folder, name, "")
    run("req", "-new", "-key", key, "-out", csr, "-subj", "/CN=" + common_name, "-config", config)
    os.remove(config)
    return csr, ext


def make_leaf(folder, name, issuer, common_name, san):
    csr, ext = new_request(folder, name, common_name, san)
    run("x509", "-req", "-in", csr, "-out", os.path.join(folder, name + ".pem"), "-days", DAYS,
        "-CA", os.path.join(folder, issuer + ".pem"), "-CAkey", os.path.join(folder, issuer + ".key"),
        "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-extfile", ext)
    os.remove(csr)
    os.remove(ext)


def asn1_time(days_from_now):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days_from_now)
    return moment.strftime("%Y%m%d%H%M%SZ")


def make_dated_leaf(folder, name, start_days, end_days):
    """A leaf for 127.0.0.1 and localhost signed by ca, valid only between the two days."""
    csr, ext = new_request(folder, name, name, "IP:127.0.0.1,DNS:localhost")
    work = os.path.join(folder, name + "-ca")
    os.mkdir(work)
    open(os.path.join(work, "index.txt"), "w").close()
    with open(os.path.join(work, "serial"), "w") as f:
        f.write(os.urandom(8).hex() + "\n")
    config = os.path.join(work, "ca.cnf")
    with open(config, "w") as f:
        f.write(CA_CONFIG.format(folder=work))
    run("ca", "-batch", "-notext", "-config", config,
        "-cert", os.path.join(folder, "ca.pem"), "-keyfile", os.path.join(folder, "ca.key"),
        "-startdate", asn1_time(start_days), "-enddate", asn1_time(end_days),
        "-extfile", ext, "-in", csr, "-out", os.path.join(folder, name + ".pem"))
    for leftover in os.listdir(work):
        os.remove(os.path.join(work, leftover))
    os.rmdir(work)
    os.remove(csr)
    os.remove(ext)


def make_certs(folder):
    make_ca(folder, "ca", "/CN=Ondrel test CA")
    make_ca(folder, "other-ca", "/CN=Ondrel other test CA")
    for name, issuer, common_name, san in LEAVES:
        make_leaf(folder, name, issuer, common_name, san)
    for name, start_days, end_days in DATED_LEAVES:
        make_dated_leaf(folder, name, start_days, end_days)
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
