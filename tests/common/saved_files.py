"""The two files that are saved whole through a temporary file, the hotkey
file and the data file, as the tests of those saves reach them: saved by
another process as an unprivileged user (save_as_nobody), or loaded and
saved by this one (SavedFile), each load or save bounded in time when it
could wait (within_ten_seconds)."""
import json
import os
import sys
import threading
from pathlib import Path

from module_test_helpers import NOBODY, run_python_as_nobody

STANDINS = Path(__file__).parent.parent / "shortcut_hub" / "standins"
DAMAGED = b"{broken"  # loads neither as the data file nor as the hotkey file

FILES = {
    # kind: (file name, old content as the file holds {"stop": value}, the stored key)
    "hotkeys": ("hotkeys.json", lambda value, pad: {"stop": value, **pad}, lambda doc: doc["stop"]),
    "data": ("velmora.dat", lambda value, pad: {"config": {"stop": value, **pad}}, lambda doc: doc["config"]["stop"]),
}


def stored(kind, target):
    return FILES[kind][2](json.loads(Path(target).read_text()))


def copies(target):
    """The names of the copies kept of `target` beside it, in order."""
    return sorted(n for n in os.listdir(target.parent) if n.startswith(target.name + ".corrupt-"))


# Saves {"stop": "f2"} as argv[1] says to the file argv[2] (whose folder is
# Documents/Velmora under HOME), then prints the save's result and the log
# lines, as JSON.
SAVE = """
    import json, logging, resource, signal, sys
    from pathlib import Path
    kind, target, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    lines = []
    class Keep(logging.Handler):
        def emit(self, record):
            lines.append([record.levelname, record.getMessage()])
    logging.getLogger().addHandler(Keep())
    logging.getLogger().setLevel(logging.DEBUG)
    if kind == "hotkeys":
        from core.shortcut_hub import ShortcutHub
        class Owner:  # the save needs only these two of a hub
            keymap = {"stop": "f2"}
            def get_hotkeys_file_path(self):
                return Path(target)
        save = lambda: ShortcutHub.save_keymap(Owner())
    else:
        from data.storage import ConsolidatedStorage
        store = ConsolidatedStorage()
        store.master_data["config"] = {"stop": "f2"}
        save = store.save
    if limit:  # a file-size limit stands in for a full disk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    print(json.dumps({"result": save(), "log": lines}))
"""

SHORT, LONG = {}, {"pad": "x" * 2000}  # the new content is longer, or shorter, than the old


def lay_out(home, kind, folder_owner, mode, pad=SHORT):
    """home/Documents/Velmora owned by `folder_owner` (mode 755), holding
    the file with "f1" owned by NOBODY with `mode` (None: no file)."""
    folder = home / "Documents" / "Velmora"
    folder.mkdir(parents=True)
    os.chown(folder, folder_owner, folder_owner)
    name, content, _ = FILES[kind]
    target = folder / name
    if mode is not None:
        target.write_text(json.dumps(content("f1", pad)))
        os.chown(target, NOBODY, NOBODY)
        target.chmod(mode)
    return target


def save_as_nobody(home, kind, target, limit=0):
    done = run_python_as_nobody(SAVE, [kind, str(target), str(limit)], home, folders=[STANDINS])
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout)
    return outcome["result"], [tuple(line) for line in outcome["log"]]


class SavedFile:
    """The file of `kind` in the home folder `home`, loaded and saved by
    this process: load() reads it as the application does at start, save()
    saves {"stop": "f2"} and returns the save's result. The data file's
    store is made at the first of the two, so it loads the file as the test
    left it. `logger` is the name of the logger the module logs on."""

    def __init__(self, kind, home, storage):
        self.kind, self.storage, self.store = kind, storage, None
        self.path = home / "Documents" / "Velmora" / FILES[kind][0]
        self.logger = "core.shortcut_hub" if kind == "hotkeys" else "data.storage"

    def load(self):
        if self.kind == "hotkeys":
            return self._hub().load_keymap()
        if self.store is None:
            self.store = self.storage.ConsolidatedStorage()
            return self.store.master_data
        return self.store.load()

    def save(self):
        if self.kind == "hotkeys":
            return self._hub().save_keymap()
        if self.store is None:
            self.store = self.storage.ConsolidatedStorage()
        self.store.master_data["config"] = {"stop": "f2"}
        return self.store.save()

    def default_keymap(self):
        return self._hub().get_default_keymap()

    def _hub(self):
        if str(STANDINS) not in sys.path:
            sys.path.insert(0, str(STANDINS))
        from core.shortcut_hub import ShortcutHub

        path = self.path

        class Owner:  # a load and a save need only these of a hub
            keymap = {"stop": "f2"}
            get_default_keymap = staticmethod(ShortcutHub.get_default_keymap)
            load_keymap = ShortcutHub.load_keymap
            save_keymap = ShortcutHub.save_keymap

            def get_hotkeys_file_path(self):
                return path

        return Owner()


def within_ten_seconds(call):
    """call()'s result, made on another thread; fails when it is still
    waiting after ten seconds (as a load or a save would wait for good on a
    pipe opened for reading, or on a lease that is never given up)."""
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except BaseException as e:  # reported on the test's thread
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(10)
    assert outcome, "still waiting after ten seconds"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]
