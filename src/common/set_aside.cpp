// The copy of a file that does not load. See set_aside.hpp.
#include "set_aside.hpp"

#include <cerrno>
#include <string_view>

#include "atomic_file.hpp"

namespace vm {

void set_aside(py::handle path, py::handle clock) {
    Original original;
    py::object data;
    try {
        data = read_bytes(path, &original);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return;  // gone: nothing left to keep
        throw;
    }
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
    // `data` holds these bytes for as long as the copy needs them.
    py::object copy = write_temporary_copy(path, std::string_view(bytes, static_cast<size_t>(size)), original);
    try {
        py::object stamp = clock.attr("now")().attr("strftime")("%Y%m%d-%H%M%S");
        py::object base = steal(PyNumber_Add(path.ptr(), py::str(".corrupt-{}").format(stamp).ptr()));
        for (int n = 0; n < 1000; ++n) {
            py::object candidate = base;
            if (n > 0) candidate = py::str("{}-{}").format(base, n);
            try {
                give_free_name(copy, candidate);
                return;
            } catch (py::error_already_set& e) {
                // An earlier copy, or another process's made since: the next name.
                if (!e.matches(PyExc_FileExistsError)) throw;
            }
        }
        raise_errno(EEXIST, base);
    } catch (...) {
        remove_quietly(copy);
        throw;
    }
}

}  // namespace vm
