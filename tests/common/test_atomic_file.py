"""Saving through a temporary file takes what writing the file itself would
allow, for both files saved that way (the hotkey file and the data file):
a read-only file stays as it is, a writable file in a folder that takes no
new file, or one the system will not rename a new file over, is written in
place, and the new file keeps the old one's owner and permissions."""
import contextlib
import errno
import json
import logging
import os
import shutil
import stat
import struct
import subprocess

import pytest

from module_test_helpers import NOBODY, OTHER, can_read
from saved_files import DAMAGED, FILES, SHORT, LONG, SavedFile, copies, lay_out, save_as_nobody, stored


def hotkey_lines(kind, target, error=None):
    """The log lines a save logs: the hotkey file's one line, none for the data file."""
    if kind == "data":
        return []
    if error:
        return [("ERROR", f"Failed to save hotkey configuration: {error}: '{target}'")]
    return [("INFO", f"Saved hotkey configuration to {target}")]


DENIED = "[Errno 13] Permission denied"
ROOT = 0
CASES = [
    # id, folder owner, file mode (None: no file yet), pad, saved
    ("control", NOBODY, 0o644, SHORT, True),
    ("first save", NOBODY, None, SHORT, True),
    ("read-only file", NOBODY, 0o444, SHORT, False),
    ("folder takes no new file, growing", ROOT, 0o644, SHORT, True),
    ("folder takes no new file, shrinking", ROOT, 0o600, LONG, True),
    ("read-only file, folder takes no new file", ROOT, 0o444, SHORT, False),
    ("first save, folder takes no new file", ROOT, None, SHORT, False),
]


@pytest.mark.parametrize("kind", FILES)
@pytest.mark.parametrize("owner, mode, pad, saved", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_save_takes_what_writing_the_file_allows(shared_folder, kind, owner, mode, pad, saved):
    target = lay_out(shared_folder, kind, owner, mode, pad)
    result, lines = save_as_nobody(shared_folder, kind, target)
    assert result is saved
    assert lines == hotkey_lines(kind, target, None if saved else DENIED)
    assert os.listdir(target.parent) == ([target.name] if saved or mode is not None else [])
    if mode is not None:
        assert stored(kind, target) == ("f2" if saved else "f1")
        assert stat.S_IMODE(target.stat().st_mode) == mode
        assert (target.stat().st_uid, target.stat().st_gid) == (NOBODY, NOBODY)
    elif saved:
        assert stored(kind, target) == "f2"


@pytest.mark.parametrize("kind", FILES)
def test_write_in_place_that_cannot_grow_the_file_leaves_it_whole(shared_folder, kind):
    target = lay_out(shared_folder, kind, ROOT, 0o644)
    before = target.read_bytes()
    result, lines = save_as_nobody(shared_folder, kind, target, limit=len(before))
    assert result is False
    assert lines == hotkey_lines(kind, target, "[Errno 27] File too large")
    assert target.read_bytes() == before and os.listdir(target.parent) == [target.name]


@pytest.fixture
def kind_saved_by_root(saved_file):
    """(kind, file, save): the file of each kind in the home folder, saved by
    this process (root, which may give a file to any user); the file exists
    and holds "f1"."""
    target = saved_file.path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(json.dumps(FILES[saved_file.kind][1]("f1", SHORT)))
    return saved_file.kind, target, saved_file.save


@pytest.mark.parametrize("content", [b"{}", DAMAGED], ids=["loads", "set aside"])
def test_replaced_file_keeps_its_owner_and_mode(saved_file, content):
    """So does the copy of a file that does not load: an administrator's
    save leaves the user's bytes to the user, as private as they were."""
    target, save = saved_file.path, saved_file.save
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(content)
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o640)
    assert save() is True
    files = [target] + [target.parent / n for n in copies(target)]
    assert len(files) == (2 if content == DAMAGED else 1)
    for file in files:
        status = file.stat()
        assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (NOBODY, NOBODY, 0o640)


# A rename the system refuses while the file itself is writable; only these
# errors make the save write in place.
RENAME_ERRORS = [
    (errno.EBUSY, True),  # the file is a mount of its own
    (errno.EPERM, True),  # a sticky folder, the file not the user's
    (errno.EACCES, True),
    (errno.EXDEV, True),  # the names on two file systems
    (errno.EIO, False),
    (errno.ENOSPC, False),
    (errno.EROFS, False),
]


@pytest.mark.parametrize("error, in_place", RENAME_ERRORS, ids=[errno.errorcode[e] for e, _ in RENAME_ERRORS])
def test_refused_rename_writes_the_file_in_place(kind_saved_by_root, monkeypatch, error, in_place):
    kind, target, save = kind_saved_by_root
    inode = target.stat().st_ino

    def refuse(source, destination):
        raise OSError(error, os.strerror(error), source, destination)

    monkeypatch.setattr(os, "replace", refuse)
    assert save() is in_place
    assert stored(kind, target) == ("f2" if in_place else "f1")
    assert target.stat().st_ino == inode
    assert os.listdir(target.parent) == [target.name]


def test_file_bound_into_place_is_written_in_place(kind_saved_by_root, tmp_path):
    """A single file bound over the saved one (a container's or a sync
    tool's mount): the system refuses every rename over it (EBUSY)."""
    kind, target, save = kind_saved_by_root
    if os.geteuid() != 0:
        pytest.skip("binding a file into place needs root")
    source = tmp_path / "bound"
    source.write_bytes(target.read_bytes())
    if subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True).returncode != 0:
        pytest.skip("no bind mounts here")
    try:
        assert save() is True
        assert stored(kind, target) == "f2" and stored(kind, source) == "f2"
        assert os.listdir(target.parent) == [target.name]
    finally:
        subprocess.run(["umount", str(target)], check=True)


@contextlib.contextmanager
def in_sticky_folder(kind, home_file, shared_folder, tmp_path):
    """The file root's but writable by all, in a folder open to all with the
    sticky bit (in place of the home folder's file), saved by NOBODY: the
    system refuses NOBODY the rename over a file not theirs (EPERM)."""
    target = lay_out(shared_folder, kind, ROOT, None)
    target.parent.chmod(0o1777)
    target.write_bytes(DAMAGED)
    target.chmod(0o666)
    yield target, [target], lambda: save_as_nobody(shared_folder, kind, target)[0]


@contextlib.contextmanager
def bound_into_place(kind, target, shared_folder, tmp_path):
    """A single file bound over the home folder's file, saved by root: the
    system refuses every link to it (EXDEV) and every rename over it (EBUSY)."""
    target.write_bytes(DAMAGED)
    source = tmp_path / "bound"
    source.write_bytes(DAMAGED)
    if subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True).returncode != 0:
        pytest.skip("no bind mounts here")
    try:
        yield target, [target, source], None
    finally:
        subprocess.run(["umount", str(target)], check=True)


REFUSED_RENAMES = {"sticky folder": in_sticky_folder, "file bound into place": bound_into_place}


@pytest.mark.parametrize("layout", REFUSED_RENAMES.values(), ids=REFUSED_RENAMES.keys())
def test_copy_set_aside_keeps_the_old_bytes_when_the_file_is_written_in_place(
        kind_saved_by_root, shared_folder, tmp_path, layout):
    """The save of a file that does not load, where the system refuses the
    rename of the new file over it: the file is written in place, and that
    write must not reach the copy set aside before it."""
    kind, target, save_as_root = kind_saved_by_root
    if os.geteuid() != 0:
        pytest.skip("laying out files of other users and binding files into place need root")
    with layout(kind, target, shared_folder, tmp_path) as (target, written, save):
        assert (save or save_as_root)() is True
        assert [stored(kind, f) for f in written] == ["f2"] * len(written)
        aside = copies(target)
        assert len(aside) == 1 and sorted(os.listdir(target.parent)) == sorted([target.name] + aside)
        assert (target.parent / aside[0]).read_bytes() == DAMAGED


ACL = "system.posix_acl_access"


def acl_of(path):
    """The access-control list of `path` (or an open descriptor) as its attribute's bytes; None: none."""
    return os.getxattr(path, ACL) if ACL in os.listxattr(path) else None


def setfacl(*args):
    if shutil.which("setfacl") is None:
        pytest.skip("setfacl is not installed")
    done = subprocess.run(["setfacl", *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("no access-control lists here: " + done.stderr.strip())


LISTS = {
    # id: (the file's own list, the folder's default list)
    "a list that shuts a user out": (["-m", f"u:{OTHER}:---"], None),
    "no list, the folder's default lets a user in": (None, ["-d", "-m", f"u:{OTHER}:rw"]),
}


@pytest.mark.parametrize("own, folder_default", LISTS.values(), ids=LISTS.keys())
@pytest.mark.parametrize("content", [b"{}", DAMAGED], ids=["loads", "set aside"])
def test_saved_file_and_copy_carry_the_originals_list(saved_file, own, folder_default, content):
    """An administrator's save of a user's 0644 file: the new file and the
    copy of a file that does not load have the original's list, and none
    where it had none, whatever the folder's default list would give."""
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    target, save = saved_file.path, saved_file.save
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(content)
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o644)
    if own:
        setfacl(*own, target)
    if folder_default:
        setfacl(*folder_default, target.parent)
    before = acl_of(target)
    assert save() is True
    files = [target] + [target.parent / n for n in copies(target)]
    assert len(files) == (2 if content == DAMAGED else 1)
    assert [acl_of(f) for f in files] == [before] * len(files)
    assert (before is None) == (own is None)


def refuse(monkeypatch, call, error):
    """os.<call> fails with `error`, whatever it is asked."""
    def refused(*args, **kwargs):
        raise OSError(error, os.strerror(error))

    monkeypatch.setattr(os, call, refused, raising=False)


LIST_CALLS = ["listxattr", "getxattr", "setxattr", "removexattr"]


def test_a_file_system_without_lists_saves_as_before(saved_file, monkeypatch):
    for call in LIST_CALLS:
        refuse(monkeypatch, call, errno.ENOTSUP)
    target = saved_file.path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(DAMAGED)
    assert saved_file.save() is True
    assert stored(saved_file.kind, target) == "f2"
    [copy] = [p for p in target.parent.iterdir() if p != target]
    assert copy.read_bytes() == DAMAGED


@pytest.fixture
def shut_out_by_list(request, shared_folder, fresh_store, monkeypatch):
    """The SavedFile of a damaged file of NOBODY's in a home folder OTHER may
    reach, saved by this process (root), with one of LISTS shutting OTHER
    out: a 0644 file with a list of its own, or a 0640 file with none where
    the folder's default list would let OTHER in."""
    if os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    kind, (own, folder_default) = request.param
    monkeypatch.setenv("HOME", str(shared_folder))
    saved = SavedFile(kind, shared_folder, fresh_store)
    target = saved.path
    target.parent.mkdir(parents=True)
    probe = target.parent / "readable"
    probe.write_text("")
    assert can_read(OTHER, probe), "the check of what OTHER reads must see a file open to all"
    probe.unlink()
    target.write_bytes(DAMAGED)
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o644 if own else 0o640)
    if own:
        setfacl(*own, target)
    if folder_default:
        setfacl(*folder_default, target.parent)
    assert not can_read(OTHER, target)
    return saved


REFUSALS = [errno.EPERM, errno.EACCES, errno.ENOSYS, errno.ENOTSUP]


@pytest.mark.parametrize("shut_out_by_list", [(k, l) for k in FILES for l in LISTS.values()], indirect=True,
                         ids=[f"{k}, {l}" for k in FILES for l in LISTS])
@pytest.mark.parametrize("error", REFUSALS, ids=[errno.errorcode[e] for e in REFUSALS])
@pytest.mark.parametrize("call", LIST_CALLS)
def test_refused_list_calls_save_and_shut_out_whom_the_original_did(shut_out_by_list, monkeypatch, call, error):
    """The system or a security policy refuses one of the list calls: the
    file is saved all the same (written in place where the new file could
    not carry the list), and the user the original shut out reads neither
    the saved file nor the copy of its damaged content."""
    saved = shut_out_by_list
    refuse(monkeypatch, call, error)
    assert saved.save() is True
    monkeypatch.undo()
    assert stored(saved.kind, saved.path) == "f2"
    [copy] = [saved.path.parent / n for n in copies(saved.path)]
    assert copy.read_bytes() == DAMAGED
    assert (can_read(OTHER, saved.path), can_read(OTHER, copy)) == (False, False)
    assert (can_read(NOBODY, saved.path), can_read(NOBODY, copy)) == (True, True)


def test_a_failing_list_call_fails_the_save_and_says_so(saved_file, monkeypatch, caplog):
    """An I/O error reading the file's list is no refusal: nothing is saved
    and nothing kept, and both files log one line saying why."""
    target = saved_file.path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(DAMAGED)
    refuse(monkeypatch, "getxattr", errno.EIO)
    caplog.set_level(logging.INFO, logger=saved_file.logger)
    assert saved_file.save() is False
    reason = f"[Errno 5] {os.strerror(errno.EIO)}"
    expected = (f"Did not save {target}: {reason}" if saved_file.kind == "data"
                else f"Failed to save hotkey configuration: {reason}")
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("ERROR", expected)]
    assert os.listdir(target.parent) == [target.name] and target.read_bytes() == DAMAGED


OWNERS = [
    # id, the file's owner and group, its mode, the mode saved, whether the save keeps its inode
    ("another user's file, writable by the saver's group", OTHER, NOBODY, 0o660, 0o660, True),
    ("the saver's own file", NOBODY, NOBODY, 0o644, 0o644, False),
    # A group the saver is not in: the new file has the saver's group, with
    # group and other bits that each let in only whom both did.
    ("own file, another group, 0644", NOBODY, OTHER, 0o644, 0o644, False),
    ("own file, another group, 0664", NOBODY, OTHER, 0o664, 0o644, False),
    ("own file, another group, 0640", NOBODY, OTHER, 0o640, 0o600, False),
    ("own file, another group, 0604", NOBODY, OTHER, 0o604, 0o600, False),
]


@pytest.mark.parametrize("kind", FILES)
@pytest.mark.parametrize("owner, group, mode, saved_mode, in_place", [c[1:] for c in OWNERS],
                         ids=[c[0] for c in OWNERS])
def test_a_file_keeps_its_owner_when_another_user_saves_it(shared_folder, kind, owner, group, mode, saved_mode,
                                                           in_place):
    """NOBODY saves a file in its own folder: a new file would be NOBODY's,
    so another user's file is written in place and stays that user's, while
    NOBODY's own file is replaced by a new one, as always, even where its
    group is one NOBODY cannot give a file."""
    if os.geteuid() != 0:
        pytest.skip("laying out another user's files needs root")
    target = lay_out(shared_folder, kind, NOBODY, mode)
    os.chown(target, owner, group)
    inode = target.stat().st_ino
    assert save_as_nobody(shared_folder, kind, target)[0] is True
    assert stored(kind, target) == "f2"
    status = target.stat()
    saved_group = group if in_place else NOBODY
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (owner, saved_group, saved_mode)
    assert (status.st_ino == inode) is in_place
    assert can_read(owner, target)


# Tags of the entries of an access-control list, as its attribute stores them.
LIST_TAGS = {0x01: "owner", 0x02: "user", 0x04: "group", 0x08: "group", 0x10: "mask", 0x20: "other"}
UNNAMED = 0xFFFFFFFF  # the id of the entries that name no one: owner, group, mask and other


def others_let_in(file):
    """Whom besides its owner `file` (a path or a descriptor) lets in, as
    sorted (entry, id, bits) with the bits each is granted: from its list
    where it has one (a named entry's bits as the mask leaves them), else
    from its group and other bits."""
    raw = acl_of(file)
    if raw is None:
        mode = os.stat(file).st_mode
        entries = [("group", None, mode >> 3 & 7), ("other", None, mode & 7)]
    else:
        listed = [(LIST_TAGS[tag], bits, None if who == UNNAMED else who)
                  for tag, bits, who in struct.iter_unpack("<HHI", raw[4:])]
        mask = next((bits for tag, bits, _ in listed if tag == "mask"), 7)
        entries = [(tag, who, bits if tag == "other" else bits & mask)
                   for tag, bits, who in listed if tag not in ("owner", "mask")]
    return sorted(entry for entry in entries if entry[2])


@pytest.fixture
def temporaries(monkeypatch):
    """Whom each temporary file a save creates lets in (others_let_in) from
    the moment it is created: a list per temporary file, with its state
    after the create and after each change of its owner, list or bits."""
    watched, seen = {}, []
    create = os.open

    def watched_create(path, flags, *args, **kwargs):
        fd = create(path, flags, *args, **kwargs)
        if flags & os.O_CREAT and os.fspath(path).endswith(".tmp"):
            seen.append([others_let_in(fd)])
            watched[fd] = seen[-1]
        return fd

    def watching(call):
        def watched_call(file, *args, **kwargs):
            try:
                return call(file, *args, **kwargs)
            finally:
                if file in watched:
                    watched[file].append(others_let_in(file))
        return watched_call

    monkeypatch.setattr(os, "open", watched_create)
    for name in ("fchown", "fchmod", "setxattr", "removexattr"):
        monkeypatch.setattr(os, name, watching(getattr(os, name)))
    return seen


FOLDER_LETS_IN = ["-d", "-m", f"u:{OTHER}:rw"]
TEMPORARIES = [
    # id, umask, the folder's default list, the file's mode (None: a first save), the mode saved
    ("0600 file, umask 022", 0o022, None, 0o600, 0o600),
    ("0600 file, umask 002", 0o002, None, 0o600, 0o600),
    ("0600 file, umask 077, the folder's default list lets a user in", 0o077, FOLDER_LETS_IN, 0o600, 0o600),
    ("0640 file, the folder's default list lets a user in", 0o022, FOLDER_LETS_IN, 0o640, 0o640),
    ("first save, umask 022", 0o022, None, None, 0o644),
    ("first save, umask 077", 0o077, None, None, 0o600),
]


@pytest.mark.parametrize("umask, folder_default, mode, saved_mode", [c[1:] for c in TEMPORARIES],
                         ids=[c[0] for c in TEMPORARIES])
def test_a_saves_temporary_file_lets_in_no_one_the_file_shuts_out(saved_file, temporaries, umask, folder_default,
                                                                   mode, saved_mode):
    """Whoever opens the temporary file keeps the descriptor, whatever it
    is given afterwards: from its creation on, it lets in no one the saved
    file does not. A first save makes the file as a plain open would."""
    target = saved_file.path
    target.parent.mkdir(parents=True, exist_ok=True)
    if mode is not None:
        target.write_text(json.dumps(FILES[saved_file.kind][1]("f1", SHORT)))
        target.chmod(mode)
    if folder_default:
        setfacl(*folder_default, target.parent)
    old_umask = os.umask(umask)
    try:
        assert saved_file.save() is True
    finally:
        os.umask(old_umask)
    assert stored(saved_file.kind, target) == "f2"
    assert stat.S_IMODE(target.stat().st_mode) == saved_mode
    allowed = others_let_in(target)
    [states] = temporaries
    assert [[entry for entry in state if entry not in allowed] for state in states] == [[]] * len(states)
