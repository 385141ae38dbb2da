// The owner, permission bits and access-control list a new file takes from
// its original. See file_access.hpp.
#include "file_access.hpp"

#include <cerrno>

namespace vm {
namespace {

#ifndef _WIN32
// The errors of a list call that the system refuses (ENOSYS; ENOTSUP where
// the file system keeps no lists), or a security policy (EPERM, EACCES; a
// FUSE mount passes its own refusal through): the file itself may still be
// read and written.
bool refused(int err) {
    return err == EPERM || err == EACCES || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP;
}

// Raises the error being handled as an AccessListError when it is an
// OSError, as it is otherwise. Only inside a handler.
[[noreturn]] void rethrow_list_error(const py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) throw AccessListError(e);
    throw;
}

// ACL in os.listxattr(file); a listing refused (or none on this platform)
// shows no list.
bool lists_acl(py::handle os, py::handle file, py::handle name) {
    if (!py::hasattr(os, "listxattr")) return false;
    try {
        return contains(os.attr("listxattr")(file), name);
    } catch (py::error_already_set& e) {
        if (!refused(os_error_number(e))) rethrow_list_error(e);
        return false;
    }
}

// `file` (a new file's descriptor) takes the list `acl`, or loses the one
// the folder's default gave it when `acl` is null. False where the system
// refuses that: a list this save sees is never dropped, nor one kept that
// the original did not have.
bool give_acl(py::handle os, py::handle file, const py::object& acl) {
    if (!py::hasattr(os, "setxattr") || !py::hasattr(os, "removexattr")) return !acl;
    py::str name(kAccessAclAttribute);
    try {
        if (acl)
            os.attr("setxattr")(file, name, acl);
        else
            os.attr("removexattr")(file, name);
        return true;
    } catch (py::error_already_set& e) {
        const int err = os_error_number(e);
        if (!acl && err == ENODATA) return true;  // it had none
        if (!refused(err)) rethrow_list_error(e);
        return !acl && !lists_acl(os, file, name);
    }
}
#endif

}  // namespace

void read_access_acl(py::handle os, py::handle file, Original& original) {
    original.acl = py::object();
    original.acl_unread = false;
#ifndef _WIN32
    if (!py::hasattr(os, "getxattr")) return;
    py::str name(kAccessAclAttribute);
    try {
        original.acl = os.attr("getxattr")(file, name);
    } catch (py::error_already_set& e) {
        const int err = os_error_number(e);
        if (err == ENODATA) return;  // it has none
        if (!refused(err)) rethrow_list_error(e);
        // Refused: whether there is a list to keep, only the listing tells
        // (a file system that keeps none lists none).
        original.acl_unread = lists_acl(os, file, name);
    }
#else
    (void)os;
    (void)file;
#endif
}

bool give_access_of(py::handle os, int fd, const Original& original, OtherGroup other_group) {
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
    bool owner_given = true, group_given = true;
    auto compare_owner = [&] {
        py::object now = os.attr("fstat")(file);
        owner_given = uid.equal(now.attr("st_uid"));
        group_given = gid.equal(now.attr("st_gid"));
    };
    compare_owner();
    // An administrator's save gives a user's file back to that user; a user
    // who does not own the file may still give it its group.
    if (!owner_given || !group_given) {
        if (!attempt([&] { os.attr("fchown")(file, uid, gid); })) attempt([&] { os.attr("fchown")(file, -1, gid); });
        compare_owner();
    }
    const bool list_given = !original.acl_unread && give_acl(os, file, original.acl);
    const bool all_given = owner_given && group_given && list_given;
    // Only the group differs, and no list is bound to it.
    const bool narrowed = other_group == OtherGroup::narrowed && owner_given && !group_given && list_given &&
                          !original.acl;
    bool stands = all_given || narrowed;
    py::object bits_of = py::module_::import("stat").attr("S_IMODE");
    long mode = bits_of(original.status.attr("st_mode")).cast<long>();
    if (narrowed) {
        const long shared = (mode >> 3) & mode & 07;
        mode = (mode & 0700) | shared << 3 | shared;
    } else if (!all_given) {
        mode &= 0700;
    }
    // After the owner: a change of owner clears the set-id bits. With a
    // list, the group bits are its mask, as they are the original's. Bits
    // that cannot be set are given only if the file was made with them.
    if (!attempt([&] { os.attr("fchmod")(file, mode); }))
        stands = stands && mode == bits_of(os.attr("fstat")(file).attr("st_mode")).cast<long>();
    return stands;
#else
    (void)os;
    (void)fd;
    (void)original;
    (void)other_group;
    return true;
#endif
}

}  // namespace vm
