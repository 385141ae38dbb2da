"""Only a regular file is read, copied or replaced, for both files saved
whole (the hotkey file and the data file): a named pipe, a device or a
socket at the file's path, or where a link there leads, is never read,
copied or replaced. A pipe would hold up the load, or the save with the
store's lock, until something wrote to it; a zero device would be read
until memory runs out; a save would put a regular file in a device's place.

The nodes are made in a tmpfs of the test's own, never the system's ones;
making it needs root, and the tests skip themselves elsewhere."""
import logging
import os
import socket
import stat

import pytest

from saved_files import DAMAGED, within_ten_seconds
from small_mount import small_tmpfs


def device(kind, major, minor):
    return lambda path: os.mknod(path, kind | 0o666, os.makedev(major, minor))


def bound_socket(path):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))


NODES = {
    # name: (how it is made, what the refusal calls it)
    "named pipe": (os.mkfifo, "a named pipe"),
    "null device": (device(stat.S_IFCHR, 1, 3), "a character device"),
    "zero device": (device(stat.S_IFCHR, 1, 5), "a character device"),
    "block device": (device(stat.S_IFBLK, 7, 0), "a block device"),
    "socket": (bound_socket, "a socket"),
}
PLACES = {"at the path": False, "where a link leads": True}


@pytest.fixture(params=PLACES.values(), ids=PLACES.keys())
def node_in_place(request, saved_file):
    """place(make): the file's folder becomes a tmpfs of its own, and
    make(path) makes a node there: at the file's path, or beside it with a
    link at the file's path that leads to it. place returns the node's path
    and a function that tells whether that node is still there as it was."""
    folder = saved_file.path.parent

    def remove(path):
        if path.exists() or path.is_symlink():
            path.unlink()

    with small_tmpfs(folder):
        def place(make):
            node = folder / "node" if request.param else saved_file.path
            remove(saved_file.path)
            try:
                make(node)
            except PermissionError:
                pytest.skip("no device nodes here")
            if request.param:
                saved_file.path.symlink_to(node)
            before = os.lstat(node)
            return node, lambda: (os.lstat(node).st_ino, os.lstat(node).st_mode) == (before.st_ino, before.st_mode)

        yield place


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize("make, kind", NODES.values(), ids=NODES.keys())
def test_a_node_in_the_files_place_is_a_file_that_cannot_be_read(saved_file, node_in_place, caplog, make,
                                                                  kind):
    node, unchanged = node_in_place(make)
    # The load names the path it opens; the save the file the path leads to.
    refusal = f"Not a regular file ({kind}): {str(saved_file.path)!r}"
    caplog.set_level(logging.INFO, saved_file.logger)
    loaded = within_ten_seconds(saved_file.load)
    if saved_file.kind == "hotkeys":
        assert loaded == saved_file.default_keymap()
        assert errors(caplog) == [f"Failed to load hotkey configuration: {refusal}"]
    else:
        # Unread: every section empty, and no save writes over it.
        assert all(section == {} for section in loaded.values())
        assert errors(caplog) == []
        assert within_ten_seconds(saved_file.save) is False
        path = os.path.realpath(saved_file.path)
        assert errors(caplog) == [f"Did not save {path}: it could not be read ({refusal}), "
                                  "and is left as it is until it loads"]
    assert unchanged()


@pytest.mark.parametrize("make, kind", NODES.values(), ids=NODES.keys())
def test_a_save_leaves_a_node_in_the_files_place(saved_file, node_in_place, caplog, make, kind):
    """The file did not load (a save would first keep a copy of it), and a
    node took its place since. The hotkey file's save, which looks at the
    file again, meets the node in the replace itself."""
    saved_file.path.write_bytes(DAMAGED)
    saved_file.load()
    node, unchanged = node_in_place(make)
    caplog.set_level(logging.ERROR, saved_file.logger)
    caplog.clear()
    assert within_ten_seconds(saved_file.save) is False
    refusal = f"Not a regular file ({kind}): {str(node)!r}"
    if saved_file.kind == "hotkeys":
        assert errors(caplog) == [f"Failed to save hotkey configuration: {refusal}"]
    else:
        assert errors(caplog) == [f"Did not save {os.path.realpath(saved_file.path)}: {refusal}"]
    assert unchanged()
    assert sorted(os.listdir(node.parent)) == sorted({node.name, saved_file.path.name})
