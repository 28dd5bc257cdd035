"""The built-in known-answer vector against the host's real ssh-keygen."""

import os
import shutil
import subprocess
import tempfile
import unittest

KEYS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fixtures", "keys")


def known_answer(part):
    return subprocess.run([os.environ["VLM_PRINT_KNOWN_ANSWER"], part], check=True,
                          capture_output=True).stdout


class KnownAnswerVectorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vlm-kat-vector-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.allowed = os.path.join(self.dir, "allowed")
        with open(self.allowed, "wb") as handle:
            handle.write(known_answer("allowed"))

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as handle:
            handle.write(data)
        return path

    def verify(self, signature_path, message):
        return subprocess.run(
            ["ssh-keygen", "-Y", "verify", "-f", self.allowed, "-I", "selftest",
             "-n", "vlm-selftest-v1", "-s", signature_path],
            input=message, capture_output=True).returncode

    def sign(self, message):
        key = os.path.join(self.dir, "key")
        shutil.copyfile(os.path.join(KEYS, "selftest_key"), key)
        os.chmod(key, 0o600)
        signed = subprocess.run(["ssh-keygen", "-Y", "sign", "-f", key, "-n", "vlm-selftest-v1"],
                                input=message, capture_output=True, check=True)
        return self.write("made.sig", signed.stdout)

    def test_form_of_the_vector(self):
        public_key = known_answer("public-key")
        self.assertEqual(len(public_key), 80)
        self.assertTrue(public_key.startswith(b"ssh-ed25519 "))
        signature = known_answer("signature")
        self.assertEqual(len(signature), 310)
        lines = signature.split(b"\n")
        self.assertEqual(lines[0], b"-----BEGIN SSH SIGNATURE-----")
        self.assertEqual([len(line) for line in lines[1:5]], [70, 70, 70, 38])
        self.assertEqual(lines[5], b"-----END SSH SIGNATURE-----")
        self.assertEqual(lines[6], b"")
        self.assertEqual(known_answer("signed"), b"velmora-ssh-keygen-selftest-v1\n")
        self.assertEqual(known_answer("unsigned"), b"velmora-ssh-keygen-selftest-v2\n")
        self.assertEqual(known_answer("allowed"),
                         b'selftest namespaces="vlm-selftest-v1" ' + public_key + b"\n")

    def test_embedded_signature_verifies_the_signed_message_only(self):
        signature = self.write("probe.sig", known_answer("signature"))
        self.assertEqual(self.verify(signature, known_answer("signed")), 0)
        self.assertNotEqual(self.verify(signature, known_answer("unsigned")), 0)
        self.assertNotEqual(self.verify(signature, b"velmora-ssh-keygen-selftest-v1"), 0)

    def test_public_key_belongs_to_the_fixture_private_key(self):
        key = os.path.join(self.dir, "key")
        shutil.copyfile(os.path.join(KEYS, "selftest_key"), key)
        os.chmod(key, 0o600)
        derived = subprocess.run(["ssh-keygen", "-y", "-f", key], capture_output=True,
                                 check=True).stdout.split()
        self.assertEqual(b" ".join(derived[:2]), known_answer("public-key"))

    def test_signature_over_the_text_without_its_line_feed_fails(self):
        signed = known_answer("signed")
        without_line_feed = self.sign(signed.rstrip(b"\n"))
        self.assertNotEqual(self.verify(without_line_feed, signed), 0)
        with_line_feed = self.sign(signed)
        self.assertEqual(self.verify(with_line_feed, signed), 0)


if __name__ == "__main__":
    unittest.main()
