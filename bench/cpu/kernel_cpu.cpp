// One thread launches small kernels on the simulated GPU, so that callgrind can
// count what the client spends per kernel (kernel_cpu_cost.sh runs it twice, N
// and 2N kernels, and takes the difference so that start and stop cancel out).
//
//   kernel_cpu <kernels> plain|scopes|depth2|depth32|scope1|scope32|off [small|templated] [names]
//
// plain: a session without profiling engine, scopes or call stacks. scopes: the
// same with call stacks on and every launch inside a scope within an outer one.
// depth2, depth32: no call stacks, every launch inside the same path of 2 or
// 32 open scopes (opened once). scope1, scope32: no call stacks, every launch
// inside a scope of its own, opened and closed around it, at depth 1 or 32 (the
// other 31 opened once). off: the same launches without a session, the
// unmonitored cost.
// small (the default): a short kernel name, a one-dimensional launch;
// templated: a long templated name (demangled past the record's name field)
// and a three-dimensional grid and block.
// names: launch that many kernels of distinct names in turn, each a short
// name of one length ("_Z14adam_step_0042PfS_S_PKfffffi"); without it one
// kernel of the shape's own name.
// Every 1000 launches it waits until the records have reached the collector,
// so that no run loses one to a full ring (a loss is said on standard error).

#include <cuda_runtime_api.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/ring/ring_buffer.h"
#include "mervo/mervo.h"
#include "simgpu_control.h"

// Outside an anonymous namespace, so that the call stacks name them.
namespace kernel_cpu {

void Kernel() {}

dim3 g_grid(64), g_block(256);

// Host-side handles of the distinct kernels: their addresses are all the
// simulated runtime asks for.
constexpr long kMaxNames = 100000;
char g_kernels[kMaxNames];
long g_names = 0;  // 0: the one kernel of the shape's name
long g_next = 0;

__attribute__((noinline)) void Launch(void* arg) {
    void* args[] = {&arg};
    const void* fn = reinterpret_cast<const void*>(&Kernel);
    if (g_names > 0) {
        fn = &g_kernels[g_next];
        if (++g_next == g_names) g_next = 0;
    }
    (void)cudaLaunchKernel(fn, g_grid, g_block, args, 0, nullptr);
}

std::string NumberedName(long i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04ld", i % 10000);
    const long high = i / 10000;  // past 10,000 names one more letter tells them apart
    return std::string("_Z") + (high == 0 ? "14" : "15") + "adam_step_" + (high == 0 ? "" : std::string(1, char('a' + high))) +
           digits + "PfS_S_PKfffffi";
}

constexpr const char* kSmallName = "_Z10adam_stepPfS_S_PKfffffi";
// void cutlass::Kernel<cutlass::gemm::kernel::Gemm<...MmaPipelined<GemmShape<128, 128, 8>, ...> > >(...::Params)
constexpr const char* kTemplatedName =
    "_ZN7cutlass6KernelINS_4gemm6kernel4GemmINS1_11threadblock12MmaPipelinedINS1_9GemmShapeILi128ELi128ELi8EEEfNS1_"
    "6layout8RowMajorELi2EEENS_8epilogue17LinearCombinationIfLi4EfEELb0EEEEEvNT_6ParamsE";

// Records delivered and taken by the collector before the next chunk.
void Settle() {
    (void)cudaDeviceSynchronize();
    simgpu_deliver_now();
    for (int i = 0; i < 1000000 && mervo::g_monitorBuffer.pending() != 0; ++i) sched_yield();
}

__attribute__((noinline)) void LaunchInScope(void* arg) {
    mervo::ScopedMonitor step("step");
    Launch(arg);
}

}  // namespace kernel_cpu

using namespace kernel_cpu;

int main(int argc, char** argv) {
    const long kernels = argc >= 3 ? std::atol(argv[1]) : 0;
    const std::string mode = argc >= 3 ? argv[2] : "";
    const std::string shape = argc >= 4 ? argv[3] : "small";
    g_names = argc >= 5 ? std::atol(argv[4]) : 0;
    const int depth = mode == "depth2" ? 2 : mode == "depth32" ? 32 : mode == "scope32" ? 31 : 0;
    const bool perLaunch = mode == "scopes" || mode == "scope1" || mode == "scope32";
    if (argc < 3 || argc > 5 || kernels <= 0 ||
        (mode != "plain" && !perLaunch && mode != "off" && depth == 0) ||
        (shape != "small" && shape != "templated") || g_names < 0 || g_names > kMaxNames) {
        std::fprintf(stderr, "usage: %s <kernels> plain|scopes|depth2|depth32|scope1|scope32|off [small|templated] [names]\n",
                     argv[0]);
        return 2;
    }
    const bool templated = shape == "templated";
    if (templated) g_grid = dim3(32, 16, 4), g_block = dim3(8, 8, 4);
    simgpu_reset();
    simgpu_register_kernel(reinterpret_cast<const void*>(&Kernel), templated ? kTemplatedName : kSmallName);
    for (long i = 0; i < g_names; ++i) simgpu_register_kernel(&g_kernels[i], NumberedName(i).c_str());
    simgpu_set_kernel_duration(nullptr, 2000, 0);
    (void)cudaFree(nullptr);
    void* dev = nullptr;
    (void)cudaMalloc(&dev, 4096);

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("mervo_kernel_cpu_" + std::to_string(::getpid()));
    if (mode != "off") {
        mervo::InitOptions o;
        o.app_name = "kernel_cpu";
        o.log_path = (dir / "kernel_cpu.log").string();
        o.profiling_engine = mervo::ProfilingEngine::None;
        o.enable_stack_trace = mode == "scopes";
        if (!mervo::init(o)) {
            std::fprintf(stderr, "kernel_cpu: init failed\n");
            return 1;
        }
    }
    {
        const bool scoped = mode == "scopes";
        mervo::ScopedMonitor* outer = scoped ? new mervo::ScopedMonitor("train") : nullptr;
        // The fixed path: "train|epoch|s2|s3|...|" as deep as asked.
        std::vector<std::unique_ptr<mervo::ScopedMonitor>> path;
        for (int d = 0; d < depth; ++d)
            path.push_back(std::make_unique<mervo::ScopedMonitor>(d == 0 ? "train" : d == 1 ? "epoch" : "s" + std::to_string(d)));
        for (long i = 0; i < kernels; ++i) {
            if (perLaunch)
                LaunchInScope(dev);
            else
                Launch(dev);
            if ((i + 1) % 1000 == 0) Settle();
        }
        Settle();
        while (!path.empty()) path.pop_back();  // innermost first
        delete outer;
    }
    if (mode != "off") mervo::shutdown();  // a loss would be said here, on standard error
    (void)cudaFree(dev);
    // KERNEL_CPU_KEEP=1 keeps the session's files, to look at what was written.
    const char* keep = std::getenv("KERNEL_CPU_KEEP");
    if (keep != nullptr && std::strcmp(keep, "1") == 0)
        std::fprintf(stderr, "kernel_cpu: files kept in %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
    return 0;
}
