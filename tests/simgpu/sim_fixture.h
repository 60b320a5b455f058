// Test fixture for the simulator's own contract: one CUPTI subscriber that
// records every callback, and buffer callbacks that copy every record.
#pragma once

#include <cuda_runtime_api.h>
#include <cupti.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simgpu_control.h"

namespace simtest {

struct ApiEvent {
  CUpti_CallbackDomain domain;
  CUpti_CallbackId cbid;
  CUpti_ApiCallbackSite site;
  std::string function;
  std::string symbol;
  uint32_t correlationId;
  uint64_t* correlationData;
  std::vector<uint8_t> params;  // copy of the first bytes of the parameter block
};

struct ResourceEvent {
  CUpti_CallbackId cbid;
  std::vector<uint8_t> cubin;
};

struct Record {
  std::vector<uint8_t> bytes;
  size_t buffer;  // index of the buffer it came in
  uint32_t kind() const {
    uint32_t k;
    std::memcpy(&k, bytes.data(), sizeof k);
    return k;
  }
  template <class T>
  T as() const {
    T t;
    std::memcpy(&t, bytes.data(), sizeof t);
    return t;
  }
};

struct Collected {
  std::mutex mu;
  std::vector<ApiEvent> api;
  std::vector<ResourceEvent> resources;
  std::vector<Record> records;
  std::vector<std::thread::id> bufferThreads;
  std::vector<std::thread::id> requestThreads;  // where each buffer was asked for
  std::vector<CUptiResult> endStatus;  // result that ended each buffer walk
  bool misaligned = false;
  bool declineBuffers = false;
};

inline Collected& C() {
  static Collected c;
  return c;
}

// Size of the parameter blocks the tests look into.
inline size_t ParamsSize(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  if (domain == CUPTI_CB_DOMAIN_RUNTIME_API) {
    switch (cbid) {
      case CUPTI_RUNTIME_TRACE_CBID_cudaLaunchKernel_v7000:
      case CUPTI_RUNTIME_TRACE_CBID___cudaLaunchKernel_v13000:
        return sizeof(cudaLaunchKernel_v7000_params);
      case CUPTI_RUNTIME_TRACE_CBID_cudaGetDeviceProperties_v12000:
        return sizeof(cudaGetDeviceProperties_v12000_params);
    }
  } else if (domain == CUPTI_CB_DOMAIN_DRIVER_API) {
    switch (cbid) {
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernel: return sizeof(cuLaunchKernel_params);
      case CUPTI_DRIVER_TRACE_CBID_cuLaunchKernelEx: return sizeof(cuLaunchKernelEx_params);
    }
  }
  return 0;
}

inline void CUPTIAPI OnCallback(void*, CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const void* data) {
  auto& c = C();
  std::lock_guard<std::mutex> lk(c.mu);
  if (domain == CUPTI_CB_DOMAIN_RESOURCE) {
    const auto* rd = static_cast<const CUpti_ResourceData*>(data);
    ResourceEvent e{cbid, {}};
    if (cbid == CUPTI_CBID_RESOURCE_MODULE_LOADED && rd->resourceDescriptor) {
      const auto* md = static_cast<const CUpti_ModuleResourceData*>(rd->resourceDescriptor);
      e.cubin.assign(md->pCubin, md->pCubin + md->cubinSize);
    }
    c.resources.push_back(std::move(e));
    return;
  }
  const auto* cb = static_cast<const CUpti_CallbackData*>(data);
  ApiEvent e{domain, cbid, cb->callbackSite, cb->functionName ? cb->functionName : "",
             cb->symbolName ? cb->symbolName : "", cb->correlationId, cb->correlationData, {}};
  if (size_t n = ParamsSize(domain, cbid); n && cb->functionParams) {
    const auto* p = static_cast<const uint8_t*>(cb->functionParams);
    e.params.assign(p, p + n);
  }
  c.api.push_back(std::move(e));
}

inline void CUPTIAPI OnBufferRequested(uint8_t** buffer, size_t* size, size_t* maxRecords) {
  *maxRecords = 0;
  bool decline;
  {
    std::lock_guard<std::mutex> lk(C().mu);
    C().requestThreads.push_back(std::this_thread::get_id());
    decline = C().declineBuffers;
  }
  if (decline) {
    *buffer = nullptr;
    *size = 0;
    return;
  }
  *size = 64 * 1024;
  *buffer = static_cast<uint8_t*>(aligned_alloc(8, *size));
}

// Run once, outside the fixture's lock, by the next buffer completion (a
// case's way into the thread that delivers).
inline std::function<void()>& NextBufferHook() {
  static std::function<void()> hook;
  return hook;
}

inline void CUPTIAPI OnBufferCompleted(CUcontext, uint32_t, uint8_t* buffer, size_t, size_t validSize) {
  auto& c = C();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(c.mu);
    hook.swap(NextBufferHook());
  }
  if (hook) hook();
  std::lock_guard<std::mutex> lk(c.mu);
  size_t index = c.bufferThreads.size();
  c.bufferThreads.push_back(std::this_thread::get_id());
  CUpti_Activity* rec = nullptr;
  CUptiResult st;
  while ((st = cuptiActivityGetNextRecord(buffer, validSize, &rec)) == CUPTI_SUCCESS) {
    if (reinterpret_cast<uintptr_t>(rec) % 8 != 0) c.misaligned = true;
    size_t size = 0;
    // Copy generously; the record's own type decides what is read.
    size = std::min<size_t>(512, validSize - (reinterpret_cast<uint8_t*>(rec) - buffer));
    Record r;
    r.bytes.assign(reinterpret_cast<uint8_t*>(rec), reinterpret_cast<uint8_t*>(rec) + size);
    r.buffer = index;
    c.records.push_back(std::move(r));
  }
  c.endStatus.push_back(st);
  free(buffer);
}

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    simgpu_reset();
    simgpu_set_delivery_interval_ms(0);
    // The reset's default interval may already have started a periodic pass
    // on the simulator thread; one served request lets it finish here, before
    // the case begins, rather than in the middle of it.
    simgpu_deliver_now();
    cudaGetLastError();  // earlier cases may leave a runtime error on this thread
    {
      std::lock_guard<std::mutex> lk(C().mu);
      C().api.clear();
      C().resources.clear();
      C().records.clear();
      C().bufferThreads.clear();
      C().requestThreads.clear();
      C().endStatus.clear();
      C().misaligned = false;
      C().declineBuffers = false;
      NextBufferHook() = nullptr;
    }
    ASSERT_EQ(cuptiSubscribe(&sub_, OnCallback, nullptr), CUPTI_SUCCESS);
    ASSERT_EQ(cuptiActivityRegisterCallbacks(OnBufferRequested, OnBufferCompleted), CUPTI_SUCCESS);
  }

  void TearDown() override {
    cuptiActivityFlushAll(1);
    for (int k : enabled_) cuptiActivityDisable(static_cast<CUpti_ActivityKind>(k));
    cuptiUnsubscribe(sub_);
  }

  void EnableKinds(std::initializer_list<CUpti_ActivityKind> kinds) {
    for (auto k : kinds) {
      ASSERT_EQ(cuptiActivityEnable(k), CUPTI_SUCCESS) << k;
      enabled_.push_back(k);
    }
  }

  void EnableCallbacks(CUpti_CallbackDomain domain, std::initializer_list<CUpti_CallbackId> ids) {
    for (auto id : ids) ASSERT_EQ(cuptiEnableCallback(1, sub_, domain, id), CUPTI_SUCCESS);
  }

  std::vector<Record> Records(uint32_t kind) {
    std::lock_guard<std::mutex> lk(C().mu);
    std::vector<Record> out;
    for (auto& r : C().records)
      if (r.kind() == kind) out.push_back(r);
    return out;
  }

  std::vector<ApiEvent> Api() {
    std::lock_guard<std::mutex> lk(C().mu);
    return C().api;
  }

  CUpti_SubscriberHandle sub_ = nullptr;
  std::vector<int> enabled_;
};

}  // namespace simtest
