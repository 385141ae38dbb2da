"""A lease another program holds on a file saved whole (a file server's
oplock or delegation) is waited for, as a blocking open waits for it, for
both files (the hotkey file and the data file): a non-blocking open of the
file fails at once (EAGAIN) until the holder gives the lease up, and that is
no reason to take the defaults, to leave the store unread or to fail a save.

A child process holds a write lease on the file and gives it up a moment
after the signal that asks it to. Taking a lease on a file needs its owner
or root: the tests run as root and skip themselves elsewhere, and where the
file system takes no leases."""
import json
import os
import select
import subprocess

import pytest

from saved_files import FILES, stored, within_ten_seconds

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="taking a lease needs root here")

# Takes a write lease on the file argv[1] and prints "held" (or "refused"
# and why). When the lease break signal (SIGIO) comes, within ten seconds,
# it waits 0.3 s as a slow holder would, gives the lease up and prints
# whether the signal came.
HOLD = """
import fcntl, os, signal, sys, time
F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGIO})
fd = os.open(sys.argv[1], os.O_RDONLY)
try:
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
except OSError as e:
    print("refused", e, flush=True)
    sys.exit()
print("held", flush=True)
signalled = signal.sigtimedwait({signal.SIGIO}, 10) is not None
time.sleep(0.3)
fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
print("signalled" if signalled else "no signal", flush=True)
"""


@pytest.fixture
def lease():
    """take(path): a child process holds a write lease on the file at
    `path`. Returns a function that waits for the child to end and tells
    whether the lease break signal reached it."""
    children = []

    def take(path):
        child = subprocess.Popen(["/usr/bin/python3", "-c", HOLD, str(path)], stdout=subprocess.PIPE, text=True)
        children.append(child)
        assert select.select([child.stdout], [], [], 10)[0], "no lease taken within ten seconds"
        said = child.stdout.readline()
        if said.startswith("refused"):
            pytest.skip(f"this file system takes no lease ({said.strip()})")
        assert said == "held\n"
        return lambda: child.communicate(timeout=20)[0] == "signalled\n"

    yield take
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait(10)


def stop_key(saved_file, loaded):
    """The "stop" key of the hotkey map, or of the store's config section, a
    load gave; None when it did not read the file."""
    return (loaded if saved_file.kind == "hotkeys" else loaded["config"]).get("stop")


CASES = {"held at the load": True, "taken between load and save": False}


@pytest.mark.parametrize("at_load", CASES.values(), ids=CASES.keys())
def test_a_lease_is_waited_for(saved_file, lease, at_load):
    saved_file.path.parent.mkdir(parents=True)
    saved_file.path.write_text(json.dumps(FILES[saved_file.kind][1]("f1", {})))
    if at_load:
        signalled = lease(saved_file.path)
    # Taken at once: the store's save changes the very sections it loaded.
    loaded = stop_key(saved_file, within_ten_seconds(saved_file.load))
    if not at_load:
        signalled = lease(saved_file.path)
    saved = within_ten_seconds(saved_file.save)
    # The lease was in the way: the open asked the holder to give it up.
    assert signalled()
    assert loaded == "f1"
    assert saved is True
    assert stored(saved_file.kind, saved_file.path) == "f2"
