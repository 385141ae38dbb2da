"""The copy kept of a file that does not load, for both files saved whole
(the hotkey file and the data file): it exists whole under its kept name
or not at all, and no one the original shut out can read it."""
import datetime
import errno
import os
import re
import signal
import stat

import pytest

from module_test_helpers import NOBODY, OTHER, run_python
from saved_files import DAMAGED, FILES, copies, lay_out, save_as_nobody, stored
from temporary_files import age

MIB = 1 << 20

# Loads the file of kind argv[1] in the home folder, then saves it under a
# file-size limit of 1 MiB with SIGXFSZ at its own action (Python starts
# with it ignored): a write past the limit ends the process.
KILLED_SAVE = """
    import resource, signal
    from pathlib import Path
    from data import storage
    from saved_files import SavedFile
    saved = SavedFile(sys.argv[1], Path.home(), storage)
    saved.load()
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
    saved.save()
"""


def test_a_copy_cut_short_never_has_a_kept_name(saved_file, home):
    """A save killed while it writes the copy of a damaged file of 2 MiB
    leaves the file as it was, and what it wrote of the copy only under a
    temporary name, which the next load clears once it is old."""
    target = saved_file.path
    target.parent.mkdir(parents=True)
    damaged = b"{" + b"x" * (2 * MIB)
    target.write_bytes(damaged)

    done = run_python(KILLED_SAVE, home, args=[saved_file.kind])
    assert done.returncode == -signal.SIGXFSZ, done.stderr
    assert target.read_bytes() == damaged
    [left] = [n for n in os.listdir(target.parent) if n != target.name]
    assert re.fullmatch(re.escape(target.name) + r"\.[0-9a-f]{12}\.tmp", left)
    assert os.path.getsize(target.parent / left) == MIB

    age(target.parent / left, 11 * 60)
    saved_file.load()
    assert saved_file.save() is True
    [kept] = copies(target)
    assert sorted(os.listdir(target.parent)) == sorted([target.name, kept])
    assert (target.parent / kept).read_bytes() == damaged


@pytest.mark.parametrize("kind", FILES)
@pytest.mark.parametrize("mode", [0o606, 0o666], ids=oct)
def test_a_copy_that_cannot_keep_its_owner_keeps_only_the_owners_bits(shared_folder, kind, mode):
    """Another user's file in a shared folder with the sticky bit, saved by
    NOBODY: the copy is NOBODY's, and bits meant for the other user's group
    or for everyone would let in whom the original shut out (a 0606 file
    shuts out its group). The file itself is written in place, as it was."""
    if os.geteuid() != 0:
        pytest.skip("laying out another user's files needs root")
    target = lay_out(shared_folder, kind, 0, None)
    target.parent.chmod(0o1777)
    target.write_bytes(DAMAGED)
    os.chown(target, OTHER, OTHER)
    target.chmod(mode)

    assert save_as_nobody(shared_folder, kind, target)[0] is True
    assert stored(kind, target) == "f2"
    assert (target.stat().st_uid, stat.S_IMODE(target.stat().st_mode)) == (OTHER, mode)
    [kept] = copies(target)
    status = (target.parent / kept).stat()
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (NOBODY, NOBODY, 0o600)
    assert (target.parent / kept).read_bytes() == DAMAGED


def test_without_hard_links_a_copy_is_renamed_to_a_free_name(saved_file, fresh_store, monkeypatch):
    """A file system that takes no hard links (a FAT drive): the copy is
    renamed to its kept name, and only ever to a name no file has."""
    stamp = datetime.datetime(2025, 1, 31, 18, 5, 42)
    frozen = type("Frozen", (), {"now": staticmethod(lambda: stamp)})
    monkeypatch.setattr(fresh_store, "datetime", frozen)
    monkeypatch.setattr(datetime, "datetime", frozen)

    def no_links(*args, **kwargs):
        raise PermissionError(errno.EPERM, "Operation not permitted")

    monkeypatch.setattr(os, "link", no_links)
    target = saved_file.path
    target.parent.mkdir(parents=True)
    for content in (b"[1]", b"[2]", b"[3]"):
        target.write_bytes(content)
        saved_file.load()
        assert saved_file.save() is True
    first = target.name + ".corrupt-20250131-180542"
    assert copies(target) == [first, first + "-1", first + "-2"]
    assert [(target.parent / n).read_bytes() for n in copies(target)] == [b"[1]", b"[2]", b"[3]"]
    assert sorted(os.listdir(target.parent)) == sorted([target.name, *copies(target)])


def test_without_hard_links_a_copy_never_replaces_one_made_meanwhile(saved_file, fresh_store, monkeypatch):
    """Two saves of one damaged file at once, where hard links are refused:
    the other save's copy takes the free name after this save found it free
    and just before its rename. That copy stays, and this one takes the next
    name."""
    target = saved_file.path
    target.parent.mkdir(parents=True)
    target.write_bytes(DAMAGED)
    other = {}

    def no_links(source, name, *args, **kwargs):
        if not other:
            other["name"] = name
            with open(name, "xb") as copy:
                copy.write(b"the other save's copy")
        raise PermissionError(errno.EPERM, "Operation not permitted")

    real_lstat = os.lstat

    def before_the_other_copy(path, *args, **kwargs):
        if os.fspath(path) == other.get("name"):  # looked before it was there
            raise FileNotFoundError(errno.ENOENT, "No such file or directory", path)
        return real_lstat(path, *args, **kwargs)

    monkeypatch.setattr(os, "link", no_links)
    monkeypatch.setattr(os, "lstat", before_the_other_copy)
    assert saved_file.save() is True
    first = os.path.basename(other["name"])
    assert copies(target) == [first, first + "-1"]
    assert (target.parent / first).read_bytes() == b"the other save's copy"
    assert (target.parent / (first + "-1")).read_bytes() == DAMAGED
