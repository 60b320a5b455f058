// Cubin capture: which module callbacks copy a cubin, the dedupe by module and
// by CRC, and the worker finishing its queue on destruction.

#include <zlib.h>

#include <memory>
#include <vector>

#include "backends/nvidia/handlers/resource_handler.h"
#include "core/monitor_state.h"
#include "handlers/handler_fixture.h"

namespace mervo {
namespace {

using testing_support::HandlerTest;

class ResourceTest : public HandlerTest {
protected:
    void module(uint32_t cbid, const std::vector<char>& bytes, uint32_t moduleId = 1) {
        CUpti_ModuleResourceData mod{};
        mod.moduleId = moduleId;
        mod.pCubin = bytes.data();
        mod.cubinSize = bytes.size();
        CUpti_ResourceData rd{};
        rd.resourceDescriptor = &mod;
        handler->handle(CUPTI_CB_DOMAIN_RESOURCE, cbid, &rd);
    }
    // Destroying the handler waits for its worker to finish the queue.
    size_t storedAfterDrain() {
        handler.reset();
        std::lock_guard<std::mutex> lock(backend.cubinMutex_);
        return backend.cubinsByCrc_.size();
    }
    std::unique_ptr<ResourceHandler> handler = std::make_unique<ResourceHandler>(&backend);
    std::vector<char> a = std::vector<char>(4096, 'a');
    std::vector<char> b = std::vector<char>(4096, 'b');
};

TEST_F(ResourceTest, EnginesThatWantCubins) {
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
            ResourceHandler h(&local);
            CUpti_ModuleResourceData mod{};
            mod.pCubin = a.data();
            mod.cubinSize = a.size();
            CUpti_ResourceData rd{};
            rd.resourceDescriptor = &mod;
            h.handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, &rd);
        }
        EXPECT_EQ(local.cubinsByCrc_.size(), stored);
        EXPECT_EQ(local.queuedCubins_.size(), stored);
    }
}

TEST_F(ResourceTest, DedupeByModuleAndByCrc) {
    backend.options_.profiling_engine = ProfilingEngine::PcSampling;
    a.assign(5000, 'd');  // bytes no other test enqueued
    const size_t queuedBefore = g_dictionaryManager.pendingCubinCount();
    module(CUPTI_CBID_RESOURCE_MODULE_LOADED, a, 1);
    module(CUPTI_CBID_RESOURCE_MODULE_PROFILED, a, 1);  // same module: not copied again
    std::vector<char> sameBytes = a;                  // same bytes, another module: one entry
    module(CUPTI_CBID_RESOURCE_MODULE_LOADED, sameBytes, 2);
    module(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, b, 3);  // accepted, ignored
    EXPECT_TRUE(handler->shouldHandle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_CONTEXT_CREATED));
    EXPECT_FALSE(handler->shouldHandle(CUPTI_CB_DOMAIN_RUNTIME_API, 6));
    EXPECT_EQ(backend.queuedCubins_.size(), 2u);
    ASSERT_EQ(storedAfterDrain(), 1u);
    const CubinInfo& info = backend.cubinsByCrc_.begin()->second;
    EXPECT_EQ(info.crc, backend.cubinsByCrc_.begin()->first);
    EXPECT_EQ(info.crc, CubinCrc(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
    EXPECT_EQ(std::vector<char>(info.data.begin(), info.data.end()), a);
    EXPECT_EQ(g_dictionaryManager.pendingCubinCount(), queuedBefore + 1);
}

// Module data is valid only during the callback: the next module may sit at
// the same address, whether or not an unload callback came in between.
TEST_F(ResourceTest, NewCubinAtTheSameAddress) {
    for (bool unloadSeen : {true, false}) {
        SCOPED_TRACE(unloadSeen);
        handler = std::make_unique<ResourceHandler>(&backend);
        backend.cubinsByCrc_.clear();
        backend.queuedCubins_.clear();
        backend.options_.profiling_engine = ProfilingEngine::SassMetrics;
        std::vector<char> buffer = a;
        module(CUPTI_CBID_RESOURCE_MODULE_LOADED, buffer, 10);
        if (unloadSeen) module(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING, buffer, 10);
        std::copy(b.begin(), b.end(), buffer.begin());  // another module, same address
        module(CUPTI_CBID_RESOURCE_MODULE_LOADED, buffer, 11);
        EXPECT_EQ(backend.queuedCubins_.size(), unloadSeen ? 1u : 2u);
        EXPECT_EQ(storedAfterDrain(), 2u);
    }
}

TEST_F(ResourceTest, MissingModuleDataIgnored) {
    backend.options_.profiling_engine = ProfilingEngine::PcSampling;
    handler->handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, nullptr);
    CUpti_ResourceData noDescriptor{};
    handler->handle(CUPTI_CB_DOMAIN_RESOURCE, CUPTI_CBID_RESOURCE_MODULE_LOADED, &noDescriptor);
    module(CUPTI_CBID_RESOURCE_MODULE_LOADED, {});
    EXPECT_EQ(storedAfterDrain(), 0u);
}

TEST_F(ResourceTest, QueuedCopiesFinishBeforeDestruction) {
    backend.options_.profiling_engine = ProfilingEngine::PcSampling;
    std::vector<std::vector<char>> cubins;
    for (char c = 0; c < 20; ++c) cubins.emplace_back(100000, c);
    uint32_t id = 100;
    for (const auto& cubin : cubins) module(CUPTI_CBID_RESOURCE_MODULE_LOADED, cubin, id++);
    EXPECT_EQ(storedAfterDrain(), cubins.size());
}

TEST(Crc32Test, PiecesGiveTheWholeCrc) {
    std::vector<uint8_t> bytes(10000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    const uint32_t whole = static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    EXPECT_EQ(Crc32Of(bytes.data(), bytes.size()), whole);
    EXPECT_EQ(Crc32Of(bytes.data(), bytes.size(), 7), whole);
    EXPECT_EQ(Crc32Of(bytes.data(), 0), 0u);
}

}  // namespace
}  // namespace mervo
