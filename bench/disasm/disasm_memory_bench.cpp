// Peak memory of disassembling one large cubin: the tool's listing held whole
// and compressed afterwards (baseline), against the flush that compresses the
// output as it streams in. Each runs in a child process of its own; the figure
// is the child's peak resident size above what it had before the run.
//
//   disasm_memory_bench [instructions]   (default 2937500: a 47 MB cubin of 16-byte instructions)

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/disasm/cubin_disassembly.h"
#include "core/dictionary_manager.h"
#include "core/logger/logger.h"
#include "core/disasm/sass_compressor.h"

namespace {

long PeakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long CurrentKb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// No two neighbours share a shape, so nothing folds: the worst case for both.
void WriteListing(const std::string& path, size_t instructions) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const size_t per_function = 10000;
    for (size_t i = 0; i < instructions; ++i) {
        if (i % per_function == 0) std::fprintf(f, ".text._Z6kernel%zuPf:\n_Z6kernel%zuPf:\n", i, i);
        const unsigned pc = static_cast<unsigned>((i % per_function) * 16);
        if (i % 2 == 0)
            std::fprintf(f, "        /*%04x*/                   FFMA R%u, R4, R5, -0x%x ;\n", pc, static_cast<unsigned>(10 + i % 80), pc);
        else
            std::fprintf(f, "        /*%04x*/                   LDG.E.128 R%u, [R2.64+0x%x] ;\n", pc, static_cast<unsigned>(10 + i % 80), pc);
    }
    std::fclose(f);
}

// The earlier way: every instruction kept, then a copy per function compressed.
void HoldWhole(const std::string& tool, const std::string& cubin) {
    mervo::disasm::NvdisasmParser parser;
    (void)mervo::disasm::RunTool(tool, {"--print-code", cubin}, mervo::disasm::kMaxToolOutputBytes,
                                 [&](std::string_view piece) { parser.parseLine(piece); });
    size_t bytes = 0;
    std::vector<std::pair<uint32_t, std::string>> listing;
    for (const auto& [function, instructions] : parser.functions()) {
        listing.clear();
        for (const auto& ins : instructions) listing.emplace_back(ins.pc, ins.sass);
        bytes += mervo::disasm::BuildDisassemblyLine("s", 1, function, mervo::SassCompressor::compress(listing)).size();
    }
    std::printf("  lines: %zu bytes\n", bytes);
}

void Streaming() {
    auto logger = std::make_shared<mervo::Logger>();  // no sink: lines are built and dropped
    mervo::DictionaryManager dm;
    const std::vector<uint8_t> cubin = {1, 2, 3, 4};
    dm.enqueueDisassembly(1, cubin.data(), cubin.size());
    dm.flushDisassembly(*logger, "s");
    dm.finishDisassembly(*logger, "s", std::chrono::minutes(5));
}

template <typename F>
void Measure(const char* name, F&& f) {
    std::fflush(stdout);  // the child must not print the parent's buffer again
    const pid_t pid = fork();
    if (pid == 0) {
        const long before = CurrentKb();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-28s peak %8.1f MB above start (%.1f s)\n", name, (PeakKb() - before) / 1024.0, s);
        std::fflush(stdout);
        _exit(0);
    }
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t instructions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2937500;
    char dir_template[] = "/tmp/mervo_disasm_bench_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string listing = dir + "/listing.txt";
    WriteListing(listing, instructions);
    const std::string tool_dir = dir + "/cuda/bin";
    std::system(("mkdir -p '" + tool_dir + "'").c_str());
    const std::string tool = tool_dir + "/nvdisasm";
    std::ofstream(tool) << "#!/bin/sh\nexec cat '" << listing << "'\n";
    chmod(tool.c_str(), 0755);
    setenv("CUDA_PATH", (dir + "/cuda").c_str(), 1);
    struct stat st {};
    stat(listing.c_str(), &st);
    std::printf("%zu instructions (%.1f MB of cubin), tool output %.1f MB\n", instructions,
                instructions * 16 / 1e6, st.st_size / 1e6);
    Measure("listing held whole", [&] { HoldWhole(tool, listing); });
    Measure("streamed through the parser", [] { Streaming(); });
    std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
