// A user's program on the installed native interface: one session around a few
// copies and a memset, then the offline report.
//   consumer <log_path> <report_path> [none]
// "none" runs the session with no GPU back end.
#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <mervo/mervo.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <log_path> <report_path> [none]\n", argv[0]);
        return 2;
    }
    const bool no_gpu = argc > 3 && std::strcmp(argv[3], "none") == 0;

    mervo::InitOptions options;
    options.app_name = "consumer";
    options.log_path = argv[1];
    options.backend = no_gpu ? mervo::BackendKind::None : mervo::BackendKind::Auto;
    options.profiling_engine = mervo::ProfilingEngine::None;
    if (!mervo::init(options)) {
        std::fprintf(stderr, "init failed\n");
        return 1;
    }
    {
        mervo::ScopedMonitor step("step");
        if (!no_gpu) {
            std::vector<float> host(1024, 1.0f);
            void* dev = nullptr;
            if (cudaMalloc(&dev, host.size() * sizeof(float)) != cudaSuccess) return 1;
            cudaMemcpy(dev, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice);
            cudaMemset(dev, 0, host.size() * sizeof(float));
            cudaMemcpy(host.data(), dev, host.size() * sizeof(float), cudaMemcpyDeviceToHost);
            cudaDeviceSynchronize();
            cudaFree(dev);
        }
    }
    mervo::shutdown();
    return mervo::generateReport(argv[2]) ? 0 : 1;
}
