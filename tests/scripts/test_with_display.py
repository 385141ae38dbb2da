"""The X display the test command gives the Python tests must never reset:
a server resets when its last client leaves and takes no connection while it
does, so a wx.App made in that moment finds no display and the wx tests
after it fail, whatever ran before them."""
import ctypes
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
WITH_DISPLAY = ROOT / "scripts" / "with-display"
PROBE = Path(__file__).with_name("display_reset_probe.py")


def has_libx11():
    try:
        ctypes.CDLL("libX11.so.6")
    except OSError:
        return False
    return True


@pytest.mark.skipif(shutil.which("xvfb-run") is None or not has_libx11(), reason="needs xvfb-run and libX11")
def test_the_display_outlives_its_last_client():
    done = subprocess.run([str(WITH_DISPLAY), sys.executable, str(PROBE)],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "kept"), done.stderr
