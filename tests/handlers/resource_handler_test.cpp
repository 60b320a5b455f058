// Cubin capture: which module callbacks keep what of a cubin (the engine's
// copy of one with line information, the spill for a disassembler, nothing
// when neither can use it), the dedupe by module and by CRC, and the worker
// leaving its queue at destruction.

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backends/nvidia/handlers/resource_handler.h"
#include "core/monitor_state.h"
#include "handlers/cubin_image.h"
#include "handlers/handler_fixture.h"

namespace mervo {
namespace {

using testing_support::CubinImage;
using testing_support::HandlerTest;

// CUDA_PATH names a directory with a disassembler that runs, or without one.
class DisassemblerPlace {
public:
    // Saves any existing CUDA_PATH so the destructor can put it back. It then builds a directory
    // under the temp path named by process id and a running count. Each instance therefore gets
    // its own directory, even when the fixture's place and a test's local place are alive at the
    // same time.
    explicit DisassemblerPlace(bool present) {
        const char* old = std::getenv("CUDA_PATH");
        if (old != nullptr) saved_ = old, had_ = true;
        static int made = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("mervo_resource_" + std::to_string(::getpid()) + "_" + std::to_string(++made));
        std::filesystem::create_directories(dir_ / "bin");
        const auto tool = dir_ / "bin/nvdisasm";
        // Removing the tool first makes present == false mean the file is absent, whatever the
        // directory held before.
        std::filesystem::remove(tool);
        if (present) {
            // The tool is a shell script that only exits 0. The chmod below gives the owner
            // execute permission on it.
            std::ofstream(tool) << "#!/bin/sh\nexit 0\n";
            ::chmod(tool.c_str(), 0700);
        }
        ::setenv("CUDA_PATH", dir_.c_str(), 1);
    }
    // Restores CUDA_PATH to its value before construction, or unsets it if it had none, then
    // deletes the directory. Nested places in one scope are destroyed in reverse order, so the
    // outer place's path comes back.
    ~DisassemblerPlace() {
        if (had_) ::setenv("CUDA_PATH", saved_.c_str(), 1);
        else ::unsetenv("CUDA_PATH");
        std::filesystem::remove_all(dir_);
    }
    // Copying is forbidden because two copies would each restore CUDA_PATH and remove the same
    // directory.
    DisassemblerPlace(const DisassemblerPlace&) = delete;
    DisassemblerPlace& operator=(const DisassemblerPlace&) = delete;

private:
    std::filesystem::path dir_;
    std::string saved_;
    // Tells an unset CUDA_PATH from a set one, so the destructor can unset it instead of setting
    // it to an empty string.
    bool had_ = false;
};

// Members are built in declaration order, so CUDA_PATH already names a directory with a runnable
// tool when the fixture's handler is constructed on the shared HandlerTest backend.
class ResourceTest : public HandlerTest {
protected:
    // Wraps bytes as module resource data and passes them to the handler, as a resource callback
    // would. The pointer into bytes is valid only while the vector lives, which mirrors module
    // data being valid only during the callback.
    void module(uint32_t cbid, const std::vector<char>& bytes, uint32_t moduleId = 1) {
        CUpti_ModuleResourceData mod{};
        mod.moduleId = moduleId;
        mod.pCubin = bytes.data();
        mod.cubinSize = bytes.size();
        CUpti_ResourceData rd{};
        rd.resourceDescriptor = &mod;
        handler->handle(CUPTI_CB_DOMAIN_RESOURCE, cbid, &rd);
    }
    // What the worker stored once its queue is done.
    size_t storedAfterDrain() {
        // Waits up to a minute for queued work, then destroys the handler so its worker has left
        // before the backend's maps are read under cubinMutex_.
        handler->finishQueuedWork(std::chrono::seconds(60));
        handler.reset();
        std::lock_guard<std::mutex> lock(backend.cubinMutex_);
        return backend.cubinsByCrc_.size();
    }
    DisassemblerPlace tool{true};
    std::unique_ptr<ResourceHandler> handler = std::make_unique<ResourceHandler>(&backend);
    // Two 4096-byte images, each one repeated byte, so their CRCs differ. Tests may overwrite
    // them.
    std::vector<char> a = std::vector<char>(4096, 'a');
    std::vector<char> b = std::vector<char>(4096, 'b');
};

TEST_F(ResourceTest, EnginesThatWantCubins) {
    // Pairs each engine with the expected number of kept cubins. None and RangeProfiler keep 0,
    // and PcSampling, SassMetrics and PcSamplingWithSass keep 1.
    const std::pair<ProfilingEngine, size_t> cases[] = {
        {ProfilingEngine::None, 0},         {ProfilingEngine::PcSampling, 1},
        {ProfilingEngine::SassMetrics, 1},  {ProfilingEngine::RangeProfiler, 0},
        {ProfilingEngine::PcSamplingWithSass, 1},
    };
    for (const auto& [engine, stored] : cases) {
        SCOPED_TRACE(static_cast<int>(engine));
        CuptiBackend local;
        local.options_.profiling_engine = engine;
        {
            // The handler lives in an inner block, so it is destroyed and its worker is gone
            // before the counts below are read.
            ResourceHandler h(&local);
            CUpti_ModuleResourceData mod{};
            mod.pCubin = a.data();
            mod.cubinSize = a.size();
            CUpti_ResourceData rd{};
            rd.resourceDescriptor = &mod;
            h.handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, &rd);
            h.finishQueuedWork(std::chrono::seconds(60));
        }
        // The CRC map and the queued-cubin set agree: one entry for an engine that wants cubins,
        // none otherwise.
        EXPECT_EQ(local.cubinsByCrc_.size(), stored);
        EXPECT_EQ(local.queuedCubins_.size(), stored);
    }
}

TEST_F(ResourceTest, DedupeByModuleAndByCrc) {
    backend.options_.profiling_engine = ProfilingEngine::PcSampling;
    a.assign(5000, 'd');  // bytes no other test enqueued
    // The dictionary manager is global and shared by every test, so this test checks only the
    // change from this count.
    const size_t queuedBefore = g_dictionaryManager.pendingCubinCount();
    module(CUPTI_CBID_RESOURCE_MODULE_LOADED, a, 1);
    module(CUPTI_CBID_RESOURCE_MODULE_PROFILED, a, 1);  // same module: not copied again
    std::vector<char> sameBytes = a;                  // same bytes, another module: one entry
    module(CUPTI_CBID_RESOURCE_MODULE_LOADED, sameBytes, 2);
    // A context-created callback is accepted by shouldHandle below but stores nothing. Had it been
    // stored, the queued count would be 3, not 2.
    module(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, b, 3);  // accepted, ignored
    EXPECT_TRUE(handler->shouldHandle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_CONTEXT_CREATED));
    EXPECT_FALSE(handler->shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 6));
    // Two queued entries, one per module id (1 and 2), because the PROFILED callback for module 1
    // adds nothing. The CRC map later holds one entry because both modules carry identical bytes.
    EXPECT_EQ(backend.queuedCubins_.size(), 2u);
    ASSERT_EQ(storedAfterDrain(), 1u);
    const CubinInfo& info = backend.cubinsByCrc_.begin()->second;
    EXPECT_EQ(info.crc, backend.cubinsByCrc_.begin()->first);
    EXPECT_EQ(info.crc, CubinCrc(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
    EXPECT_TRUE(info.data.empty()) << "no line information: no copy for the engine";
    // One pending cubin for the dictionary manager, even though three module callbacks carried
    // these bytes.
    EXPECT_EQ(g_dictionaryManager.pendingCubinCount(), queuedBefore + 1);
}

// What is kept of a cubin follows who can use it: the engine's source lines
// need a line table (a copy in memory), the disassembler needs the bytes (in
// the spill file, read back when its turn comes), and with neither nothing is
// kept, not even the module's id.
TEST_F(ResourceTest, WhatIsKeptOfACubin) {
    // lineInfo and disassembler choose the image and the tool. stored is the expected size of both
    // maps, engineCopy says whether info.data should hold the bytes, and queued says whether the
    // dictionary manager gets one more pending cubin.
    struct Case {
        bool lineInfo, disassembler;
        size_t stored;
        bool engineCopy, queued;
    };
    const Case cases[] = {
        {false, false, 0, false, false},
        {false, true, 1, false, true},
        {true, false, 1, true, false},
        {true, true, 1, true, true},
    };
    // Incremented before each case ('l', 'm', 'n', 'o'), so no two cases build the same image or
    // CRC.
    char fill = 'k';
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lineInfo ? "line info" : "no line info") +
                     (c.disassembler ? ", a disassembler" : ", no disassembler"));
        // Drops the fixture's handler, so only this case's handler and backend take part.
        handler.reset();
        // Overrides CUDA_PATH for this iteration only. The destructor restores the fixture's path
        // at the end of the loop body.
        DisassemblerPlace place(c.disassembler);
        CuptiBackend local;
        local.options_.profiling_engine = ProfilingEngine::PcSampling;
        ResourceHandler h(&local);
        const std::vector<char> image = CubinImage(1 << 20, ++fill, c.lineInfo);
        // Checks that the built image has line information exactly when the case asks for it, so
        // both branches of the handler are really exercised.
        EXPECT_EQ(CubinHasLineInfo(reinterpret_cast<const uint8_t*>(image.data()), image.size()), c.lineInfo);
        const size_t queuedBefore = g_dictionaryManager.pendingCubinCount();
        CUpti_ModuleResourceData mod{};
        mod.moduleId = 7;
        mod.pCubin = image.data();
        mod.cubinSize = image.size();
        CUpti_ResourceData rd{};
        rd.resourceDescriptor = &mod;
        h.handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, &rd);
        h.finishQueuedWork(std::chrono::seconds(60));
        // The whole image is spilled when a disassembler exists (1 << 20 = 1048576 bytes) and
        // nothing otherwise.
        EXPECT_EQ(h.spilledBytes(), c.disassembler ? image.size() : 0u);
        // A 1 MiB image stays within the engine-copy bound in every case.
        EXPECT_EQ(h.cubinsNotKept(), 0u);
        std::lock_guard<std::mutex> lock(local.cubinMutex_);
        EXPECT_EQ(local.queuedCubins_.size(), c.stored);
        ASSERT_EQ(local.cubinsByCrc_.size(), c.stored);
        if (c.stored != 0) {
            const CubinInfo& info = local.cubinsByCrc_.begin()->second;
            EXPECT_EQ(info.crc, CubinCrc(reinterpret_cast<const uint8_t*>(image.data()), image.size()));
            // info.data holds the full image only when it has line information, and is empty
            // otherwise.
            EXPECT_EQ(std::vector<char>(info.data.begin(), info.data.end()),
                      c.engineCopy ? image : std::vector<char>{});
        }
        EXPECT_EQ(g_dictionaryManager.pendingCubinCount(), queuedBefore + (c.queued ? 1 : 0));
    }
}

// Past the bound of engine copies a cubin with line information is not
// copied: counted, and said at the end of its session's work.
TEST_F(ResourceTest, EngineCopiesHaveABound) {
    handler.reset();
    DisassemblerPlace place(false);
    CuptiBackend local;
    local.options_.profiling_engine = ProfilingEngine::SassMetrics;
    ResourceHandler h(&local);
    // Each image is 9 MiB (9437184 bytes). fit divides kEngineBytes by that size plus 4096, and
    // fit + 2 images are sent, so exactly the last two exceed the bound.
    const size_t each = 9 << 20;
    const size_t fit = ResourceHandler::kEngineBytes / (each + 4096);
    std::vector<std::vector<char>> images;
    // Starting at 'A', each fill byte differs, so every image has its own CRC and none is deduped.
    for (size_t i = 0; i < fit + 2; ++i) images.push_back(CubinImage(each, static_cast<char>('A' + i), true));
    uint32_t id = 50;
    for (const auto& image : images) {
        CUpti_ModuleResourceData mod{};
        mod.moduleId = id++;
        mod.pCubin = image.data();
        mod.cubinSize = image.size();
        CUpti_ResourceData rd{};
        rd.resourceDescriptor = &mod;
        h.handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, &rd);
    }
    // The two refusals are already counted while handle runs, before the queue is finished.
    EXPECT_EQ(h.cubinsNotKept(), 2u);
    ::testing::internal::CaptureStderr();
    h.finishQueuedWork(std::chrono::seconds(60));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The count of refused cubins is reported on stderr when the queued work finishes.
    EXPECT_NE(err.find("[MERVO] 2 cubins were not kept"), std::string::npos) << err;
    std::lock_guard<std::mutex> lock(local.cubinMutex_);
    EXPECT_EQ(local.cubinsByCrc_.size(), fit);
}

// Module data is valid only during the callback: the next module may sit at
// the same address, whether or not an unload callback came in between.
TEST_F(ResourceTest, NewCubinAtTheSameAddress) {
    for (bool unloadSeen : {true, false}) {
        SCOPED_TRACE(unloadSeen);
        // A fresh handler and cleared backend maps make each iteration start from nothing.
        handler = std::make_unique<ResourceHandler>(&backend);
        backend.cubinsByCrc_.clear();
        backend.queuedCubins_.clear();
        backend.options_.profiling_engine = ProfilingEngine::SassMetrics;
        std::vector<char> buffer = a;
        module(CUPTI_CBID_RESOURCE_MODULE_LOADED, buffer, 10);
        if (unloadSeen) module(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING, buffer, 10);
        // Overwrites the same buffer, so the second module has the same address and size but
        // different bytes.
        std::copy(b.begin(), b.end(), buffer.begin());  // another module, same address
        module(CUPTI_CBID_RESOURCE_MODULE_LOADED, buffer, 11);
        // One queued entry after an unload callback and two without one. Either way both contents
        // are stored, so the second load was read from the buffer during its own callback and not
        // matched by address.
        EXPECT_EQ(backend.queuedCubins_.size(), unloadSeen ? 1u : 2u);
        EXPECT_EQ(storedAfterDrain(), 2u);
    }
}

// Three kinds of missing input must store nothing: null callback data, data with no descriptor,
// and a cubin of size 0.
TEST_F(ResourceTest, MissingModuleDataIgnored) {
    backend.options_.profiling_engine = ProfilingEngine::PcSampling;
    handler->handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, nullptr);
    CUpti_ResourceData noDescriptor{};
    handler->handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, &noDescriptor);
    module(CUPTI_CBID_RESOURCE_MODULE_LOADED, {});
    EXPECT_EQ(storedAfterDrain(), 0u);
}

TEST_F(ResourceTest, QueuedCubinsFinishBeforeTheFinalFlush) {
    backend.options_.profiling_engine = ProfilingEngine::PcSampling;
    std::vector<std::vector<char>> cubins;
    // Twenty 100000-byte cubins with fills 0 to 19, so all CRCs differ and all twenty must be
    // stored.
    for (char c = 0; c < 20; ++c) cubins.emplace_back(100000, c);
    uint32_t id = 100;
    for (const auto& cubin : cubins) module(CUPTI_CBID_RESOURCE_MODULE_LOADED, cubin, id++);
    // All twenty are in the map only if the queue was finished before the handler's destruction
    // ended.
    EXPECT_EQ(storedAfterDrain(), cubins.size());
}

// Crc32Of must equal zlib's one-shot crc32 over the same 10000 bytes, both with its default form
// and with 7 as the third argument. An empty range gives 0.
TEST(Crc32Test, PiecesGiveTheWholeCrc) {
    std::vector<uint8_t> bytes(10000);
    // i * 31 + 7 truncated to 8 bits makes consecutive bytes differ.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    const uint32_t whole = static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    EXPECT_EQ(Crc32Of(bytes.data(), bytes.size()), whole);
    EXPECT_EQ(Crc32Of(bytes.data(), bytes.size(), 7), whole);
    EXPECT_EQ(Crc32Of(bytes.data(), 0), 0u);
}

}  // namespace
}  // namespace mervo
