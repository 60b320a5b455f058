#include "core/ring_buffer.h"

#include <new>

namespace mervo {

namespace {
// Built at load, never destroyed: producers on threads that outlive static
// destruction (CUPTI's buffer thread at exit) must not push into a dead object.
alignas(MonitorRingBuffer) unsigned char g_monitorBufferStorage[sizeof(MonitorRingBuffer)];
}  // namespace

MonitorRingBuffer& g_monitorBuffer = *new (g_monitorBufferStorage) MonitorRingBuffer();

}  // namespace mervo
