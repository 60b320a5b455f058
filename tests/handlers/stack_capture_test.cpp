// Call stacks walked with the kept per-address rules give what backtrace()
// gives: the same return addresses, so the same texts and ids, at depths below
// and past the 64-frame limit, on the main thread and on others, and through
// a kernel launch on the simulated GPU.

#include <cuda_runtime_api.h>
#include <cupti.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cxxabi.h>
#include <pthread.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/nvidia/cupti_backend.h"
#include "backends/nvidia/handlers/launch_meta.h"
#include "core/stacks/stack_registry.h"
#include "core/stacks/call_stack.h"
#include "core/stacks/unwind.h"
#include "handlers/handler_fixture.h"
#include "simgpu_control.h"

// Exported (the test links with ENABLE_EXPORTS), out of line and never a tail
// call, so each level is a named frame of its own.
namespace mervo::stacktest {

void Descend(int depth, const std::function<void()>& at);

// A frame of a size known only at run time: its base is the frame pointer,
// which the frames between saved and the walk has to restore.
__attribute__((noinline)) void DescendFramed(int depth, const std::function<void()>& at) {
    volatile char* pad = static_cast<char*>(__builtin_alloca(16 + static_cast<size_t>(depth % 3) * 16));
    pad[0] = 0;
    Descend(depth, at);
    asm volatile("" ::: "memory");
}

// A frame that realigns the stack for an over-aligned local: its base is a
// word kept in the frame, found through the frame pointer.
__attribute__((noinline)) void DescendRealigned(int depth, const std::function<void()>& at) {
    alignas(64) volatile char block[64];
    block[0] = 0;
    volatile char* pad = static_cast<char*>(__builtin_alloca(16 + static_cast<size_t>(depth % 3) * 16));
    pad[0] = 0;
    asm volatile("" ::"r"(block), "r"(pad) : "memory");
    Descend(depth, at);
    asm volatile("" ::: "memory");
}

// The levels take turns: a frame-pointer frame, a realigned one, a plain one.
__attribute__((noinline)) void Descend(int depth, const std::function<void()>& at) {
    if (depth <= 0)
        at();
    else if (depth % 3 == 0)
        DescendFramed(depth - 1, at);
    else if (depth % 3 == 1)
        DescendRealigned(depth - 1, at);
    else
        Descend(depth - 1, at);
    asm volatile("" ::: "memory");
}

// A caller without unwind information: both walks end at its frame.
extern "C" void mervoCallWithoutUnwindInfo(void (*fn)());
asm(".text\n"
    ".globl mervoCallWithoutUnwindInfo\n"
    ".type mervoCallWithoutUnwindInfo, @function\n"
    "mervoCallWithoutUnwindInfo:\n"
    "  sub $8, %rsp\n"
    "  call *%rdi\n"
    "  add $8, %rsp\n"
    "  ret\n"
    ".size mervoCallWithoutUnwindInfo, .-mervoCallWithoutUnwindInfo\n");

struct Walks {
    std::vector<void*> fast;  // from CaptureReturnAddresses, [0] in CompareWalks
    std::vector<void*> slow;  // from backtrace(), from CompareWalks's frame on
};

// backtrace() one frame past the limit, so a sanitizer's interceptor frame
// (innermost, when there is one) leaves the same window of this frame's callers.
__attribute__((noinline)) Walks CompareWalks() {
    void* fast[64];
    void* slow[65];
    const int nf = core::CaptureReturnAddresses(fast, 64);
    const int ns = ::backtrace(slow, 65);
    Walks w;
    if (nf > 0) w.fast.assign(fast, fast + nf);
    Dl_info here{};
    if (nf > 0 && dladdr(fast[0], &here) != 0) {
        for (int i = 0; i < ns && i < 4; ++i) {
            Dl_info info{};
            if (dladdr(slow[i], &info) != 0 && info.dli_saddr == here.dli_saddr) {
                w.slow.assign(slow + i, slow + std::min(ns, i + 64));
                break;
            }
        }
    }
    asm volatile("" ::: "memory");
    return w;
}

// A stack named the way CaptureStackId names it, from backtrace()'s return
// addresses: 64 frames from this one's place (a sibling of CaptureStackId's),
// this one left out.
__attribute__((noinline)) std::string BacktraceText() {
    void* raw[65];
    int n = ::backtrace(raw, 65);
    char** lines = ::backtrace_symbols(raw, n);
    if (lines == nullptr) return "no symbols";
    int self = 0;
    for (int i = 0; i < n && i < 4; ++i)
        if (std::strstr(lines[i], "BacktraceText") != nullptr) self = i;
    n = std::min(n, self + 64);
    const int cut = OutermostCudaLibraryFrame(raw, n);
    std::string text = FilterCallStack(core::FormatCallStack(raw, n, std::max(self, cut) + 1,
                                                             core::LoadedObjectsGeneration()));
    std::free(lines);
    asm volatile("" ::: "memory");
    return text;
}

struct Capture {
    uint64_t id = 0;
    std::string reference;
};

__attribute__((noinline)) Capture CaptureBoth() {
    Capture c;
    c.id = CaptureStackId();
    c.reference = BacktraceText();
    asm volatile("" ::: "memory");
    return c;
}

void SimKernel() {}

// Launches from here; the reference is this frame's stack named the old way.
__attribute__((noinline)) std::string LaunchHere() {
    std::string reference = BacktraceText();
    if (cudaLaunchKernel(reinterpret_cast<const void*>(&SimKernel), dim3(1), dim3(32), nullptr, 0, nullptr) !=
        cudaSuccess)
        return "launch failed";
    asm volatile("" ::: "memory");
    return reference;
}

// What a plugin calls back.
__attribute__((noinline)) void PluginLaunch() {
    (void)cudaLaunchKernel(reinterpret_cast<const void*>(&SimKernel), dim3(1), dim3(32), nullptr, 0, nullptr);
    asm volatile("" ::: "memory");
}

// Frames with long names: LaunchThrough<Wrap<Wrap<...>>>(Wrap<Wrap<...>>*),
// the type nested `depth` times. The demangler's stack grows with the nesting.
template <class T>
struct Wrap {};
template <class T>
struct DepthOf {
    static constexpr int value = 0;
};
template <class T>
struct DepthOf<Wrap<T>> {
    static constexpr int value = DepthOf<T>::value + 1;
};
template <int D>
struct Nest {
    using type = Wrap<typename Nest<D - 1>::type>;
};
template <>
struct Nest<0> {
    using type = int;
};

template <class T>
__attribute__((noinline)) void LaunchThrough(T*) {
    (void)cudaLaunchKernel(reinterpret_cast<const void*>(&SimKernel), dim3(1), dim3(32), nullptr, 0, nullptr);
    // Code of its own per type, so no two are folded into one function.
    asm volatile("" ::"r"(DepthOf<T>::value) : "memory");
}

Walks g_pluginWalks;
__attribute__((noinline)) void PluginCompareWalks() {
    g_pluginWalks = CompareWalks();
    asm volatile("" ::: "memory");
}

}  // namespace mervo::stacktest

namespace mervo {
namespace {

using stacktest::Descend;
using testing_support::DrainRing;

const int kDepths[] = {0, 10, 30, 70, 200};  // 70 and 200 lie past the 64-frame window

void ExpectSameWalks(int depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    stacktest::Walks w;
    Descend(depth, [&] { w = stacktest::CompareWalks(); });
    ASSERT_FALSE(w.fast.empty()) << "the walk gave up";
    ASSERT_EQ(w.fast.size(), w.slow.size());
    if (depth >= 64) {
        EXPECT_EQ(w.fast.size(), 64u);
    }
    // [0] is each one's own call inside CompareWalks.
    for (size_t i = 1; i < w.fast.size(); ++i) EXPECT_EQ(w.fast[i], w.slow[i]) << "frame " << i;
}

TEST(StackCaptureTest, ReturnAddressesAreBacktracesOnEveryThread) {
    for (int depth : kDepths) ExpectSameWalks(depth);
    std::thread([] {
        for (int depth : kDepths) ExpectSameWalks(depth);
    }).join();
}

// From inside a launch: through the simulated runtime's and CUPTI's frames.
TEST(StackCaptureTest, ReturnAddressesInsideALaunchAreBacktraces) {
    simgpu_reset();
    simgpu_register_kernel(reinterpret_cast<const void*>(&stacktest::SimKernel), "_Z9simKernelv");
    ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
    struct Seen {
        std::mutex mutex;
        std::vector<stacktest::Walks> walks;
    } seen;
    CUpti_SubscriberHandle sub = nullptr;
    ASSERT_EQ(cuptiSubscribe(
                  &sub,
                  [](void* user, CUpti_CallbackDomain, CUpti_CallbackId, const void* data) {
                      if (static_cast<const CUpti_CallbackData*>(data)->callbackSite != CUPTI_API_ENTER) return;
                      auto* s = static_cast<Seen*>(user);
                      stacktest::Walks w = stacktest::CompareWalks();
                      std::lock_guard<std::mutex> lock(s->mutex);
                      s->walks.push_back(std::move(w));
                  },
                  &seen),
              CUPTI_SUCCESS);
    ASSERT_EQ(cuptiEnableCallback(1, sub, CUPTI_CB_DOMAIN_RUNTIME_API, CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000),
              CUPTI_SUCCESS);
    const auto launches = [] {
        for (int depth : kDepths) Descend(depth, [] { (void)stacktest::LaunchHere(); });
    };
    launches();
    std::thread(launches).join();
    ASSERT_EQ(cuptiUnsubscribe(sub), CUPTI_SUCCESS);
    ASSERT_EQ(seen.walks.size(), 2 * std::size(kDepths));
    for (size_t k = 0; k < seen.walks.size(); ++k) {
        SCOPED_TRACE("launch " + std::to_string(k));
        const stacktest::Walks& w = seen.walks[k];
        ASSERT_FALSE(w.fast.empty()) << "the walk gave up";
        ASSERT_EQ(w.fast.size(), w.slow.size());
        for (size_t i = 1; i < w.fast.size(); ++i) EXPECT_EQ(w.fast[i], w.slow[i]) << "frame " << i;
    }
}

// More stacks in turn than a thread keeps for itself, so its own entries are
// replaced and found again in the shared cache.
TEST(StackCaptureTest, WalksEndAtAFrameWithoutUnwindInformation) {
    static stacktest::Walks w;
    stacktest::mervoCallWithoutUnwindInfo([] { w = stacktest::CompareWalks(); });
    ASSERT_FALSE(w.fast.empty()) << "the walk gave up";
    ASSERT_EQ(w.fast.size(), w.slow.size());
    EXPECT_LE(w.fast.size(), 4u);  // the lambda (and its invoker) and the caller, nothing outward
    for (size_t i = 1; i < w.fast.size(); ++i) EXPECT_EQ(w.fast[i], w.slow[i]) << "frame " << i;
    Dl_info info{};
    ASSERT_NE(dladdr(w.fast.back(), &info), 0);
    EXPECT_STREQ(info.dli_sname, "mervoCallWithoutUnwindInfo");
}

TEST(StackCaptureTest, IdsNameTheBacktraceTexts) {
    std::vector<int> depths(kDepths, kDepths + std::size(kDepths));
    for (int d = 1; d < 12; ++d) depths.push_back(d);
    for (int round = 0; round < 3; ++round) {  // worked out, then from the kept rules and ids
        for (int depth : depths) {
            SCOPED_TRACE("round " + std::to_string(round) + ", depth " + std::to_string(depth));
            stacktest::Capture c;
            Descend(depth, [&] { c = stacktest::CaptureBoth(); });
            EXPECT_EQ(StackRegistry::instance().lookup(c.id), c.reference);
            EXPECT_TRUE(c.reference.ends_with("mervo::stacktest::CaptureBoth()")) << c.reference;
            // Past the window the outermost frame left is one of the levels.
            EXPECT_EQ(c.reference.starts_with("mervo::stacktest::Descend"), depth >= 64) << c.reference;
        }
    }
}

class LaunchStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        simgpu_reset();
        simgpu_register_kernel(reinterpret_cast<const void*>(&stacktest::SimKernel), "_Z9simKernelv");
        ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
        DrainRing();
        MonitorOptions options;
        options.enable_stack_trace = true;
        backend.initialize(options);
        ASSERT_TRUE(backend.initialized_);
        backend.start();
    }
    void TearDown() override {
        backend.shutdown();
        DrainRing();
    }
    std::vector<std::string> kernelStacks() {
        backend.stop();
        std::vector<std::string> out;
        for (const ActivityRecord& r : DrainRing())
            if (r.type == static_cast<uint8_t>(TraceType::Kernel))
                out.push_back(StackRegistry::instance().textFor(r.stack_id));
        return out;
    }
    CuptiBackend backend;
};

// Through the simulated runtime and CUPTI: the frames inward of the launch are
// theirs and ours, cut at the runtime's library, and what is left is the text
// backtrace() names from the launching frame.
TEST_F(LaunchStackTest, LaunchStacksAreTheBacktraceTexts) {
    std::vector<std::string> references;
    for (int depth : {0, 10, 20}) {
        for (int round = 0; round < 2; ++round) Descend(depth, [&] { references.push_back(stacktest::LaunchHere()); });
    }
    std::thread([&] { Descend(5, [&] { references.push_back(stacktest::LaunchHere()); }); }).join();
    std::vector<std::string> stacks = kernelStacks();
    // Each thread's records come in buffers of its own: no order across threads.
    std::sort(stacks.begin(), stacks.end());
    std::sort(references.begin(), references.end());
    ASSERT_EQ(stacks.size(), references.size());
    for (size_t i = 0; i < stacks.size(); ++i) {
        EXPECT_EQ(stacks[i], references[i]) << i;
        EXPECT_TRUE(stacks[i].ends_with("mervo::stacktest::LaunchHere()")) << stacks[i];
    }
}

// Past the window only the innermost of the program's frames remain.
TEST_F(LaunchStackTest, DeepLaunchKeepsTheInnermostFrames) {
    // One callable for both: its own frames (named, where not inlined) are the same.
    const std::function<void()> launch = [] { (void)stacktest::LaunchHere(); };
    Descend(200, launch);
    Descend(300, launch);
    const std::vector<std::string> stacks = kernelStacks();
    ASSERT_EQ(stacks.size(), 2u);
    EXPECT_EQ(stacks[0], stacks[1]);
    EXPECT_TRUE(stacks[0].ends_with("|mervo::stacktest::LaunchHere()")) << stacks[0];
    int levels = 0;
    for (size_t at = 0; (at = stacks[0].find("mervo::stacktest::Descend", at)) != std::string::npos; ++at) ++levels;
    EXPECT_GT(levels, 20) << stacks[0];
    EXPECT_TRUE(stacks[0].starts_with("mervo::stacktest::Descend")) << stacks[0];
}

// A plugin unloaded and replaced by another library at the same address: the
// launches through the second are named after its own frames, and its frames
// are walked by its own unwind tables, not by rules kept for the first one's.
TEST_F(LaunchStackTest, ALibraryLoadedWhereAnUnloadedOneWasIsWalkedAndNamedAnew) {
    using Run = void (*)(void (*)());
    struct Plugin {
        void* handle = nullptr;
        Run run = nullptr;
        void* base = nullptr;
    };
    const auto open = [](const char* path) {
        Plugin p;
        p.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (p.handle == nullptr) return p;
        p.run = reinterpret_cast<Run>(dlsym(p.handle, "plugin_run"));
        Dl_info info{};
        if (p.run != nullptr && dladdr(reinterpret_cast<void*>(p.run), &info) != 0) p.base = info.dli_fbase;
        return p;
    };
    const auto expectSameWalks = [](const Plugin& p) {
        p.run(&stacktest::PluginCompareWalks);
        const stacktest::Walks& w = stacktest::g_pluginWalks;
        ASSERT_FALSE(w.fast.empty()) << "the walk gave up";
        ASSERT_EQ(w.fast.size(), w.slow.size());
        for (size_t i = 1; i < w.fast.size(); ++i) EXPECT_EQ(w.fast[i], w.slow[i]) << "frame " << i;
    };
    constexpr int kLaunches = 5;

    // One loop, so the launches through either copy come from the same
    // return addresses all the way out.
    const char* const paths[] = {STACK_PLUGIN_ALPHA, STACK_PLUGIN_BRAVO};
    void* firstBase = nullptr;
    for (const char* path : paths) {
        const Plugin plugin = open(path);
        ASSERT_NE(plugin.run, nullptr) << dlerror();
        if (firstBase == nullptr) firstBase = plugin.base;
        if (plugin.base != firstBase) {
            dlclose(plugin.handle);
            GTEST_SKIP() << "the loader put the second plugin elsewhere";
        }
        expectSameWalks(plugin);
        for (int i = 0; i < kLaunches; ++i) plugin.run(&stacktest::PluginLaunch);
        ASSERT_EQ(dlclose(plugin.handle), 0);
        if (dlopen(path, RTLD_NOW | RTLD_NOLOAD) != nullptr) GTEST_SKIP() << "the loader kept the plugin";
    }

    const std::vector<std::string> stacks = kernelStacks();
    ASSERT_EQ(stacks.size(), 2u * kLaunches);
    for (size_t i = 0; i < stacks.size(); ++i) {
        const bool second = i >= kLaunches;
        SCOPED_TRACE(stacks[i]);
        EXPECT_TRUE(stacks[i].ends_with(second ? "plugin_bravo_inner|mervo::stacktest::PluginLaunch()"
                                               : "plugin_alpha_inner|mervo::stacktest::PluginLaunch()"));
        EXPECT_EQ(stacks[i].find(second ? "alpha" : "bravo"), std::string::npos);
    }
}

// A launching function of each name length, its mangled and demangled name.
struct LongFrame {
    void (*launch)() = nullptr;
    size_t mangledLength = 0;
    std::string name;  // as a stack shows it
};

template <int D>
LongFrame LongFrameOf() {
    using T = typename stacktest::Nest<D>::type;
    LongFrame f;
    f.launch = [] { stacktest::LaunchThrough<T>(nullptr); };
    Dl_info info{};
    void (*fn)(T*) = &stacktest::LaunchThrough<T>;
    if (dladdr(reinterpret_cast<void*>(fn), &info) != 0 && info.dli_sname != nullptr) {
        f.mangledLength = std::strlen(info.dli_sname);
        int status = 0;
        char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        if (d != nullptr) f.name = d;
        std::free(d);
    }
    return f;
}

// Launches `count` times through `frame` on a thread with `stackSize` bytes of stack.
bool LaunchOnThread(size_t stackSize, const LongFrame& frame, int count) {
    struct Job {
        const LongFrame* frame;
        int count;
    } job{&frame, count};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t t;
    const bool made = pthread_attr_setstacksize(&attr, stackSize) == 0 &&
                      pthread_create(
                          &t, &attr,
                          [](void* arg) -> void* {
                              auto* j = static_cast<Job*>(arg);
                              for (int i = 0; i < j->count; ++i) j->frame->launch();
                              return nullptr;
                          },
                          &job) == 0;
    pthread_attr_destroy(&attr);
    return made && pthread_join(t, nullptr) == 0;
}

// Threads with small stacks launch through frames with long names: the
// launching thread takes only return addresses; the names (and their
// demangling) are made where the stacks are read. Beside them, or not, a
// thread loads and unloads a library all the while: the stacks stay right.
TEST_F(LaunchStackTest, SmallStacksLongFrameNamesAndALoaderBeside) {
    std::vector<size_t> stackSizes = {16 * 1024, 64 * 1024};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    stackSizes = {1024 * 1024};  // the sanitizers' own frames do not fit in the small ones
#endif
    const LongFrame frames[] = {LongFrameOf<11>(), LongFrameOf<40>(), LongFrameOf<136>()};
    ASSERT_GE(frames[0].mangledLength, 80u);
    ASSERT_LE(frames[2].mangledLength, 1000u);
    ASSERT_GE(frames[2].mangledLength, 900u);
    constexpr int kLaunches = 20;
    size_t launches = 0;
    for (bool loader : {false, true}) {
        std::atomic<bool> done{false};
        std::thread loading;
        if (loader) {
            loading = std::thread([&] {
                while (!done.load()) {
                    void* h = dlopen(STACK_PLUGIN_ALPHA, RTLD_NOW | RTLD_LOCAL);
                    if (h != nullptr) dlclose(h);
                }
            });
        }
        for (size_t stack : stackSizes)
            for (const LongFrame& f : frames) {
                SCOPED_TRACE(std::to_string(stack) + " bytes of stack, a name of " + std::to_string(f.mangledLength));
                ASSERT_TRUE(LaunchOnThread(stack, f, kLaunches));
                launches += kLaunches;
            }
        done = true;
        if (loading.joinable()) loading.join();
    }
    const std::vector<std::string> stacks = kernelStacks();
    ASSERT_EQ(stacks.size(), launches);
    // In launch order: each run of kLaunches through one frame.
    for (size_t i = 0; i < stacks.size(); ++i) {
        const LongFrame& f = frames[(i / kLaunches) % std::size(frames)];
        EXPECT_TRUE(stacks[i].ends_with("|" + f.name)) << i << ": " << stacks[i];
        EXPECT_EQ(stacks[i], stacks[i - i % kLaunches]) << i;
    }
}

}  // namespace
}  // namespace mervo
