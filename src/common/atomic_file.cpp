// Whole-file replacement through a temporary file, and the sweep of the
// temporary files that killed saves left behind. See atomic_file.hpp.
//
// Every file operation goes through Python's os module (looked up at each
// call), so error texts are Python's and the same code runs on Windows; only
// the write and its flush to disk are native, without the GIL.
#include "atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <initializer_list>

#include "exit_gate.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vm {
namespace {

// Random hex digits in a temporary file's name: os.urandom(6).hex().
constexpr Py_ssize_t kHexDigits = 12;

py::object os_module() { return py::module_::import("os"); }

// Plain native file work, run without the GIL: each returns 0 or an errno.
#ifdef _WIN32
int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        unsigned int chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(size);
        int n = _write(fd, data, chunk);
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}
int seek_to(int fd, long long offset) { return _lseeki64(fd, offset, SEEK_SET) < 0 ? errno : 0; }
int truncate_to(int fd, long long size) { return _chsize_s(fd, size); }
int flush_to_disk(int fd) { return _commit(fd) != 0 ? errno : 0; }
int close_fd(int fd) { return _close(fd) != 0 ? errno : 0; }
#else
int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno != EINTR) return errno;
        } else if (n == 0) {
            return ENOSPC;
        } else {
            data += n;
            size -= static_cast<size_t>(n);
        }
    }
    return 0;
}
int seek_to(int fd, long long offset) { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0; }
int truncate_to(int fd, long long size) {
    int r;
    do {
        r = ::ftruncate(fd, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r != 0 ? errno : 0;
}
int flush_to_disk(int fd) { return ::fsync(fd) != 0 ? errno : 0; }
int close_fd(int fd) { return ::close(fd) != 0 ? errno : 0; }
#endif

// Runs `write` (native writes to `fd`, giving 0 or an errno), forces `fd`
// to disk and closes it, all without the GIL. Returns 0 or the errno of the
// first failure; `fd` is closed either way.
template <class Write>
int write_sync_close(int fd, Write&& write) {
    WithoutGil nogil;
    int err = write();
    if (err == 0) err = flush_to_disk(fd);
    const int closed = close_fd(fd);
    return err != 0 ? err : closed;
}

// Rewrites the file open on `fd`, `old_size` bytes long, to hold `data`.
// The file grows first and its old bytes are overwritten after: only the
// growth needs new space, so a full disk fails while the old content is
// still whole (the growth is cut off again), never after truncating it.
int overwrite(int fd, std::string_view data, long long old_size) {
    const long long size = static_cast<long long>(data.size());
    if (size > old_size) {
        int err = seek_to(fd, old_size);
        if (err == 0) err = write_all(fd, data.data() + old_size, static_cast<size_t>(size - old_size));
        if (err != 0) {
            truncate_to(fd, old_size);
            return err;
        }
    }
    int err = seek_to(fd, 0);
    if (err == 0) err = write_all(fd, data.data(), static_cast<size_t>(size < old_size ? size : old_size));
    if (err == 0 && size < old_size) err = truncate_to(fd, size);
    return err;
}

// Makes the rename of a file in `folder` durable (POSIX; on Windows the
// rename is flushed with the file system's metadata). Best effort.
void sync_folder(py::handle os, py::handle folder) {
#ifndef _WIN32
    try {
        py::object fd = os.attr("open")(folder, os.attr("O_RDONLY"));
        try {
            blocking_call(os.attr("fsync"), fd);  // releases the GIL while it waits
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) {
                os.attr("close")(fd);  // an interrupt: the folder is not left open
                throw;
            }
        }
        os.attr("close")(fd);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
#else
    (void)os;
    (void)folder;
#endif
}

// Whether `status`, an os.stat result, is that of a regular file.
bool is_regular(py::handle status) {
    return truthy(py::module_::import("stat").attr("S_ISREG")(status.attr("st_mode")));
}

py::object folder_of(py::handle os, py::handle path) {
    py::object folder = os.attr("path").attr("dirname")(path);
    return truthy(folder) ? folder : os.attr("curdir");
}

// Whether `name` is "<base>.<kHexDigits lower-case hex digits>.tmp", the
// name replace_file gives the temporary files of `base`.
bool is_temporary_name(py::handle name, py::handle base) {
    if (!PyUnicode_Check(name.ptr())) return false;
    const Py_ssize_t base_length = PyUnicode_GetLength(base.ptr());
    const Py_ssize_t length = PyUnicode_GetLength(name.ptr());
    if (base_length < 0 || length < 0) throw py::error_already_set();
    if (length != base_length + 1 + kHexDigits + 4) return false;
    const Py_ssize_t prefix = PyUnicode_Tailmatch(name.ptr(), base.ptr(), 0, base_length, -1);
    const Py_ssize_t suffix = PyUnicode_Tailmatch(name.ptr(), VM_STR(".tmp").ptr(), 0, length, 1);
    if (prefix < 0 || suffix < 0) throw py::error_already_set();
    if (!prefix || !suffix || PyUnicode_ReadChar(name.ptr(), base_length) != '.') return false;
    for (Py_ssize_t i = base_length + 1; i <= base_length + kHexDigits; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(name.ptr(), i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The sweep of remove_stale_temporaries for `path`, a real file path.
void sweep_folder(py::handle path, py::handle logger, double min_age) {
    py::object os = os_module();
    py::object folder = folder_of(os, path);
    py::object base = os.attr("path").attr("basename")(path);
    py::object names;
    try {
        names = os.attr("listdir")(folder);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;
    }
    const double now = py::module_::import("time").attr("time")().cast<double>();
    for (py::handle name : names) {
        if (!is_temporary_name(name, base)) continue;
        py::object leftover = os.attr("path").attr("join")(folder, name);
        try {
            py::object status = os.attr("lstat")(leftover);
            // A folder or a link of that name is not one of ours.
            if (!is_regular(status)) continue;
            // A save running now keeps its file younger than this.
            if (now - status.attr("st_mtime").cast<double>() < min_age) continue;
            os.attr("unlink")(leftover);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            if (e.matches(PyExc_FileNotFoundError)) continue;  // another load took it first
            logger.attr("warning")("Could not remove the leftover temporary file %s: %s", leftover, e.value());
        }
    }
}

// os.O_<name> | ... for the names this platform has.
int open_flags(py::handle os, std::initializer_list<const char*> names) {
    int flags = 0;
    for (const char* name : names) flags |= py::getattr(os, name, py::int_(0)).cast<int>();
    return flags;
}

// The errors of creating a file that mean the folder takes no new file
// (no right to add one, a read-only mount), while the files already in it
// may still be writable. A full disk or quota is not among them: writing
// the file in place then could cut it short.
bool no_new_file_here(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The errors of a rename over the file that the system refuses while the
// file itself may still be written: the file is a mount point of its own (a
// single file bound into place: EBUSY), the folder's sticky bit keeps the
// user from replacing a file that is not theirs (EPERM, EACCES), or the two
// names lie on different file systems (EXDEV). Nothing else: after a full
// disk or an I/O error, writing in place could cut the file short.
bool rename_refused(int err) { return err == EBUSY || err == EPERM || err == EACCES || err == EXDEV; }

// Whether anything is at `path` now: os.lstat(path) succeeds. A file that
// cannot be looked at counts as there.
bool is_there(py::handle os, py::handle path) {
    try {
        os.attr("lstat")(path);
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return !e.matches(PyExc_FileNotFoundError);
    }
}

// os.stat(path), or null when there is no file there (or it cannot be
// looked at: the save then goes on as for a new file).
py::object status_of(py::handle os, py::handle path) {
    try {
        return os.attr("stat")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::object();
    }
}

// Raises the refusal of anything but a regular file at `path` (see
// atomic_file.hpp), `status` being its os.stat.
void refuse_unless_regular(py::handle os, py::handle status, py::handle path) {
    if (is_regular(status)) return;
    py::object stat = py::module_::import("stat");
    py::object mode = status.attr("st_mode");
    py::object name = os.attr("fspath")(path);
    if (truthy(stat.attr("S_ISDIR")(mode))) raise_errno(EISDIR, name);
    const char* kind = nullptr;
    if (truthy(stat.attr("S_ISFIFO")(mode)))
        kind = "a named pipe";
    else if (truthy(stat.attr("S_ISCHR")(mode)))
        kind = "a character device";
    else if (truthy(stat.attr("S_ISBLK")(mode)))
        kind = "a block device";
    else if (truthy(stat.attr("S_ISSOCK")(mode)))
        kind = "a socket";
    py::object message = kind ? text("Not a regular file (", kind, "): ", py::repr(name))
                              : text("Not a regular file: ", py::repr(name));
    PyErr_SetObject(py::module_::import("shutil").attr("SpecialFileError").ptr(), message.ptr());
    throw py::error_already_set();
}

// How long an open waits at most for a lease on the file to be given up.
// The kernel takes a lease from a holder that has not given it up within
// /proc/sys/fs/lease-break-time (45 s unless the administrator changed it),
// so a blocking open waits no longer than that; the cap lies well beyond
// it, for a longer break time or a file server slow to answer the recall,
// and ends only a wait that would not end otherwise (a holder that takes
// the lease again at once, each time), rather than hold up the load or the
// save, and the store's lock, for good.
constexpr std::chrono::seconds kLeaseWait{300};

// Whether the failed open `e` of `path` met a lease another program holds
// on the file (a file server's oplock or delegation): a non-blocking open
// of a regular file under a lease fails at once with EAGAIN, where a
// blocking open would wait until the holder gives it up (the failed open
// has asked it to already). Only a regular file at the path counts, so
// that nothing else is ever waited for.
bool met_lease(py::handle os, const py::error_already_set& e, py::handle path) {
    const int err = os_error_number(e);
    if (err != EAGAIN && err != EWOULDBLOCK) return false;
    py::object found = status_of(os, path);
    return found && is_regular(found);
}

// os.open(path, flags), where `flags` holds `non_blocking`, the platform's
// O_NONBLOCK (0 where it has none, and the open waits itself): while a
// lease on the file is in the way, the open is made again, as a blocking
// open would wait, at pauses short enough that it goes on soon after the
// holder gives the lease up. Once kLeaseWait has passed, it raises as it
// does.
int open_waiting_for_lease(py::handle os, py::handle path, int flags, int non_blocking) {
    const auto deadline = std::chrono::steady_clock::now() + kLeaseWait;
    double pause = 0.01;  // seconds
    for (;;) {
        try {
            return os.attr("open")(path, flags).cast<int>();
        } catch (py::error_already_set& e) {
            if (!non_blocking || !e.matches(PyExc_OSError) || !met_lease(os, e, path) ||
                std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        blocking_call(py::module_::import("time").attr("sleep"), pause);
        pause = std::min(pause * 2, 0.1);
    }
}

// os.open(path, flags) of the regular file at `path`, opened without
// blocking so that a pipe does not wait for its other end, and refused
// (closed again) unless fstat says it is a regular file; the descriptor
// blocks again once it is returned. With `status`, that is set to its
// os.fstat.
int open_regular(py::handle os, py::handle path, int flags, py::object* status = nullptr) {
    const int non_blocking = open_flags(os, {"O_NONBLOCK"});
    int fd = -1;
    try {
        fd = open_waiting_for_lease(os, path, flags | non_blocking, non_blocking);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        // A socket, or a pipe to write with no reader, fails the open itself
        // (ENXIO): the refusal says what is there instead.
        if (py::object found = status_of(os, path)) refuse_unless_regular(os, found, path);
        throw;
    }
    try {
        py::object found = os.attr("fstat")(fd);
        refuse_unless_regular(os, found, path);
        if (non_blocking) os.attr("set_blocking")(fd, true);
        if (status) *status = std::move(found);
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
    return fd;
}

int read_flags(py::handle os) { return open_flags(os, {"O_RDONLY", "O_BINARY", "O_CLOEXEC", "O_NOINHERIT"}); }
int write_flags(py::handle os) { return open_flags(os, {"O_WRONLY", "O_BINARY", "O_CLOEXEC", "O_NOINHERIT"}); }

// open(fd, mode, ...) as a file object that owns `fd`, which is closed
// also when the open fails.
template <class... Args>
py::object file_of(py::handle os, int fd, Args&&... args) {
    try {
        return builtin("open")(fd, std::forward<Args>(args)...);
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        throw;
    }
}

// The rest of the open file object `file`, which is closed also when the
// read fails: `with file: return file.read()`.
py::object read_and_close(py::handle file) {
    py::object data;
    try {
        data = file.attr("read")();
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return data;
}

// Raises what opening the existing file at `path` for writing raises, as
// open(path, "w") would meet it, without changing the file. The test is the
// open itself: permission bits alone would not do (an administrator may
// write a read-only file; a read-only mount refuses everyone).
void check_writable(py::handle os, py::handle path) {
    os.attr("close")(open_regular(os, path, write_flags(os)));
}

// Creates a new file beside `path`, "<path>.<kHexDigits hex digits>.tmp",
// with `mode` (less the umask), and returns its descriptor, `name` set to
// its name. New digits are drawn while a name is taken. Raises what os.open
// raises.
int create_temporary(py::handle os, py::handle path, int mode, py::object& name) {
    const int create = open_flags(os, {"O_WRONLY", "O_CREAT", "O_EXCL", "O_BINARY", "O_CLOEXEC", "O_NOINHERIT"});
    for (int attempt = 0;; ++attempt) {
        name = text(path, ".", os.attr("urandom")(kHexDigits / 2).attr("hex")(), ".tmp");
        try {
            return os.attr("open")(name, create, mode).cast<int>();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
}

// Closes and removes the file just created at `path`, open on `fd`, which
// is not to be used.
void discard_new_file(py::handle os, int fd, py::handle path) {
    try {
        os.attr("close")(fd);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    remove_quietly(path);
}

// Gives the file just created at `path`, open on `fd`, the access of
// `original` (give_access_of) and says whether it may stand for it. On an
// error the file is discarded.
bool take_access(py::handle os, int fd, py::handle path, const Original& original, OtherGroup other_group) {
    try {
        return give_access_of(os, fd, original, other_group);
    } catch (py::error_already_set&) {
        discard_new_file(os, fd, path);
        throw;
    }
}

// Writes `data` into the file just created at `path`, open on `fd`, forces
// it to disk and closes it. On any failure the file is removed, so that
// nothing cut short passes for the whole file, and the error raised names
// `path`.
void fill_new_file(int fd, py::handle path, std::string_view data) {
    if (int err = write_sync_close(fd, [&] { return write_all(fd, data.data(), data.size()); })) {
        remove_quietly(path);
        raise_errno(err, path);
    }
}

// Whether a link failed because the file system takes no hard links (a
// FAT drive, some network shares and FUSE mounts). Any other failure (no
// right to add a name, a full disk) would fail a rename as well. Windows
// gives such a refusal no one number, and a rename there never replaces a
// file, so every failure but a taken name goes on to the rename.
bool no_hard_links(const py::error_already_set& e) {
    if (!e.matches(PyExc_OSError) || e.matches(PyExc_FileExistsError)) return false;
#ifdef _WIN32
    return true;
#else
    const int err = os_error_number(e);
    return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
#endif
}

// Renames `from` to `to` in the same folder, never over a file of that
// name: FileExistsError when `to` is taken.
void rename_to_free_name(py::handle os, py::handle from, py::handle to) {
#ifdef _WIN32
    // A rename on Windows never replaces a file.
    os.attr("rename")(from, to);
#else
#ifdef RENAME_NOREPLACE
    // Linux, where the file system can promise it (ext4, tmpfs, vfat, exfat,
    // btrfs and xfs do): the check and the rename are one step.
    // os.link took both names already, so neither holds a NUL.
    py::bytes source = os.attr("fsencode")(from), target = os.attr("fsencode")(to);
    const char* source_name = PyBytes_AS_STRING(source.ptr());
    const char* target_name = PyBytes_AS_STRING(target.ptr());
    int err = 0;
    {
        WithoutGil nogil;
        if (::renameat2(AT_FDCWD, source_name, AT_FDCWD, target_name, RENAME_NOREPLACE) != 0) err = errno;
    }
    if (err == 0) return;
    // EINVAL: this file system cannot promise it; ENOSYS: nor can the kernel.
    if (err != EINVAL && err != ENOSYS) raise_errno(err, from, to);
#endif
    // Elsewhere a rename replaces a file of that name, so it is made only
    // while there is none. A file that another process makes between the
    // look and the rename is lost: no call here can rule that out.
    if (is_there(os, to)) raise_errno(EEXIST, to);
    os.attr("rename")(from, to);
#endif
}

// Rewrites the existing regular file at `path` where it is. Its owner and
// access stay as they are; errors name the file itself.
void write_in_place(py::handle os, py::handle path, std::string_view data) {
    py::object status;
    const int fd = open_regular(os, path, write_flags(os), &status);
    const long long old_size = status.attr("st_size").cast<long long>();
    if (int err = write_sync_close(fd, [&] { return overwrite(fd, data, old_size); })) raise_errno(err, path);
}

}  // namespace

bool is_not_regular_file(const py::error_already_set& error) {
    return error.matches(py::module_::import("shutil").attr("SpecialFileError"));
}

py::object read_text(py::handle path, const char* encoding) {
    py::object os = os_module();
    const int fd = open_regular(os, path, read_flags(os));
    return read_and_close(encoding ? file_of(os, fd, "r", py::arg("encoding") = encoding) : file_of(os, fd, "r"));
}

py::object read_bytes(py::handle path, Original* original) {
    py::object os = os_module();
    py::object status;
    const int fd = open_regular(os, path, read_flags(os), &status);
    if (original) {
        try {
            original->status = status;
            read_access_acl(os, py::int_(fd), *original);
        } catch (py::error_already_set&) {
            os.attr("close")(fd);
            throw;
        }
    }
    return read_and_close(file_of(os, fd, "rb"));
}

py::object real_file_path(py::handle path) {
    py::object os = os_module();
    return os.attr("path").attr("realpath")(os.attr("fsdecode")(path));
}

void replace_file(py::handle path, std::string_view data, bool* replaced) {
    bool ignored = false;
    bool& done = replaced ? *replaced : ignored;
    py::object os = os_module();
    // The file is rewritten where it is, and keeps its own owner, bits and
    // list, where a new file cannot take its place: check_writable below
    // said it can be written.
    auto write_here = [&] {
        write_in_place(os, path, data);
        done = true;
    };
    // The file as it is now; none on a first save.
    Original old{status_of(os, path)};
    if (old.status) {
        // Before any open: a device is not even opened for writing (the
        // open's own check below covers a node that took the file's place
        // since).
        refuse_unless_regular(os, old.status, path);
        // A file that could not be opened for writing is not replaced either
        // (a file the user made read-only stays as it is).
        check_writable(os, path);
        read_access_acl(os, path, old);
    }

    py::object tmp;
    int fd = -1;
    try {
        // In place of a file, the new one is its owner's alone until it has
        // the old one's access: the system checks who may open a file only
        // at the open, so anyone who opened it before could read and write
        // what the save puts in it. With no group bits, no entry of the
        // folder's default list lets anyone in either. A first save makes
        // the file as a plain open would.
        fd = create_temporary(os, path, old.status ? 0600 : 0666, tmp);
    } catch (py::error_already_set& e) {
        const int err = os_error_number(e);
        if (!no_new_file_here(err)) throw;
        // The folder takes no new file, but the file itself can be
        // written: write it where it is, as a plain open would.
        if (!old.status) raise_errno(err, path);
        return write_here();
    }
    // A new file that would not have the old one's owner and list (another
    // user's file that this user may write, a list the system will not
    // give), or its group where a list is bound to it, is not put in its
    // place: that would take the file from its owner, or open it to someone
    // the list shut out. A user's own file whose group the user cannot give
    // is still replaced whole, as a kill during an in-place write would
    // leave it cut short: the new file has the folder's group, and bits
    // that let no one in whom the old one kept out.
    if (old.status && !take_access(os, fd, tmp, old, OtherGroup::narrowed)) {
        discard_new_file(os, fd, tmp);
        return write_here();
    }
    fill_new_file(fd, tmp, data);
    try {
        os.attr("replace")(tmp, path);
    } catch (py::error_already_set& e) {
        // An error that came after the rename (an interrupt once it was
        // done) leaves the new file in place: the temporary name is gone.
        if (!is_there(os, tmp)) {
            done = true;
            throw;
        }
        remove_quietly(tmp);
        // The system will not put a new file in this one's place, but the
        // file itself can be written.
        if (!old.status || !rename_refused(os_error_number(e))) throw;
        return write_here();
    }
    done = true;
    sync_folder(os, folder_of(os, path));
}

py::object write_temporary_copy(py::handle path, std::string_view data, const Original& original) {
    py::object os = os_module();
    py::object name;
    // Private until it has the access of `original`; where it cannot take
    // all of that, only its owner reaches it.
    const int fd = create_temporary(os, path, 0600, name);
    take_access(os, fd, name, original, OtherGroup::not_enough);
    fill_new_file(fd, name, data);
    return name;
}

void give_free_name(py::handle from, py::handle to) {
    py::object os = os_module();
    try {
        os.attr("link")(from, to);
        remove_quietly(from);
    } catch (py::error_already_set& e) {
        if (!no_hard_links(e)) throw;
        rename_to_free_name(os, from, to);
    }
    sync_folder(os, folder_of(os, to));
}

void remove_quietly(py::handle path) {
    try {
        os_module().attr("unlink")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

void remove_stale_temporaries(py::handle path, py::handle logger, double min_age) {
    // The sweep is housekeeping: nothing in it may stop the load that runs it.
    py::object file;
    try {
        file = real_file_path(path);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        // A name no file can have (a NUL, text the file system cannot
        // encode): no file, so no leftovers of its saves either.
        if (e.matches(PyExc_ValueError)) return;
        logger.attr("warning")("Could not look for leftover temporary files of %s: %s", path, e.value());
        return;
    }
    try {
        sweep_folder(file, logger, min_age);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        logger.attr("warning")("Could not look for leftover temporary files of %s: %s", file, e.value());
    }
}

}  // namespace vm
