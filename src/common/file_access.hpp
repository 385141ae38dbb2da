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
    py::object status;  // its os.stat
    py::object acl;     // its access-control list (the attribute's bytes); null: it has none
};

// The access-control list of `file`, an open descriptor or a path (through
// its links), as the bytes of its kAccessAclAttribute; null where it has
// none, on a platform without os.listxattr, and on a file system that keeps
// no lists (ENOTSUP). Raises OSError.
py::object access_acl(py::handle os, py::handle file);

// What a new file's permission bits are where it cannot be given its
// original's owner and group.
enum class ForOtherOwner {
    SameBits,       // as the original's: the saved file, which its owner must still reach
    OwnerBitsOnly,  // only the owner's: the copy kept aside, which no one else needs
};

// Gives the new file open on `fd` the owner, group, access-control list and
// permission bits of `original`, each where the process and the file system
// allow it; what cannot be given stays as the file was made. A file whose
// original has no list loses any the folder's default list gave it. A list
// that cannot be given or taken away raises OSError (the file could
// otherwise be open to someone the original shut out), unless the file
// system keeps no lists. Nothing on Windows, where a new file takes the
// folder's access rules. As Python:
//
//     os.fchown(fd, original.st_uid, original.st_gid)  # or only the group; where allowed
//     if acl: os.setxattr(fd, ACL, acl)
//     elif ACL in os.listxattr(fd): os.removexattr(fd, ACL)
//     mode = stat.S_IMODE(original.st_mode)
//     if rule is OwnerBitsOnly and the owner or the group differs: mode &= 0o700
//     os.fchmod(fd, mode)  # where allowed
void give_access_of(py::handle os, int fd, const Original& original, ForOtherOwner rule);

}  // namespace vm
