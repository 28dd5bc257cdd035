"""scripts/make-package-manifest: the Windows package manager's multi-file
manifest, validated offline against its published 1.10.0 schemas (copied
beside this file with their README and LICENSE) with PyYAML and jsonschema,
checked across its files, against the installed-programs entry the installer
writes and against every non-zero install exit code the documentation lists;
a table of broken variants is refused, and so are bad arguments."""
import copy
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import jsonschema
import yaml

SOURCE = os.environ.get("VLM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE, "scripts", "make-package-manifest")
SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "winget-manifest-schemas-1.10.0")
VERSION, URL = "1.0.10", "https://github.com/quillmoss/velmora/releases/download/v1.0.10/setup.exe"
KINDS = {"version": "Velmora.Veridod.yaml", "installer": "Velmora.Veridod.installer.yaml",
         "defaultLocale": "Velmora.Veridod.locale.zh-CN.yaml"}


def entry_key_name():
    """The installed-programs entry's key name, as the installer writes it."""
    with open(os.path.join(SOURCE, "src", "install", "programs_entry.h"), encoding="utf-8") as f:
        return re.search(r'kProgramsEntryName\[\] = L"([^"]+)"', f.read()).group(1)


def documented_install_codes():
    """The non-zero exit codes of the install's exit-code table, wherever the
    documentation keeps it (the README or docs/unattended.md)."""
    codes = set()
    for page in ("README.md", os.path.join("docs", "unattended.md")):
        with open(os.path.join(SOURCE, page), encoding="utf-8") as f:
            text = f.read()
        for table in re.findall(r"^\| Exit code \| `--install`.*?\n((?:\|.*\n)+)", text, re.M):
            codes.update(int(c) for c in re.findall(r"^\| (\d+) \|", table, re.M))
    codes.discard(0)
    return codes


def refusal(documents, installer_sha256):
    """Why the three documents are not a manifest of this installer; None
    when they are."""
    for kind, data in documents.items():
        with open(os.path.join(SCHEMAS, "manifest.%s.1.10.0.json" % kind)) as f:
            schema = json.load(f)
        errors = list(jsonschema.Draft7Validator(schema).iter_errors(data))
        if errors:
            return "%s: %s" % (kind, errors[0].message)
        if data.get("ManifestType") != kind or data.get("ManifestVersion") != "1.10.0":
            return "%s: manifest type or version" % kind
    ids = {d["PackageIdentifier"] for d in documents.values()}
    versions = {d["PackageVersion"] for d in documents.values()}
    if len(ids) != 1 or len(versions) != 1:
        return "identifiers or versions differ across the files"
    version = versions.pop()
    if documents["version"]["DefaultLocale"] != documents["defaultLocale"]["PackageLocale"]:
        return "the default locale is not the locale manifest's"
    installer = documents["installer"]
    wanted = {"InstallerType": "exe", "Scope": "user", "UpgradeBehavior": "install",
              "ElevationRequirement": "elevationProhibited", "ProductCode": entry_key_name()}
    for name, value in wanted.items():
        if installer.get(name) != value:
            return "%s is not %r" % (name, value)
    if installer.get("InstallerSwitches") != {"Silent": "--install",
                                              "SilentWithProgress": "--install",
                                              "Log": '--log "<LOGPATH>"'}:
        return "installer switches"
    if [i["InstallerSha256"].lower() for i in installer["Installers"]] != [installer_sha256]:
        return "InstallerSha256 is not the installer's"
    entries = installer.get("AppsAndFeaturesEntries") or []
    if [(e.get("ProductCode"), e.get("DisplayVersion")) for e in entries] != \
            [(entry_key_name(), version)]:
        return "AppsAndFeaturesEntries do not name the entry and its DisplayVersion"
    listed = {c["InstallerReturnCode"]: c["ReturnResponse"]
              for c in installer.get("ExpectedReturnCodes") or []}
    if not documented_install_codes() <= set(listed):
        return "exit codes not listed: %s" % sorted(documented_install_codes() - set(listed))
    expected = {1602: "cancelledByUser", 1618: "installInProgress", 1639: "invalidParameter"}
    if any(listed.get(code) != response for code, response in expected.items()):
        return "a return response is not the one its code means"
    return None


class PackageManifest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="vlm-manifest-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.installer = os.path.join(self.scratch, "Velmora-Veridod-Installer-v1.0.10-win64.exe")
        with open(self.installer, "wb") as f:
            f.write(b"MZ" + b"\0" * 1000)
        with open(self.installer, "rb") as f:
            self.sha256 = hashlib.sha256(f.read()).hexdigest()

    def make(self, *args, out=None):
        out = out or os.path.join(self.scratch, "out")
        return subprocess.run([sys.executable, SCRIPT] + list(args) + ["--out", out],
                              capture_output=True, text=True), out

    def documents(self, out):
        found = {}
        for kind, name in KINDS.items():
            with open(os.path.join(out, name), encoding="utf-8") as f:
                found[kind] = yaml.safe_load(f)
        return found

    def test_the_manifest_passes_the_schemas_and_names_the_entry_and_every_exit_code(self):
        run, out = self.make("--release-version", VERSION, "--installer", self.installer,
                             "--installer-url", URL)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(sorted(os.listdir(out)), sorted(KINDS.values()))
        documents = self.documents(out)
        self.assertIsNone(refusal(documents, self.sha256))
        self.assertEqual(documents["version"]["PackageVersion"], VERSION)
        self.assertEqual(documents["version"]["DefaultLocale"], "zh-CN")
        self.assertEqual(documented_install_codes(), {1602, 1603, 1610, 1618, 1639})
        # The digest is quoted in the file: all digits would read as a number.
        with open(os.path.join(out, KINDS["installer"]), encoding="utf-8") as f:
            self.assertIn('InstallerSha256: "%s"' % self.sha256.upper(), f.read())

    def test_broken_variants_are_refused(self):
        _, out = self.make("--release-version", VERSION, "--installer", self.installer,
                           "--installer-url", URL)
        good = self.documents(out)
        digits = "1" * 64

        def installer(change):
            def apply(d):
                change(d["installer"])
            return apply

        def drop_code(code):
            return installer(lambda i: i.__setitem__("ExpectedReturnCodes", [
                c for c in i["ExpectedReturnCodes"] if c["InstallerReturnCode"] != code]))

        variants = [
            ("an all-digit digest left unquoted reads as a number",
             installer(lambda i: i["Installers"][0].__setitem__("InstallerSha256", int(digits)))),
            ("another installer's digest",
             installer(lambda i: i["Installers"][0].__setitem__("InstallerSha256", digits))),
            ("versions differ across files",
             lambda d: d["defaultLocale"].__setitem__("PackageVersion", "1.0.9")),
            ("identifiers differ across files",
             lambda d: d["version"].__setitem__("PackageIdentifier", "Velmora.Other")),
            ("an older schema version",
             lambda d: d["version"].__setitem__("ManifestVersion", "1.9.0")),
            ("a machine-wide scope", installer(lambda i: i.__setitem__("Scope", "machine"))),
            ("an unknown scope", installer(lambda i: i.__setitem__("Scope", "everyone"))),
            ("elevation required",
             installer(lambda i: i.__setitem__("ElevationRequirement", "elevationRequired"))),
            ("another product code", installer(lambda i: i.__setitem__("ProductCode", "Veridod"))),
            ("the entry's DisplayVersion is not the package's",
             installer(lambda i: i["AppsAndFeaturesEntries"][0].__setitem__("DisplayVersion",
                                                                            "1.0.9"))),
            ("1618 not listed", drop_code(1618)),
            ("1603 not listed", drop_code(1603)),
            ("1602 read as another response",
             installer(lambda i: i["ExpectedReturnCodes"][0].__setitem__("ReturnResponse",
                                                                         "contactSupport"))),
            ("an unknown return response",
             installer(lambda i: i["ExpectedReturnCodes"][0].__setitem__("ReturnResponse",
                                                                         "stopped"))),
            ("no silent switch",
             installer(lambda i: i["InstallerSwitches"].pop("Silent"))),
            ("a plain http installer URL",
             installer(lambda i: i["Installers"][0].__setitem__("InstallerUrl", "ftp://x/y.exe"))),
            ("no license", lambda d: d["defaultLocale"].pop("License")),
            ("the default locale differs",
             lambda d: d["version"].__setitem__("DefaultLocale", "en-US")),
        ]
        for name, change in variants:
            with self.subTest(name):
                broken = copy.deepcopy(good)
                change(broken)
                self.assertIsNotNone(refusal(broken, self.sha256), name)

    def test_bad_arguments_write_nothing(self):
        not_exe = os.path.join(self.scratch, "notes.txt")
        with open(not_exe, "w") as f:
            f.write("text")
        cases = [
            (["--release-version", "v1.0.10", "--installer", self.installer, "--installer-url", URL],
             "--release-version must be X.Y.Z"),
            (["--release-version", "1.0.1000001", "--installer", self.installer,
              "--installer-url", URL], "at most 1000000"),
            (["--release-version", VERSION, "--installer", self.installer,
              "--installer-url", "http://example.invalid/x.exe"], "must be an https URL"),
            (["--release-version", VERSION, "--installer", not_exe, "--installer-url", URL],
             "no Windows executable"),
            (["--release-version", VERSION, "--installer", not_exe + ".missing",
              "--installer-url", URL], "cannot read the installer"),
        ]
        for i, (args, text) in enumerate(cases):
            with self.subTest(text):
                run, out = self.make(*args, out=os.path.join(self.scratch, "bad-%d" % i))
                self.assertEqual(run.returncode, 1)
                self.assertIn(text, run.stderr)
                self.assertEqual(glob.glob(os.path.join(out, "*")), [])


if __name__ == "__main__":
    unittest.main()
