// Keeping a copy of a file that does not load, before a save replaces it:
// the data file and the hotkey file. The user's own content then exists
// somewhere still, to be mended by hand or sent to support, while the
// application goes on with a file of its own.
#pragma once

#include "pyfunc.hpp"

namespace vm {

// Copies the regular file at `path` (text, as real_file_path gives it) to
// a new file, "<path>.corrupt-<YYYYmmdd-HHMMSS>", the time taken from
// `clock.now()` (`clock` is the datetime class the caller uses, so its tests
// can replace it); a file already of that name is never replaced: the copy is
// then "<name>-1", "<name>-2" and so on. The copy holds the file's bytes,
// with its owner, permission bits and access-control list where the process
// may give them, and only its owner's permission bits where the owner, the
// group or the list cannot be given (file_access.hpp): a private file's copy
// stays private, and an administrator's save leaves the copy of a user's file
// to that user. It is written under a temporary name, forced to disk, and
// only then given its kept name (atomic_file.hpp), so a process killed while
// it writes leaves no part of a copy under a kept name, only a temporary file
// that a later load clears.
//
// It is a copy, never a second name for the same file nor the file moved:
// the replace that follows may have to write the file in place (a sticky
// folder, a file bound into place, on Windows a file another program holds
// open), which would change a second name's content too, and a file that
// cannot be moved could not be kept at all; none of that can be known
// before the replace is tried.
//
// No file at `path` is nothing to keep. Raises OSError with Python's own
// text when the copy cannot be made (the file cannot be read or is no
// regular file, the folder takes no new file, a full disk), so the caller
// can leave the file as it is. As Python:
//
//     try:
//         original, data = read_bytes(path)   # status and list, from one open file
//     except FileNotFoundError:
//         return
//     copy = write_temporary_copy(path, data, original)
//     try:
//         base = path + ".corrupt-" + clock.now().strftime("%Y%m%d-%H%M%S")
//         for n in range(1000):
//             try:
//                 give_free_name(copy, base if n == 0 else f"{base}-{n}")
//                 return
//             except FileExistsError:
//                 continue
//         raise OSError(errno.EEXIST, os.strerror(errno.EEXIST), base)
//     except BaseException:
//         remove_quietly(copy)
//         raise
void set_aside(py::handle path, py::handle clock);

}  // namespace vm
