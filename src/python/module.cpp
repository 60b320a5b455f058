// The _mervo_client extension module: the Python face of the native interface.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/options.h"
#include "mervo/mervo.h"
#include "python/version_check.h"

namespace py = pybind11;

namespace {

// The native side takes C++ strings whole, but paths and names end at the first
// NUL once they reach the OS or a log line: refuse them instead of cutting silently.
const std::string& checkedText(const std::string& value, const char* what) {
    if (value.find('\0') != std::string::npos) {
        throw py::value_error(std::string(what) + " must not contain NUL characters");
    }
    return value;
}

// Backing object of the Python `Scope` class. Opening and closing a scope may
// wait for the device (an engine's scope end), and the device may be waiting
// for a Python host function: both run without the interpreter lock, while
// the swap of the held monitor, which other threads' calls on the same Scope
// may race, stays under it.
class PyScope {
public:
    PyScope(std::string name, std::string tag) : name_(std::move(name)), tag_(std::move(tag)) {}
    PyScope(PyScope&&) noexcept = default;
    PyScope& operator=(PyScope&&) noexcept = default;
    PyScope(const PyScope&) = delete;
    PyScope& operator=(const PyScope&) = delete;
    ~PyScope() { closeUnlocked(std::move(monitor_)); }

    // Called with the interpreter lock held.
    void enter() {
        // Open the new scope before closing a held one, so a re-entry never leaves
        // a moment with no scope open. name_ and tag_ never change once built.
        std::unique_ptr<mervo::ScopedMonitor> fresh;
        {
            py::gil_scoped_release unlocked;
            fresh = std::make_unique<mervo::ScopedMonitor>(name_, tag_);
        }
        std::unique_ptr<mervo::ScopedMonitor> previous = std::move(monitor_);
        monitor_ = std::move(fresh);
        closeUnlocked(std::move(previous));
    }

    void exit() { closeUnlocked(std::move(monitor_)); }

private:
    // Also from the object's deallocation, where the lock is held too, except
    // while the interpreter finalises (nothing may take the lock then).
    static void closeUnlocked(std::unique_ptr<mervo::ScopedMonitor> held) {
        if (!held) return;
        if (PyGILState_Check() != 0 && Py_IsFinalizing() == 0) {
            py::gil_scoped_release unlocked;
            held.reset();
        } else {
            held.reset();
        }
    }

    std::string name_;
    std::string tag_;
    std::unique_ptr<mervo::ScopedMonitor> monitor_;
};

// A Scope made by Scope.__new__ alone has no PyScope: pybind11 would hand out
// memory no constructor wrote.
PyScope& BuiltScope(const py::handle& self, const char* method) {
    if (!py::isinstance<PyScope>(self)) {
        throw py::type_error(std::string("Scope.") + method + "() needs a Scope, not '" +
                             py::str(py::type::of(self).attr("__name__")).cast<std::string>() + "'");
    }
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    const py::detail::value_and_holder vh = inst->get_value_and_holder(py::detail::get_type_info(typeid(PyScope)), false);
    if (!vh || !vh.holder_constructed()) {
        throw py::type_error(std::string("Scope.") + method +
                             "() on a Scope that was never built: Scope.__init__ did not run (make it with Scope(name))");
    }
    return *vh.value_ptr<PyScope>();
}

// pybind11 objects cannot be rebuilt by pickle protocols 0 and 1 (the attempt
// ends the interpreter): refuse those with a TypeError; 2 and up keep the
// class's own behaviour.
template <typename Class>
void refuseOldPickleProtocols(Class& cls) {
    cls.def(
        "__reduce_ex__",
        [](const py::object& self, int protocol) -> py::object {
            if (protocol < 2) {
                throw py::type_error("cannot pickle '" + py::str(py::type::of(self).attr("__qualname__")).cast<std::string>() +
                                     "' object with protocol " + std::to_string(protocol) +
                                     "; use protocol 2 or higher");
            }
            return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, protocol);
        },
        py::arg("protocol"));
}

// A script that ends without shutdown() gets it from the interpreter's own exit
// handlers, while Python and the CUDA runtime are still whole; the library's C
// exit handler is only the last resort. Registered at the first init, so the
// program's own handlers registered later (which may still use CUDA) run first.
void endSessionAtInterpreterExit() {
    static bool registered = false;
    if (registered) return;
    try {
        py::module_::import("atexit").attr("register")(py::cpp_function([] {
            py::gil_scoped_release unlocked;  // let daemon threads move while threads are joined
            mervo::shutdown();
        }));
        registered = true;
    } catch (py::error_already_set&) {
        // No atexit module: the C exit handler ends the session instead.
    }
}

template <typename Enum>
void exportEnum(py::module_& m, py::enum_<Enum>& e) {
    refuseOldPickleProtocols(e);
    e.export_values();
    e.attr("None_") = e.attr("__members__")["None"];
    (void)m;
}

void defineEnums(py::module_& m) {
    py::enum_<mervo::BackendKind> backend(m, "BackendKind");
    backend.value("Auto", mervo::BackendKind::Auto)
        .value("Nvidia", mervo::BackendKind::Nvidia)
        .value("Amd", mervo::BackendKind::Amd)
        .value("None", mervo::BackendKind::None);
    exportEnum(m, backend);

    py::enum_<mervo::ProfilingEngine> engine(m, "ProfilingEngine");
    engine.value("None", mervo::ProfilingEngine::None)
        .value("PcSampling", mervo::ProfilingEngine::PcSampling)
        .value("SassMetrics", mervo::ProfilingEngine::SassMetrics)
        .value("RangeProfiler", mervo::ProfilingEngine::RangeProfiler)
        .value("PcSamplingWithSass", mervo::ProfilingEngine::PcSamplingWithSass);
    exportEnum(m, engine);
}

void defineOptions(py::module_& m) {
    using mervo::InitOptions;
    py::class_<InitOptions> options(m, "InitOptions");
    options.def(py::init<>());
    refuseOldPickleProtocols(options);
    // Reads hand out copies (never views of the record); string writes are checked for NUL.
    // The accessors carry the property's name, so errors say which property failed.
#define MERVO_TEXT_PROPERTY(field)                                                                  \
    options.def_property(                                                                           \
        #field, py::cpp_function([](const InitOptions& o) { return o.field; }, py::name(#field)),  \
        py::cpp_function([](InitOptions& o, const std::string& v) { o.field = checkedText(v, #field); }, \
                         py::name(#field)))
#define MERVO_VALUE_PROPERTY(field, type)                                                           \
    options.def_property(                                                                           \
        #field, py::cpp_function([](const InitOptions& o) -> type { return o.field; }, py::name(#field)), \
        py::cpp_function([](InitOptions& o, type v) { o.field = v; }, py::name(#field)))
    MERVO_TEXT_PROPERTY(app_name);
    MERVO_TEXT_PROPERTY(log_path);
    MERVO_VALUE_PROPERTY(sampling_auto_start, bool);
    MERVO_VALUE_PROPERTY(system_sample_rate_ms, int32_t);
    MERVO_VALUE_PROPERTY(kernel_sample_rate_ms, int32_t);
    MERVO_VALUE_PROPERTY(backend, mervo::BackendKind);
    MERVO_VALUE_PROPERTY(enable_debug_output, bool);
    MERVO_VALUE_PROPERTY(enable_stack_trace, bool);
    MERVO_VALUE_PROPERTY(enable_source_collection, bool);
    MERVO_VALUE_PROPERTY(enable_external_correlation, bool);
    MERVO_VALUE_PROPERTY(enable_synchronization, bool);
    MERVO_VALUE_PROPERTY(enable_memory_tracking, bool);
    MERVO_VALUE_PROPERTY(enable_cuda_graphs_tracking, bool);
    MERVO_VALUE_PROPERTY(profiling_engine, mervo::ProfilingEngine);
    MERVO_TEXT_PROPERTY(backend_url);
    MERVO_TEXT_PROPERTY(api_key);
    MERVO_TEXT_PROPERTY(config_name);
    MERVO_VALUE_PROPERTY(remote_upload, bool);
#undef MERVO_TEXT_PROPERTY
#undef MERVO_VALUE_PROPERTY
}

void defineFunctions(py::module_& m) {
    using mervo::InitOptions;
    m.def(
        "init",
        [](const std::string& app_name, const std::string& log_path, bool sampling_auto_start,
           int32_t system_sample_rate_ms, int32_t kernel_sample_rate_ms, mervo::BackendKind backend,
           bool enable_debug_output, bool enable_stack_trace, bool enable_source_collection,
           mervo::ProfilingEngine profiling_engine, const std::string& config_file,
           const std::string& backend_url, const std::string& api_key, const std::string& config_name,
           bool remote_upload, bool enable_external_correlation, bool enable_synchronization,
           bool enable_memory_tracking, bool enable_cuda_graphs_tracking) {
            InitOptions o;
            o.app_name = checkedText(app_name, "app_name");
            o.log_path = checkedText(log_path, "log_path");
            o.sampling_auto_start = sampling_auto_start;
            o.system_sample_rate_ms = system_sample_rate_ms;
            o.kernel_sample_rate_ms = kernel_sample_rate_ms;
            o.backend = backend;
            o.enable_debug_output = enable_debug_output;
            o.enable_stack_trace = enable_stack_trace;
            o.enable_source_collection = enable_source_collection;
            o.profiling_engine = profiling_engine;
            o.config_file = checkedText(config_file, "config_file");
            o.backend_url = checkedText(backend_url, "backend_url");
            o.api_key = checkedText(api_key, "api_key");
            o.config_name = checkedText(config_name, "config_name");
            o.remote_upload = remote_upload;
            o.enable_external_correlation = enable_external_correlation;
            o.enable_synchronization = enable_synchronization;
            o.enable_memory_tracking = enable_memory_tracking;
            o.enable_cuda_graphs_tracking = enable_cuda_graphs_tracking;
            endSessionAtInterpreterExit();
            // init may end a session first, which waits for the device.
            py::gil_scoped_release unlocked;
            return mervo::init(o);
        },
        py::arg("app_name"), py::arg("log_path") = "", py::arg("sampling_auto_start") = false,
        py::arg("system_sample_rate_ms") = 0, py::arg("kernel_sample_rate_ms") = 0,
        py::arg("backend") = mervo::BackendKind::Auto, py::arg("enable_debug_output") = false,
        py::arg("enable_stack_trace") = false, py::arg("enable_source_collection") = true,
        py::arg("profiling_engine") = mervo::ProfilingEngine::PcSampling, py::arg("config_file") = "",
        py::arg("backend_url") = "", py::arg("api_key") = "", py::arg("config_name") = "",
        py::arg("remote_upload") = false, py::arg("enable_external_correlation") = true,
        py::arg("enable_synchronization") = true, py::arg("enable_memory_tracking") = false,
        py::arg("enable_cuda_graphs_tracking") = false);

    m.def(
        "system_start",
        [](const std::string& name) {
            std::string copied = checkedText(name, "name");
            py::gil_scoped_release unlocked;  // waits for a device sample and the sampler
            mervo::systemStart(std::move(copied));
        },
        py::arg("name") = "system");
    m.def(
        "system_stop",
        [](const std::string& name) {
            std::string copied = checkedText(name, "name");
            py::gil_scoped_release unlocked;
            mervo::systemStop(std::move(copied));
        },
        py::arg("name") = "system");
    m.def("shutdown", []() {
        py::gil_scoped_release unlocked;  // waits for the device, the files and the client's threads
        mervo::shutdown();
    });
    m.def(
        "_push_external_corr_id",
        [](uint32_t kind, uint64_t id) { mervo::pushExternalCorrelation(kind, id); },
        py::arg("kind"), py::arg("id"));
    m.def(
        "_pop_external_corr_id", [](uint32_t kind) { mervo::popExternalCorrelation(kind); },
        py::arg("kind"));
}

void defineScope(py::module_& m) {
    py::class_<PyScope> scope(m, "Scope");
    refuseOldPickleProtocols(scope);
    scope
        .def(py::init([](const std::string& name, const std::string& tag) {
                 return PyScope(checkedText(name, "name"), checkedText(tag, "tag"));
             }),
             py::arg("name"), py::arg("tag") = "")
        .def("__enter__",
             [](py::object self) {
                 BuiltScope(self, "__enter__").enter();
                 return self;
             })
        .def("__exit__", [](const py::object& self, const py::object&, const py::object&, const py::object&) {
            BuiltScope(self, "__exit__").exit();
        });
}

// The registration order is the module's attribute order; the enumerations come
// before init, whose defaults are their members.
void defineModule(py::module_& m) {
    m.doc() = "MERVO Internal C++ Binding";
    defineEnums(m);
    defineOptions(m);
    defineFunctions(m);
    defineScope(m);
}

}  // namespace

// The entry point is written out rather than taken from PYBIND11_MODULE so that the
// interpreter check is our own, testable function; the rest is pybind11's
// multi-phase set-up (per-interpreter module cache, no sub-interpreters, no GIL slot).
static int mervoModuleExec(PyObject* pm);

extern "C" PYBIND11_EXPORT PyObject* PyInit__mervo_client() {
    const std::string mismatch = mervo::python::pythonVersionMismatch(Py_GetVersion());
    if (!mismatch.empty()) {
        PyErr_SetString(PyExc_ImportError, mismatch.c_str());
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots =
            py::detail::init_slots(&mervoModuleExec, py::multiple_interpreters::not_supported());
        static PyModuleDef def{PyModuleDef_HEAD_INIT, "_mervo_client", nullptr, 0, nullptr,
                               slots.data(), nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&def);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

static int mervoModuleExec(PyObject* pm) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(pm);
        // A legacy sub-interpreter does not check the slot above; the session is
        // the process's, and one started here would end the main interpreter's.
        if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
            PyErr_SetString(PyExc_ImportError,
                            "_mervo_client cannot be loaded into a sub-interpreter: the monitoring session belongs "
                            "to the whole process; import it in the main interpreter");
            return -1;
        }
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            defineModule(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}
