"""The source entries windows-check fetches the Windows headers through,
made from the machine's own apt entries: the one-line entries of
sources.list and sources.list.d/*.list (a machine installed from the Debian
installer has only these) and the deb822 entries of sources.list.d/*.sources."""
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "apt-source-entries"

CDROM = "cdrom:[Debian GNU/Linux 12.5.0 _Bookworm_ - Official amd64 DVD Binary-1 20240210-11:27]/"

SOURCES_LIST = f"""\
# deb {CDROM} bookworm contrib main non-free-firmware
deb {CDROM} bookworm contrib main non-free-firmware

deb http://mirror.invalid/debian/ bookworm main non-free-firmware
deb-src http://mirror.invalid/debian/ bookworm main non-free-firmware

deb http://security.invalid/debian-security bookworm-security main non-free-firmware
deb-src http://security.invalid/debian-security bookworm-security main non-free-firmware

# bookworm-updates, to get updates before a point release is made;
deb [arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg] http://mirror.invalid/debian/ bookworm-updates main # updates
deb [ arch=amd64 ] file:/srv/local-mirror bookworm main contrib
#deb-src http://old.invalid/debian bookworm main
"""

# The same place as a line of sources.list (no trailing slash), and one more.
EXTRA_LIST = """\
deb http://mirror.invalid/debian bookworm main non-free-firmware
deb file:/srv/extra ./
"""

KEY = """\
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGQfDXUBEADCx0C4Ne7L
 -----END PGP PUBLIC KEY BLOCK-----"""

LOCAL_SOURCES = f"""\
# The local mirror
Types: deb
URIs: file:/srv/deb822-mirror
Suites: bookworm
 bookworm-security bookworm-updates
Components: main
{KEY}

Types: deb deb-src
URIs: http://security.invalid/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://off.invalid/debian
Suites: bookworm
Components: main
Enabled: no
"""

IGNORED = {
    "old.list.disabled": "deb http://disabled.invalid/debian bookworm main\n",
    "old.sources.save": "Types: deb\nURIs: http://saved.invalid/debian\nSuites: bookworm\nComponents: main\n",
}


def lay_out(apt, sources_list=None, parts=None):
    """A folder laid out like /etc/apt: sources.list and the files of
    sources.list.d, by name."""
    (apt / "sources.list.d").mkdir(parents=True)
    if sources_list is not None:
        (apt / "sources.list").write_text(sources_list)
    for name, text in (parts or {}).items():
        (apt / "sources.list.d" / name).write_text(text)
    return apt


def run(apt, out):
    return subprocess.run([str(SCRIPT), str(apt), str(out)], capture_output=True, text=True, timeout=60)


def test_one_line_and_deb822_entries_become_source_entries(tmp_path):
    apt = lay_out(tmp_path / "apt", SOURCES_LIST,
                  {"extra.list": EXTRA_LIST, "local.sources": LOCAL_SOURCES, **IGNORED})
    out = tmp_path / "out"
    done = run(apt, out)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in out.iterdir()) == ["entries.list", "entries.sources"]
    assert (out / "entries.list").read_text() == """\
deb-src http://mirror.invalid/debian/ bookworm main non-free-firmware
deb-src [arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg] http://mirror.invalid/debian/ bookworm-updates main
deb-src [arch=amd64] file:/srv/local-mirror bookworm main contrib
deb-src file:/srv/extra ./
"""
    assert (out / "entries.sources").read_text() == f"""\
Types: deb-src
URIs: file:/srv/deb822-mirror
Suites: bookworm bookworm-updates
Components: main
{KEY}
"""
    assert done.stdout == f"""\
{apt}/sources.list: deb-src http://mirror.invalid/debian/ bookworm main non-free-firmware
{apt}/sources.list: deb-src [arch=amd64 signed-by=/usr/share/keyrings/mirror.gpg] \
http://mirror.invalid/debian/ bookworm-updates main
{apt}/sources.list: deb-src [arch=amd64] file:/srv/local-mirror bookworm main contrib
{apt}/sources.list.d/extra.list: deb-src file:/srv/extra ./
{apt}/sources.list.d/local.sources: Types: deb-src; URIs: file:/srv/deb822-mirror; \
Suites: bookworm bookworm-updates; Components: main
"""


@pytest.mark.parametrize("sources_list, parts, read", [
    pytest.param(None, {}, None, id="no files"),
    pytest.param(None, IGNORED, None, id="only files apt ignores"),
    pytest.param(f"# deb http://mirror.invalid/debian bookworm main\ndeb {CDROM} bookworm main\n"
                 "deb http://security.invalid/debian-security bookworm-security main\n",
                 {"off.sources": LOCAL_SOURCES.split("\n\n", 1)[1], **IGNORED},
                 ["sources.list", "sources.list.d/off.sources"], id="nothing to fetch from"),
])
def test_without_entries_it_says_what_it_read_and_what_to_do(tmp_path, sources_list, parts, read):
    apt = lay_out(tmp_path / "apt", sources_list, parts)
    out = tmp_path / "out"
    done = run(apt, out)
    assert (done.returncode, done.stdout, out.exists()) == (1, "", False)
    said = done.stderr
    if read is None:
        assert f"no apt entries: there is no {apt}/sources.list, and no *.list or *.sources file" in said
    else:
        assert "no entry to fetch source packages from in " + ", ".join(f"{apt}/{name}" for name in read) in said
    assert not [name for name in IGNORED if name in said]
    assert f"    deb-src http://MIRROR/debian bookworm main\nin {apt}/sources.list," in said
    assert f"a deb822 entry in a file {apt}/sources.list.d/NAME.sources" in said
