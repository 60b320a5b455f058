// A program that loads many large modules at once, shaped like PyTorch's CUDA
// build with CUDA_MODULE_LOADING=EAGER (477 modules, 817 MB of cubins by
// default), under engine None beside the default engine (PcSampling) without
// a disassembler and with one, each in a process of its own, in one run:
// tests/simgpu/run-on-simgpu.sh <builddir> bench/cubins/cubin_load_bench [modules] [total_mb] [runs]
//
// Per run and session it reports the peak resident memory, how long the
// program's thread spent in cuModuleLoadData (where the client's callback
// runs) and how long shutdown took. The images
// stay alive, as a library's fat binaries do. The disassembler is a stand-in
// that reads its cubin and takes 20 ms (NVDISASM=<path> uses that tool instead).

#include <cuda.h>
#include <cuda_runtime_api.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "handlers/cubin_image.h"
#include "mervo/mervo.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Sizes spread from a fifth to twice the mean, their sum `total`.
std::vector<size_t> ModuleSizes(size_t modules, size_t total) {
    std::vector<size_t> sizes;
    const size_t mean = total / modules;
    size_t sum = 0;
    for (size_t i = 0; i < modules; ++i) {
        const size_t s = mean / 5 + (mean * 9 / 5) * ((i * 7919) % modules) / modules;
        sizes.push_back(s);
        sum += s;
    }
    sizes.back() += total > sum ? total - sum : 0;
    return sizes;
}

int Child(const std::string& engine, const std::string& dir, size_t modules, size_t total) {
    if (cudaFree(nullptr) != cudaSuccess) return 2;  // the program's context
    mervo::InitOptions o;
    o.app_name = "cubins";
    o.log_path = dir + "/run.log";
    o.backend = mervo::BackendKind::Auto;
    o.profiling_engine = engine == "none" ? mervo::ProfilingEngine::None : mervo::ProfilingEngine::PcSampling;
    if (!mervo::init(o)) return 3;
    std::vector<std::vector<char>> images;
    std::vector<CUmodule> loaded;
    char fill = 1;
    double loads = 0;  // in cuModuleLoadData only, where the client's callback runs
    for (size_t size : ModuleSizes(modules, total)) {
        images.push_back(mervo::testing_support::CubinImage(size, fill++, false));
        CUmodule m = nullptr;
        const auto before = Clock::now();
        if (cuModuleLoadData(&m, images.back().data()) != CUDA_SUCCESS) return 4;
        loads += Seconds(before, Clock::now());
        loaded.push_back(m);
    }
    const auto t1 = Clock::now();
    mervo::shutdown();
    const auto t2 = Clock::now();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%.1f %.3f %.3f\n", static_cast<double>(ru.ru_maxrss) / 1024.0, loads, Seconds(t1, t2));
    return 0;
}

struct Figures {
    double rssMb = 0, loadS = 0, shutdownS = 0;
    bool ok = false;
};

Figures RunChild(const char* self, const std::string& engine, const std::string& cudaPath, size_t modules,
                 size_t totalMb) {
    const fs::path dir = fs::temp_directory_path() / ("mervo_cubin_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    int out[2];
    Figures f;
    if (::pipe(out) != 0) return f;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("CUDA_MODULE_LOADING", "EAGER", 1);
        ::setenv("CUDA_PATH", cudaPath.c_str(), 1);
        const std::string m = std::to_string(modules), t = std::to_string(totalMb);
        ::execl(self, self, "child", engine.c_str(), dir.c_str(), m.c_str(), t.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           std::sscanf(text.c_str(), "%lf %lf %lf", &f.rssMb, &f.loadS, &f.shutdownS) == 3;
    fs::remove_all(dir);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "child") == 0)
        return Child(argv[2], argv[3], std::stoul(argv[4]), std::stoul(argv[5]) << 20);
    const size_t modules = argc > 1 ? std::stoul(argv[1]) : 477;
    const size_t totalMb = argc > 2 ? std::stoul(argv[2]) : 817;
    const int runs = argc > 3 ? std::stoi(argv[3]) : 2;

    const fs::path tools = fs::temp_directory_path() / ("mervo_cubin_tools_" + std::to_string(::getpid()));
    fs::create_directories(tools / "none");
    fs::create_directories(tools / "standin/bin");
    const char* real = std::getenv("NVDISASM");
    if (real != nullptr && *real != '\0') {
        fs::create_directories(tools / "real/bin");
        fs::create_symlink(real, tools / "real/bin/nvdisasm");
    }
    {
        std::ofstream(tools / "standin/bin/nvdisasm") << "#!/bin/sh\ncat \"$2\" > /dev/null\nsleep 0.02\n";
    }
    ::chmod((tools / "standin/bin/nvdisasm").c_str(), 0700);

    struct Config {
        const char* name;
        std::string engine, cudaPath;
    };
    std::vector<Config> configs = {{"engine None", "none", (tools / "none").string()},
                                   {"PcSampling, no disassembler", "pc", (tools / "none").string()},
                                   {"PcSampling, disassembler", "pc",
                                    (tools / (real != nullptr && *real != '\0' ? "real" : "standin")).string()}};
    std::printf("%zu modules, %zu MB of cubins, CUDA_MODULE_LOADING=EAGER, %d runs each (interleaved)\n", modules,
                totalMb, runs);
    std::map<std::string, std::vector<Figures>> all;
    for (int r = 0; r < runs; ++r)
        for (const Config& c : configs) all[c.name].push_back(RunChild(argv[0], c.engine, c.cudaPath, modules, totalMb));
    double baseline = 0;
    std::printf("%-30s %12s %8s %10s %12s\n", "session", "peak RSS MB", "x None", "in loads s", "shutdown s");
    for (const Config& c : configs) {
        for (const Figures& f : all[c.name]) {
            if (!f.ok) {
                std::printf("%-30s failed\n", c.name);
                continue;
            }
            if (c.engine == "none" && baseline == 0) baseline = f.rssMb;
            std::printf("%-30s %12.1f %8.2f %10.3f %12.3f\n", c.name, f.rssMb, baseline > 0 ? f.rssMb / baseline : 0.0,
                        f.loadS, f.shutdownS);
        }
    }
    fs::remove_all(tools);
    return 0;
}
