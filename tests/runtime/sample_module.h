#pragma once
// The simulated GPU's sample kernels, for the test programs: the module named
// by SIMGPU_SAMPLE_SO, loaded at run time as a program's own CUDA code would be.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace mervo::testing {

// One round of the sample's copies and kernels over `n` elements; 0 when all of it succeeded.
using SampleLaunchFn = int (*)(int);

// The module's launch entry point, or nullptr (said on standard error).
inline SampleLaunchFn LoadSampleLaunch() {
    const char* module = std::getenv("SIMGPU_SAMPLE_SO");
    void* handle = module ? dlopen(module, RTLD_NOW) : nullptr;
    if (handle == nullptr) {
        std::fprintf(stderr, "no sample module: %s\n", module ? dlerror() : "SIMGPU_SAMPLE_SO unset");
        return nullptr;
    }
    return reinterpret_cast<SampleLaunchFn>(dlsym(handle, "simgpu_sample_launch"));
}

}  // namespace mervo::testing
