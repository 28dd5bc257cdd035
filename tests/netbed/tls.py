"""Test certificate authorities and server certificates, made with openssl.

Two authorities: the trusted test CA, which the stand-in namespace adds to the
system bundle, and a rogue CA that nothing trusts. Every host gets a
certificate from each, so a run can serve any host with an untrusted
certificate."""

import os
import subprocess

TRUSTED = "trusted"
ROGUE = "rogue"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _make_ca(directory, name, common_name):
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
             "-keyout", f"{name}.key", "-out", f"{name}.crt",
             "-subj", f"/CN={common_name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)


def _make_leaf(directory, ca, host):
    base = f"{ca}-{host}"
    ext = os.path.join(directory, f"{base}.ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write(f"subjectAltName=DNS:{host}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256",
             "-keyout", f"{base}.key", "-out", f"{base}.csr", "-subj", f"/CN={host}",
             cwd=directory)
    _openssl("x509", "-req", "-sha256", "-days", "30", "-in", f"{base}.csr",
             "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key", "-set_serial",
             str(int.from_bytes(os.urandom(8), "big")), "-extfile", ext,
             "-out", f"{base}.crt", cwd=directory)


def make_certificates(directory, hosts):
    """Creates both authorities and a certificate per host from each under
    `directory` (reused when already there). Returns {(ca, host): (cert, key)}
    and the trusted CA's certificate path."""
    os.makedirs(directory, exist_ok=True)
    for ca, common_name in ((TRUSTED, "Velmora netbed test CA"),
                            (ROGUE, "Velmora netbed rogue CA")):
        if not os.path.exists(os.path.join(directory, f"{ca}.crt")):
            _make_ca(directory, ca, common_name)
    pairs = {}
    for ca in (TRUSTED, ROGUE):
        for host in hosts:
            cert = os.path.join(directory, f"{ca}-{host}.crt")
            key = os.path.join(directory, f"{ca}-{host}.key")
            if not os.path.exists(cert):
                _make_leaf(directory, ca, host)
            pairs[(ca, host)] = (cert, key)
    return pairs, os.path.join(directory, f"{TRUSTED}.crt")
