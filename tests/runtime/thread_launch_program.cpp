// A program watched through a preloaded tool that launches from a std::thread:
// built with -g and not stripped, every frame of its own has a symbol; the C++
// runtime's thread start between it and the C library has none.

#include <thread>

#include "mervo/mervo.h"
#include "sample_module.h"

__attribute__((noinline)) int launchFromWorker(mervo::testing::SampleLaunchFn launch) {
    const int rc = launch(256);
    asm volatile("" ::: "memory");
    return rc;
}

int main() {
    const mervo::testing::SampleLaunchFn launch = mervo::testing::LoadSampleLaunch();
    if (launch == nullptr) return 3;
    int rc = -1;
    std::thread([&] { rc = launchFromWorker(launch); }).join();
    if (rc != 0) return 3;
    mervo::shutdown();
    return 0;
}
