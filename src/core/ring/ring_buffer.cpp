#include "core/ring/ring_buffer.h"

namespace mervo {

namespace {
// Constant-initialised (all zero, so it lies in .bss and costs nothing at load
// until a slot is first used) and never destroyed: producers on threads that
// outlive static destruction (CUPTI's buffer thread at exit) must not push into
// a dead object.
union MonitorRingStorage {
    MonitorRingBuffer ring;
    constexpr MonitorRingStorage() : ring() {}
    ~MonitorRingStorage() {}
};
constinit MonitorRingStorage g_monitorBufferStorage;
}  // namespace

constinit MonitorRingBuffer& g_monitorBuffer = g_monitorBufferStorage.ring;

}  // namespace mervo
