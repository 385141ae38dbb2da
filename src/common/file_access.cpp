// The owner, permission bits and access-control list a new file takes from
// its original. See file_access.hpp.
#include "file_access.hpp"

#include <cerrno>

namespace vm {
namespace {

#ifndef _WIN32
// The errors of a file system that keeps no access-control lists.
bool no_list_kept(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

bool lists_acl(py::handle os, py::handle file, py::handle name) {
    return contains(os.attr("listxattr")(file), name);
}

// `file` (a descriptor) takes the list `acl`, or loses the one it has when
// `acl` is null.
void give_acl(py::handle os, py::handle file, const py::object& acl) {
    if (!py::hasattr(os, "setxattr") || !py::hasattr(os, "removexattr")) return;
    py::str name(kAccessAclAttribute);
    try {
        if (acl)
            os.attr("setxattr")(file, name, acl);
        else if (lists_acl(os, file, name))
            os.attr("removexattr")(file, name);
    } catch (py::error_already_set& e) {
        const int err = os_error_number(e);
        // ENODATA: the list went between its listing and its removal.
        if (!no_list_kept(err) && !(err == ENODATA && !acl)) throw;
    }
}
#endif

}  // namespace

py::object access_acl(py::handle os, py::handle file) {
#ifndef _WIN32
    if (!py::hasattr(os, "listxattr") || !py::hasattr(os, "getxattr")) return py::object();
    py::str name(kAccessAclAttribute);
    try {
        if (lists_acl(os, file, name)) return os.attr("getxattr")(file, name);
    } catch (py::error_already_set& e) {
        const int err = os_error_number(e);
        if (!no_list_kept(err) && err != ENODATA) throw;  // ENODATA: gone since it was listed
    }
#else
    (void)os;
    (void)file;
#endif
    return py::object();
}

void give_access_of(py::handle os, int fd, const Original& original, ForOtherOwner rule) {
#ifndef _WIN32
    auto attempt = [](auto&& change) {
        try {
            change();
            return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            return false;
        }
    };
    py::int_ file(fd);
    py::object uid = original.status.attr("st_uid"), gid = original.status.attr("st_gid");
    auto same_owner = [&] {
        py::object now = os.attr("fstat")(file);
        return uid.equal(now.attr("st_uid")) && gid.equal(now.attr("st_gid"));
    };
    // An administrator's save gives a user's file back to that user; a user
    // who does not own the file may still give it its group.
    if (!same_owner()) {
        if (!attempt([&] { os.attr("fchown")(file, uid, gid); })) attempt([&] { os.attr("fchown")(file, -1, gid); });
    }
    give_acl(os, file, original.acl);
    py::object mode = py::module_::import("stat").attr("S_IMODE")(original.status.attr("st_mode"));
    // The group and other bits were meant for the original's owner and
    // group: under another owner they could let in someone it shut out.
    if (rule == ForOtherOwner::OwnerBitsOnly && !same_owner()) mode = mode & py::int_(0700);
    // After the owner: a change of owner clears the set-id bits. With a
    // list, the group bits are its mask, as they are the original's.
    attempt([&] { os.attr("fchmod")(file, mode); });
#else
    (void)os;
    (void)fd;
    (void)original;
    (void)rule;
#endif
}

}  // namespace vm
