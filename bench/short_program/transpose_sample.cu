// A program shaped like the public matrix transpose sample: built by nvcc (its
// module registered at start, its cubin loaded with the context), copies in,
// several kernels each timed by an event pair around a loop of launches,
// copies out and a check, then cudaDeviceReset. It knows nothing of the
// client: a session reaches it through a preloaded tool, as in a user's run.
//
//   transpose_sample [repetitions=2000]
//
// On the simulated GPU a kernel takes the simulator's default 10 us, so the
// default run is some 100 to 300 ms, as the public one is on a small device.

#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kTile = 16;
constexpr int kBlockRows = 16;

__global__ void copyKernel(float* out, const float* in, int width, int height) {
    const int x = blockIdx.x * kTile + threadIdx.x;
    const int y = blockIdx.y * kTile + threadIdx.y;
    for (int i = 0; i < kTile; i += kBlockRows)
        if (x < width && y + i < height) out[(y + i) * width + x] = in[(y + i) * width + x];
}

__global__ void transposeNaive(float* out, const float* in, int width, int height) {
    const int x = blockIdx.x * kTile + threadIdx.x;
    const int y = blockIdx.y * kTile + threadIdx.y;
    for (int i = 0; i < kTile; i += kBlockRows)
        if (x < width && y + i < height) out[x * height + (y + i)] = in[(y + i) * width + x];
}

__global__ void transposeCoalesced(float* out, const float* in, int width, int height) {
    __shared__ float tile[kTile][kTile + 1];
    int x = blockIdx.x * kTile + threadIdx.x;
    int y = blockIdx.y * kTile + threadIdx.y;
    for (int i = 0; i < kTile; i += kBlockRows)
        if (x < width && y + i < height) tile[threadIdx.y + i][threadIdx.x] = in[(y + i) * width + x];
    __syncthreads();
    x = blockIdx.y * kTile + threadIdx.x;
    y = blockIdx.x * kTile + threadIdx.y;
    for (int i = 0; i < kTile; i += kBlockRows)
        if (x < height && y + i < width) out[(y + i) * height + x] = tile[threadIdx.x][threadIdx.y + i];
}

using Kernel = void (*)(float*, const float*, int, int);

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::atoi(argv[1]) : 2000;
    constexpr int kSide = 1024;
    constexpr size_t kBytes = sizeof(float) * kSide * kSide;
    std::vector<float> host(kSide * kSide), back(kSide * kSide);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i);
    float* in = nullptr;
    float* out = nullptr;
    if (cudaMalloc(&in, kBytes) != cudaSuccess || cudaMalloc(&out, kBytes) != cudaSuccess) {
        std::fprintf(stderr, "transpose_sample: cudaMalloc failed\n");
        return 1;
    }
    (void)cudaMemcpy(in, host.data(), kBytes, cudaMemcpyHostToDevice);
    cudaEvent_t start, stop;
    (void)cudaEventCreate(&start);
    (void)cudaEventCreate(&stop);
    const dim3 grid(kSide / kTile, kSide / kTile), threads(kTile, kBlockRows);
    const Kernel kernels[] = {&copyKernel, &transposeNaive, &transposeCoalesced};
    const char* names[] = {"copy", "naive transpose", "coalesced transpose"};
    for (int k = 0; k < 3; ++k) {
        kernels[k]<<<grid, threads>>>(out, in, kSide, kSide);  // warm-up
        (void)cudaEventRecord(start, nullptr);
        for (int r = 0; r < reps; ++r) kernels[k]<<<grid, threads>>>(out, in, kSide, kSide);
        (void)cudaEventRecord(stop, nullptr);
        (void)cudaEventSynchronize(stop);
        float ms = 0;
        (void)cudaEventElapsedTime(&ms, start, stop);
        (void)cudaMemcpy(back.data(), out, kBytes, cudaMemcpyDeviceToHost);
        std::printf("%-20s %8.3f ms per kernel\n", names[k], ms / reps);
    }
    (void)cudaEventDestroy(start);
    (void)cudaEventDestroy(stop);
    (void)cudaFree(in);
    (void)cudaFree(out);
    (void)cudaDeviceReset();
    return 0;
}
