// A thread with the smallest stack the system allows launches kernels while a
// session is open (stacks captured, the default engine): the client's frames
// on the launching thread fit in what is left.

#include <gtest/gtest.h>
#include <pthread.h>

#include <climits>
#include <cuda_runtime_api.h>

#include "runtime/session_fixture.h"
#include "simgpu_control.h"

namespace mervo {
namespace {

void SmallStackKernel() {}
const void* Fn() { return reinterpret_cast<const void*>(&SmallStackKernel); }

void* LaunchAFew(void*) {
    for (int i = 0; i < 3; ++i)
        if (cudaLaunchKernel(Fn(), dim3(1), dim3(32), nullptr, 0, nullptr) != cudaSuccess)
            return reinterpret_cast<void*>(1);
    return nullptr;
}

class SmallStack : public testing::SessionDir {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers' own frames do not fit in the smallest stack";
#endif
        SessionDir::SetUp();
        simgpu_reset();
        simgpu_register_kernel(Fn(), "_Z16smallStackKernelv");
    }
    void TearDown() override {
        SessionDir::TearDown();
        simgpu_reset();
    }
};

TEST_F(SmallStack, ThreadWithTheSmallestStackLaunches) {
    InitOptions o = Options();
    o.backend = BackendKind::Auto;
    o.enable_stack_trace = true;
    ASSERT_TRUE(init(o));
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, &LaunchAFew, nullptr), 0);
    void* result = reinterpret_cast<void*>(2);
    ASSERT_EQ(pthread_join(t, &result), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result, nullptr);
    shutdown();
    size_t kernels = 0;
    for (const auto& b : Lines("run", "device", "kernel_event_batch")) kernels += b["rows"].size();
    EXPECT_EQ(kernels, 3u);
}

}  // namespace
}  // namespace mervo
