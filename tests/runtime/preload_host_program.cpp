// A program watched through a preloaded tool: it launches the simulator's
// nvcc-built sample kernels from their own library, then ends the session the
// tool started.

#include "mervo/mervo.h"
#include "sample_module.h"

int main() {
    const mervo::testing::SampleLaunchFn launch = mervo::testing::LoadSampleLaunch();
    if (launch == nullptr || launch(256) != 0) return 3;
    mervo::shutdown();
    return 0;
}
