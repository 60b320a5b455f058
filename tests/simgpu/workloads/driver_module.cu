// Kernels of the driver workload's own module, built into a cubin file that
// the workload loads with cuModuleLoad and cuModuleLoadData.
extern "C" __global__ void add_one(int* data) { data[blockIdx.x * blockDim.x + threadIdx.x] += 1; }

extern "C" __global__ void twice(int* data) { data[blockIdx.x * blockDim.x + threadIdx.x] *= 2; }
