// Who may read a file that the application writes in place of another: the
// new data file or hotkey file of a save, and the copy kept of one that
// does not load. Such a file takes its original's owner, permission bits
// and POSIX access-control list, so that no one the user shut out of the
// original can read what stands for it.
#pragma once

#include "pyfunc.hpp"

namespace vm {

// The extended attribute that holds a file's POSIX access-control list.
inline constexpr const char* kAccessAclAttribute = "system.posix_acl_access";

// What a new file takes from the file it stands for.
struct Original {
    py::object status;        // its os.stat
    py::object acl;           // its access-control list (the attribute's bytes); null: none seen
    bool acl_unread = false;  // it lists a list that this process may not read
};

// An access-control list call that failed for a reason other than a
// refusal (an I/O error): the save fails, and the caller says so. It is
// the Python error of that call.
class AccessListError : public py::error_already_set {
public:
    explicit AccessListError(const py::error_already_set& error) : py::error_already_set(error) {}
};

// Sets `original.acl` and `original.acl_unread` from the list of `file`, an
// open descriptor or a path (through its links). No list is seen where it
// has none, on a platform without os.getxattr, and where the file system
// keeps no lists (ENOTSUP) or the system or a security policy refuses the
// calls (EPERM, EACCES, ENOSYS), unless os.listxattr still lists one: that
// one is unread. Raises AccessListError for any other failure. As Python:
//
//     try:
//         original.acl = os.getxattr(file, ACL)
//     except OSError as e:
//         if e.errno in REFUSED:  # ENOTSUP among them
//             original.acl_unread = ACL in listxattr_or_nothing(file)
//         elif e.errno != ENODATA:
//             raise AccessListError(e)
void read_access_acl(py::handle os, py::handle file, Original& original);

// What a new file may stand for its original with when it has the
// original's owner and neither has a list, but not the original's group (a
// user's own file whose group is one the user is not in, as a chown by an
// administrator leaves it): the group the folder gives it instead.
enum class OtherGroup {
    not_enough,  // it does not stand for the original (the copy kept aside)
    narrowed,    // it does, with group and other bits that let in only whom both did (a save)
};

// Gives the new file open on `fd` the owner, group, access-control list and
// permission bits of `original`, each where the process and the file system
// allow it, and says whether it may stand for the original: it has them
// all, or, with `other_group` narrowed, all but the group. A file whose
// original has no list loses any the folder's default list gave it. As
// Python:
//
//     os.fchown(fd, original.st_uid, original.st_gid)  # or only the group; where allowed
//     if acl: os.setxattr(fd, ACL, acl)
//     else: os.removexattr(fd, ACL)                    # unless it has none
//     mode = stat.S_IMODE(original.st_mode)
//     if all given: pass
//     elif only the group is not, no list, other_group is narrowed:
//         shared = (mode >> 3) & mode & 0o7
//         mode = mode & 0o700 | shared << 3 | shared
//     else: mode &= 0o700
//     os.fchmod(fd, mode)                              # where allowed
//
// With another group, the original's group members are others to the new file
// and the folder's group members were others to the original: bits that are
// the original's group AND other bits let no one in whom the original kept
// out (0664 becomes 0644, 0640 becomes 0600), and the set-id bits go. Where
// it may not stand for the original (the owner cannot be given; the
// original's list cannot be read or given, or the folder's taken off; the
// group cannot be given and the original has a list, whose entries are bound
// to that group, or `other_group` is not_enough), it keeps only its owner's
// permission bits: with another owner, or without the list the original
// narrowed them with, the group and other bits could let in someone the
// original shut out, and with no group bits no list entry lets anyone in
// either. That suits the copy kept aside; a save writes the file in place
// instead (atomic_file.hpp). A list call that fails otherwise raises
// AccessListError. Nothing on Windows, where a new file takes the folder's
// access rules.
bool give_access_of(py::handle os, int fd, const Original& original, OtherGroup other_group);

}  // namespace vm
