// SASS compression and nvdisasm output parsing, each beside a baseline that only
// copies (compression) or only splits lines (parsing), over the same listing.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/disasm/cubin_disassembly.h"
#include "core/disasm/sass_compressor.h"

namespace {

using mervo::SassCompressor;

// An unrolled-loop-like function: runs of same-shape instructions broken by others.
std::vector<std::pair<uint32_t, std::string>> makeListing(size_t n) {
    // Each format takes two unsigned values: a register number, then a hex offset that becomes the
    // immediate, address offset or constant-bank offset.
    static const char* const kShapes[] = {
        "LDG.E.128 R%u, [R2.64+0x%x]", "FFMA R%u, R4, R5, -0x%x", "IMAD.WIDE R2, R%u, R5, c[0x0][0x%x]",
        "ISETP.GE.AND P0, PT, R%u, 0x%x, PT", "STS.128 [R%u+0x%x], R8"};
    std::vector<std::pair<uint32_t, std::string>> out;
    out.reserve(n);
    char buf[96];
    for (size_t i = 0; i < n; ++i) {
        // For example, i = 0..7 use shape 0 and i = 8..15 use shape 1; at i = 40 the cycle returns
        // to shape 0.
        const size_t shape = (i / 8) % 5;  // runs of eight
        // The register is 10 + i % 80, so 10..89, and the hex value is i * 16; for i = 9 this
        // gives "FFMA R19, R4, R5, -0x90".
        std::snprintf(buf, sizeof buf, kShapes[shape], static_cast<unsigned>(10 + i % 80),
                      static_cast<unsigned>(i * 16));
        // The pc steps by 16 per instruction, so it always equals the hex value written into the
        // text.
        out.emplace_back(static_cast<uint32_t>(i * 16), buf);
    }
    return out;
}

std::string makeNvdisasmText(const std::vector<std::pair<uint32_t, std::string>>& listing) {
    // Header lines come before the instructions: a target directive, a section banner and the
    // function's labels, so the parser sees a function start before the first instruction line.
    std::string text = "\t.target\tsm_80\n//----- .text._Z4funcPf -----\n_Z4funcPf:\n.text._Z4funcPf:\n";
    char buf[32];
    for (const auto& [pc, sass] : listing) {
        // The pc is written zero-padded to at least four hex digits; a 32-bit value needs at most
        // eight, so the 32-byte buffer is large enough.
        std::snprintf(buf, sizeof buf, "        /*%04x*/", pc);
        text += buf;
        text += "                   ";
        text += sass;
        text += " ;\n";
    }
    return text;
}

// One entry per instruction with the third field set to 1, built with the same reservation and
// copies that compression needs at minimum.
void BM_CompressCopyBaseline(benchmark::State& state) {
    const auto listing = makeListing(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<SassCompressor::CompressedEntry> entries;
        entries.reserve(listing.size());
        for (const auto& [pc, sass] : listing) entries.push_back({pc, sass, 1});
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Compress(benchmark::State& state) {
    const auto listing = makeListing(static_cast<size_t>(state.range(0)));
    size_t entries = 0;
    for (auto _ : state) {
        auto out = SassCompressor::compress(listing);
        // Only the last iteration's size is kept; set beside the input count, it shows how far the
        // listing folded.
        entries = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["entries"] = static_cast<double>(entries);
}

// The same newline scan as BM_NvdisasmParse, but each line only goes to DoNotOptimize, so the gap
// between the two is the parser's own cost.
void BM_SplitLinesBaseline(benchmark::State& state) {
    const std::string text = makeNvdisasmText(makeListing(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        size_t lines = 0, start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            std::string_view line(text.data() + start, nl - start);
            benchmark::DoNotOptimize(line);
            ++lines;
            start = nl + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_NvdisasmParse(benchmark::State& state) {
    const std::string text = makeNvdisasmText(makeListing(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        // A new parser each iteration, so functions() holds only this pass's output and does not
        // grow across iterations.
        mervo::disasm::NvdisasmParser parser;
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            parser.parseLine(std::string_view(text.data() + start, nl - start));
            start = nl + 1;
        }
        benchmark::DoNotOptimize(parser.functions().size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// 1 << 14 is 16384 instructions, so the last pc is 0x3fff0.
BENCHMARK(BM_CompressCopyBaseline)->Arg(1 << 14);
BENCHMARK(BM_Compress)->Arg(1 << 14);
BENCHMARK(BM_SplitLinesBaseline)->Arg(1 << 14);
BENCHMARK(BM_NvdisasmParse)->Arg(1 << 14);

}  // namespace

BENCHMARK_MAIN();
