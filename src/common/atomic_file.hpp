// Files that are read whole and rewritten whole, and must never be seen half
// written: the data file and the hotkey file.
//
// A save writes the new content to a temporary file beside the file, named
// "<file name>.<12 hex digits>.tmp", forces it to disk and renames it over
// the file in one step, so a crash, a kill or a full disk leaves either the
// old file or the new one (a file that can only be written in place is the
// one exception: see replace_file). A save killed before its rename leaves its
// temporary file behind; the next load of the same file removes those
// leftovers (remove_stale_temporaries) once they are old enough that no save
// can still be writing them. The copy kept of a file that does not load
// (set_aside.hpp) is written the same way, and takes its kept name only once
// it is whole on disk, so a kill never leaves part of it under that name.
#pragma once

#include <string_view>

#include "file_access.hpp"
#include "pyfunc.hpp"

namespace vm {

// A leftover must be unchanged this long before a load removes it. A save
// changes its temporary file with every write and renames it a moment after
// the last one (well under a second for a data file of some megabytes, and
// seconds at worst on a slow network or USB folder), so ten minutes never
// touches a save that another process of the application is running now,
// and still clears the leftovers of a killed save at the next start.
inline constexpr double kStaleTemporaryAge = 600.0;

// Only a regular file is read, copied or replaced: a named pipe would hold
// up the caller (and the store's lock) until something wrote to it, a
// device could be read without end or have a new file renamed over its
// node. So a file is opened without blocking (O_NONBLOCK) and its fstat
// checked before anything is read or written; anything else at the path, or
// where its links lead, raises: a folder IsADirectoryError, as open() would,
// and a pipe, a device or a socket shutil.SpecialFileError (an OSError),
// "Not a regular file (a named pipe): '<path>'", and is left as it is.
// Where a lease another program holds on the file (a file server's oplock
// or delegation) fails that open at once (EAGAIN), the open is made again
// every 10 to 100 ms until the holder gives the lease up, as a blocking open
// would wait for it (the kernel takes the lease back within
// /proc/sys/fs/lease-break-time, 45 s by default); after five minutes it
// raises that EAGAIN (BlockingIOError) as any other failed open. Only a
// regular file at the path is waited for. On Windows, which has no
// O_NONBLOCK, the open waits as any open does.

// Whether `error` is that refusal of a path that holds a pipe, a device or
// a socket.
bool is_not_regular_file(const py::error_already_set& error);

// open(path, "r", encoding=encoding).read() of the regular file at `path`,
// the file closed also when the read fails; a null `encoding` is the
// platform's default, as open() takes it.
py::object read_text(py::handle path, const char* encoding = nullptr);

// The bytes of the regular file at `path`, read whole and, with `original`,
// its os.stat and access-control list, all from the one open file.
py::object read_bytes(py::handle path, Original* original = nullptr);

// os.path.realpath(os.fsdecode(path)): the file a save replaces, as text
// (the caller may hold a path object) and through any symbolic links, so
// the new file replaces the file a link points to, not the link.
py::object real_file_path(py::handle path);

// Replaces the regular file at `path` (text, as real_file_path gives it)
// with `data`: written to a new temporary file beside it without the GIL,
// forced to disk, renamed over it in one step, and the folder forced to
// disk. The new file has the old one's owner, group, permission bits and
// access-control list (file_access.hpp), or, for a user's own file whose
// group that user cannot give a file, the folder's group with narrowed
// bits (OtherGroup::narrowed). Until it has them, it is created
// owner-only (0600), so no one the old file shut out can open it in the
// meantime; a first save makes the file as a plain open would (0666 less
// the umask, or the folder's default list). Raises OSError with Python's
// own text; the file at `path` is then unchanged and the temporary file is
// gone. An access-control list call that fails for another reason than a
// refusal raises AccessListError.
//
// The save takes what a plain open(path, "w") would allow: an existing file
// that cannot be opened for writing is not replaced (the error is that
// open's). Where the folder takes no new file (no right to add one, a
// read-only mount), or the system refuses the rename over the file (a file
// that is a mount of its own, a sticky folder whose files are not the
// user's to replace, a rename across file systems), or a new file would
// not have the old one's owner and list, or its group where it has a list
// (another user's file that this user may write, as text editors tell; a
// list the system will not read or give), but the existing file can be
// written, it is rewritten in place instead, and keeps its own. It grows
// before its old bytes are overwritten, so a full disk fails that write
// with the old content whole (a crash during it can still leave it half
// written, as any plain save would). Such errors name `path`.
//
// `replaced`, when given, becomes true the moment the file at `path` holds
// `data`, also when a later step (the folder's flush) then raises: a caller
// that undoes its change when the save fails can tell whether the file
// already took it.
void replace_file(py::handle path, std::string_view data, bool* replaced = nullptr);

// Writes `data` to a new file beside `path` (text), under a temporary name
// of the form the sweep below clears, with the access of `original` (only
// its owner's bits where it cannot take all of it: file_access.hpp; private
// until then), forces it to disk and closes it. Returns its name. A failed
// write removes the file and raises OSError naming it.
py::object write_temporary_copy(py::handle path, std::string_view data, const Original& original);

// Gives the file `from` the name `to` in the same folder, never replacing a
// file: a hard link, and `from` removed; where the file system takes no
// hard links, a rename that never replaces (Linux's RENAME_NOREPLACE; any
// rename on Windows), or else a rename while no file has that name. The
// folder is then forced to disk (best effort). Raises FileExistsError when
// `to` is taken, and OSError when no name can be given; `from` is then as
// it was.
void give_free_name(py::handle from, py::handle to);

// os.unlink(path), an OSError ignored.
void remove_quietly(py::handle path);

// Removes the temporary files that interrupted replace_file and
// write_temporary_copy calls for `path` (text or a path object, as the
// store holds it; taken through real_file_path here) left in its folder:
// only regular files whose name has exactly the form those calls give, and
// only those unchanged for `min_age` seconds. Nothing else is touched. The sweep never raises an
// Exception of its own, so the load that runs it goes on: a removal that
// fails, or a sweep that fails as a whole, is logged on `logger` at warning
// level; a folder that cannot be listed, and a path no file can have (a
// NUL, text the file system cannot encode), have nothing to sweep.
void remove_stale_temporaries(py::handle path, py::handle logger, double min_age = kStaleTemporaryAge);

}  // namespace vm
