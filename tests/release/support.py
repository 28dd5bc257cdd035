"""Shared pieces of the release tests: clean copies of the source, clean build
trees of the installer alone, PE header fields, and a code-signing chain with
a loopback time-stamping service, made with openssl."""
import http.server
import os
import shutil
import struct
import subprocess
import tempfile
import threading

SOURCE_DIR = os.path.abspath(os.environ.get("VLM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")))
# Modest parallelism: these builds run beside the rest of the suite.
BUILD_JOBS = "2"


def run(args, cwd=None, env=None, check=True):
    result = subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(args), result.returncode,
                                                      result.stdout.decode("utf-8", "replace")[-6000:]))
    return result


def copy_source(dest):
    """Copies the source tree without its build trees and git metadata."""
    def ignore(folder, names):
        top = os.path.abspath(folder) == SOURCE_DIR
        return [n for n in names
                if n == "__pycache__" or n.endswith(".pyc") or (top and n in ("build", ".git"))]
    shutil.copytree(SOURCE_DIR, dest, ignore=ignore, symlinks=True)
    return dest


def configure(source, tree, *cache, env=None):
    """A test-configuration tree of the source, as its preset defines it."""
    run(["cmake", "--preset", "win64-test", "-B", tree] + list(cache), cwd=source, env=env)


def build_installer(tree, env=None):
    run(["cmake", "--build", tree, "--target", "vlm_installer", "-j", BUILD_JOBS], env=env)
    names = [n for n in os.listdir(os.path.join(tree, "bin")) if n.endswith(".exe")]
    if len(names) != 1:
        raise AssertionError("expected one executable in %s/bin, found %s" % (tree, names))
    return os.path.join(tree, "bin", names[0])


def cache_value(tree, name):
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as handle:
        for line in handle:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    raise KeyError(name)


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


# -- PE layout ------------------------------------------------------------------
def pe_places(data):
    """(offset, size, name) of the header fields that a build can vary, and of
    every section's bytes in the file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    coff = pe + 4
    sections, optional_size = struct.unpack_from("<H", data, coff + 2)[0], struct.unpack_from("<H", data, coff + 16)[0]
    optional = coff + 20
    directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 96)
    places = [(coff + 4, 4, "COFF TimeDateStamp"), (optional + 64, 4, "CheckSum"),
              (directories + 4 * 8, 8, "certificate table entry"), (directories + 6 * 8, 8, "debug directory entry")]
    table = optional + optional_size
    for index in range(sections):
        entry = table + 40 * index
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        raw_size, raw_pointer = struct.unpack_from("<II", data, entry + 16)
        places.append((raw_pointer, raw_size, name))
    return places


def pe_field(data, name):
    for offset, size, place in pe_places(data):
        if place == name:
            return int.from_bytes(data[offset:offset + size], "little")
    raise KeyError(name)


def differences(a, b):
    """{place: (count, first offset)} of the bytes in which two images differ."""
    found = {}
    if len(a) != len(b):
        found["file size %d vs %d" % (len(a), len(b))] = (abs(len(a) - len(b)), min(len(a), len(b)))
    places = pe_places(a)
    step = 4096
    for start in range(0, min(len(a), len(b)), step):
        if a[start:start + step] == b[start:start + step]:
            continue
        for offset in range(start, min(start + step, len(a), len(b))):
            if a[offset] != b[offset]:
                place = next((p for o, s, p in places if o <= offset < o + s), "headers or trailing data")
                count, first = found.get(place, (0, offset))
                found[place] = (count + 1, first)
    return found


def describe(found):
    return "; ".join("%s: %d bytes from 0x%x" % (place, count, first) for place, (count, first) in sorted(found.items()))


# -- code signing -----------------------------------------------------------------
EXTENSIONS = """
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[code_signing]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[time_stamping]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

TSA_CONFIG = """
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {folder}/tsa-serial
signer_cert = {folder}/tsa.pem
signer_key = {folder}/tsa.key
certs = {folder}/root.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


class SigningChain:
    """A test root CA; under it an intermediate CA that issues the code-signing
    certificate, and a time-stamping certificate. Files in folder:
    root.pem, chain.pem (leaf then intermediate), signing.key, tsa.pem, tsa.key."""

    def __init__(self, folder):
        self.folder = folder
        extensions = os.path.join(folder, "extensions.cnf")
        with open(extensions, "w") as handle:
            handle.write(EXTENSIONS)

        def certificate(name, subject, issuer, section, serial):
            key = os.path.join(folder, name + ".key")
            run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key])
            request = os.path.join(folder, name + ".csr")
            run(["openssl", "req", "-new", "-key", key, "-subj", subject, "-out", request])
            pem = os.path.join(folder, name + ".pem")
            signer = ["-signkey", key] if issuer is None else ["-CA", issuer + ".pem", "-CAkey", issuer + ".key"]
            run(["openssl", "x509", "-req", "-in", request, "-days", "30", "-set_serial", str(serial),
                 "-extfile", extensions, "-extensions", section, "-out", pem] + signer, cwd=folder)
            return pem, key

        self.root, _ = certificate("root", "/CN=Velmora Test Root CA", None, "root", 1)
        intermediate, _ = certificate("intermediate", "/CN=Velmora Test Code Signing CA", "root", "intermediate", 2)
        leaf, leaf_key = certificate("signing", "/O=Velmora Test/CN=Velmora Test Release Signing", "intermediate",
                                     "code_signing", 3)
        self.tsa_cert, self.tsa_key = certificate("tsa", "/CN=Velmora Test Time Stamping", "root", "time_stamping", 4)
        self.key = leaf_key
        self.chain = os.path.join(folder, "chain.pem")
        with open(self.chain, "wb") as handle:
            handle.write(read(leaf) + read(intermediate))


class TimestampServer:
    """An RFC 3161 time-stamping service on loopback; openssl ts answers each
    request with the chain's time-stamping certificate. Context manager."""

    def __init__(self, chain):
        config = os.path.join(chain.folder, "tsa.cnf")
        with open(config, "w") as handle:
            handle.write(TSA_CONFIG.format(folder=chain.folder))
        with open(os.path.join(chain.folder, "tsa-serial"), "w") as handle:
            handle.write("01\n")
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            # The header block and the reply are two writes: without this the
            # reply waits for the client's delayed ACK of the headers (~40 ms).
            disable_nagle_algorithm = True

            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with tempfile.NamedTemporaryFile(dir=chain.folder) as handle:
                    handle.write(query)
                    handle.flush()
                    reply = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", handle.name],
                                           capture_output=True)
                server.requests += 1
                if reply.returncode != 0 or not reply.stdout:
                    self.send_error(500)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply.stdout)))
                self.end_headers()
                self.wfile.write(reply.stdout)

            def log_message(self, *args):
                pass

        self._httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self._httpd.server_address[1]
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._httpd.shutdown()
        self._httpd.server_close()


def make_release_key(path):
    """A fresh Ed25519 key pair; returns the public line without comment."""
    run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path])
    with open(path + ".pub") as handle:
        return " ".join(handle.read().split()[:2])


# -- a PKCS#11 token ----------------------------------------------------------------
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"


def softhsm_missing():
    """Why a SoftHSM2 token cannot be made here, or None."""
    if shutil.which("softhsm2-util") is None or not os.path.exists(SOFTHSM_MODULE):
        return "SoftHSM2 is not installed (package softhsm2)"
    engines = run(["openssl", "version", "-e"]).stdout.decode().split('"')[1]
    if not os.path.exists(os.path.join(engines, "pkcs11.so")):
        return "OpenSSL's PKCS#11 engine is not installed (package libengine-pkcs11-openssl)"
    return None


class SoftToken:
    """A SoftHSM2 token in folder, holding the private key of key_path under
    the label "release-signing". env names its configuration (SOFTHSM2_CONF)."""

    LABEL = "vlm-release-test"

    def __init__(self, folder, key_path, pin):
        os.makedirs(os.path.join(folder, "tokens"))
        config = os.path.join(folder, "softhsm2.conf")
        with open(config, "w") as handle:
            handle.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                         % os.path.join(folder, "tokens"))
        self.env = dict(os.environ, SOFTHSM2_CONF=config)
        self.pin = pin
        self.module = SOFTHSM_MODULE
        self.uri = "pkcs11:token=%s;object=release-signing;type=private" % self.LABEL
        run(["softhsm2-util", "--init-token", "--free", "--label", self.LABEL, "--so-pin", "so-" + pin,
             "--pin", pin], env=self.env)
        run(["softhsm2-util", "--import", key_path, "--token", self.LABEL, "--label", "release-signing",
             "--id", "01", "--pin", pin], env=self.env)
