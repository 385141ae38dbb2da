// Module namespaces: imports and annotations. See pyfunc.hpp.
#include "pyfunc.hpp"

#include "exit_gate.hpp"

namespace vm {

// Works like `from source import name`: passing `name` in the fromlist loads a submodule of that
// name too, so both attributes and submodules are found. A lookup error other than AttributeError
// propagates as it is.
py::object import_from(const char* source, const char* name) {
    py::object fromlist = py::make_tuple(py::str(name));
    py::object mod = steal(PyImport_ImportModuleLevel(source, nullptr, nullptr, fromlist.ptr(), 0));
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // `__file__` is optional: a module without one gives "(unknown location)" in the message and
    // None as the error's `path`.
    py::object file = optional_attr(mod, VM_STR("__file__"));
    py::str message = file ? text("cannot import name '", name, "' from '", source, "' (", file, ")")
                           : text("cannot import name '", name, "' from '", source, "' (unknown location)");
    py::dict details(py::arg("name") = source, py::arg("path") = file ? file : py::none());
    // The ImportError is built with the `name` and `path` keywords and then raised as that
    // instance, so handlers can read `e.name` and `e.path`.
    py::object error = steal(PyObject_Call(PyExc_ImportError, py::make_tuple(message).ptr(), details.ptr()));
    PyErr_SetObject(PyExc_ImportError, error.ptr());
    throw py::error_already_set();
}

// Binds the imported module in `module`'s namespace under `as_name`, or under the name itself. The
// return value is the object that was bound.
py::object import_into(py::module_ module, const char* name, const char* as_name) {
    py::object mod = py::module_::import(name);
    std::string target = as_name ? as_name : name;
    if (!as_name) {
        // `import a.b` binds `a`
        auto dot = target.find('.');
        if (dot != std::string::npos) {
            target = target.substr(0, dot);
            // For "os.path" without `as_name`, the first import loads the submodule, and this one
            // fetches `os`, which is what gets bound.
            mod = py::module_::import(target.c_str());
        }
    }
    module.attr(target.c_str()) = mod;
    return mod;
}

// Reads only what is already loaded and never imports. A module that is not loaded gives a null
// object, and only a failed lookup raises.
py::object loaded_module(const char* name) {
    py::str key(name);
    PyObject* module = PyImport_GetModule(key.ptr());
    if (!module && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(module);
}

void from_import(py::module_ module, const char* source, std::initializer_list<const char*> names) {
    py::object mod = py::module_::import(source);
    for (const char* n : names) module.attr(n) = mod.attr(n);
}

// The exit gate is installed before `load`, so every function the module builds runs with it in
// place. Each kind of C++ exception is turned into a pending Python error, and the null return
// makes the import fail with that error. A std::exception that is not a pybind11 builtin becomes
// an ImportError carrying its `what()`.
PyObject* init_module(const char* name, py::module_::module_def* def, void (*load)(py::module_&)) {
    auto m = py::module_::create_extension_module(name, nullptr, def);
    try {
        install_exit_gate();
        load(m);
        return m.ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // The half-made module is kept alive: functions built so far refer to
    // its namespace.
    return nullptr;
}

py::object typing_of(const char* name) { return py::module_::import("typing").attr(name); }

// Works like `generic[item]`, e.g. `subscript(typing_of("List"), int)` gives `List[int]`.
py::object subscript(py::handle generic, py::handle item) {
    return steal(PyObject_GetItem(generic.ptr(), item.ptr()));
}

}  // namespace vm
