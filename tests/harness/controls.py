"""The wizard window's control identifiers, read from the one place the window
and the window driver take them from (src/app/control_ids.h), so a test never
copies a number."""
import os
import re

SOURCE_DIR = os.environ.get("VLM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def _read():
    path = os.path.join(SOURCE_DIR, "src", "app", "control_ids.h")
    with open(path, encoding="utf-8") as header:
        return {name: int(value) for name, value in
                re.findall(r"inline constexpr int (IDC_[A-Z_]+) = (\d+);", header.read())}


_IDS = _read()
IDC_BASE_SETUP_PATH = _IDS["IDC_BASE_SETUP_PATH"]
IDC_CHOOSE_BASE_SETUP = _IDS["IDC_CHOOSE_BASE_SETUP"]
IDC_SKIP_BASE = _IDS["IDC_SKIP_BASE"]
IDC_NO_INTEGRATE = _IDS["IDC_NO_INTEGRATE"]
IDC_START_INSTALL = _IDS["IDC_START_INSTALL"]
IDC_EXPORT_DIAGNOSTICS = _IDS["IDC_EXPORT_DIAGNOSTICS"]
IDC_GIT_GUIDE = _IDS["IDC_GIT_GUIDE"]
IDC_PROGRESS = _IDS["IDC_PROGRESS"]
IDC_LOG = _IDS["IDC_LOG"]
IDC_STATUS = _IDS["IDC_STATUS"]
