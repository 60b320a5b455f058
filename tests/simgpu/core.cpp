// The simulator core: devices, clock, entry-point log and failure rules, the
// CUPTI subscriber and activity-buffer machinery, contexts, modules and the
// work model. One copy per process, shared by the three stand-in libraries.
#include "core.h"
#include "simgpu_tables.h"

#include "cupti_internal.h"
#include "simgpu_control.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>
#include <cerrno>
#include <sys/syscall.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <charconv>
#include <condition_variable>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace simgpu {
namespace {

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The device clock starts at 1,000 s when the library loads and only moves
// forward. Counters every call bumps sit on lines of their own, so that they
// do not slow the reads of what lies beside them.
const uint64_t g_clockOrigin = MonotonicNs();
template <class T>
struct alignas(64) OwnLine {
  std::atomic<T> v;
};
OwnLine<uint64_t> g_clockSkip{1000000000000ull};

struct FailureRule {
  int count;  // < 0: forever
  int result;
};

struct KernelRule {
  std::string part;
  uint64_t base;
  uint64_t perBlock;
};

// A queued record; its bytes live in a chunk of the queue it was queued in
// (see RecordChunk), so that queueing one allocates nothing.
struct Queued {
  const uint8_t* bytes;
  uint64_t readyAt;
  uint64_t seq;  // when it was queued: the order across the per-thread queues
  uint32_t kind;
  uint32_t size;
  bool passedFlush = false;
};

// A record a delivery has taken out of its queue: its bytes copied into the
// delivery's store, so that the queue's chunk goes back to the producers
// before the client's buffer callback runs. One store per delivery, not a
// block per record: CUPTI keeps no copy of its own of every record.
struct Pending {
  size_t at;  // offset in the delivery's store
  uint32_t size;
  uint64_t readyAt;
  uint64_t seq;
  uint32_t kind;
};
// The store's storage, kept for the next delivery up to this size. Guarded by
// DeliveryMutex; a delivery inside a buffer callback (a flush from it) finds
// none kept and makes its own.
constexpr size_t kKeptStoreBytes = 4u << 20;
std::vector<uint8_t>& KeptStore() {
  static auto* v = new std::vector<uint8_t>();
  return *v;
}

// The callback and userdata of one subscription, published as a pair so that
// a caller never sees one subscriber's callback with another's userdata. Kept
// until the process ends: a caller may still hold one after an unsubscribe.
struct Subscriber {
  CUpti_CallbackFunc callback;
  void* userdata;
};

// Callback ids below this have their enabled bit in a table every API call
// reads without the state mutex; the rest (none of the real ones) take it.
constexpr uint32_t kCbidBits = 1024;
constexpr int kMaxDevices = 16;

constexpr size_t kMaxLog = 200000;
// Records waiting in the simulator for a delivery (held back by a delivery
// policy or a shuffle, made with per-thread buffers off or after their
// thread's buffer is gone); beyond this they are dropped. The others go
// straight into the client's buffers.
constexpr size_t kMaxPending = 1u << 20;

// The client's buffer callbacks, published as a pair (see Subscriber).
struct BufferCallbacks {
  CUpti_BuffersCallbackRequestFunc requested;
  CUpti_BuffersCallbackCompleteFunc completed;
};

// Fields marked "atomic" are read on every API call without the mutex and
// written under it: one lock taken several times per call by every thread
// would serialise the whole program, which the real libraries do not.
constexpr size_t kApiRecordIds = std::max<size_t>(CUPTI_DRIVER_TRACE_CBID_SIZE, CUPTI_RUNTIME_TRACE_CBID_SIZE);

struct State {
  alignas(64) std::mutex mu;
  std::vector<Device*> devices;  // never freed: contexts point into them
  alignas(64) std::atomic<Device*> deviceSlots[kMaxDevices] = {};  // atomic mirror of `devices`
  std::atomic<int> deviceCount{1};  // devices there are, as NVML sees them
  // CUDA_VISIBLE_DEVICES as read at start-up: the devices CUDA's ordinals
  // name, in order; visibleLen -1 when it is not set (every device).
  int visible[kMaxDevices] = {};
  int visibleLen = -1;
  std::unordered_map<std::string, FailureRule> failures;
  std::atomic<size_t> failureRules{0};  // failures.size()
  std::atomic<size_t> kernelRuleCount{0};
  std::vector<KernelRule> kernelRules;
  // The copy model, published whole so that a copy never sees half of a change.
  struct CopyModel {
    uint64_t base;
    double bytesPerNs;
  };
  static constexpr CopyModel kDefaultCopy{1000, 10.0};
  std::atomic<const CopyModel*> copyModel{&kDefaultCopy};
  std::vector<const CopyModel*> copyModels;  // every one published; a copy may still read one
  std::atomic<int> nestedDriverLaunch{1};
  int nvmlInitResult = 0;

  // CUPTI subscription.
  bool subscribed = false;
  CUpti_CallbackFunc callback = nullptr;
  void* userdata = nullptr;
  bool domainAll[CUPTI_CB_DOMAIN_SIZE] = {};
  std::map<std::pair<int, uint32_t>, bool> callbackOverride;
  // Atomic copy of the above: the live pair and, per domain, which callback
  // ids below kCbidBits are enabled.
  alignas(64) std::atomic<const Subscriber*> live{nullptr};
  std::atomic<uint64_t> enabledBits[CUPTI_CB_DOMAIN_SIZE][kCbidBits / 64] = {};
  std::atomic<bool> kinds[CUPTI_ACTIVITY_KIND_COUNT] = {};
  // Per-function API records (cuptiActivityEnableDriverApi / ...RuntimeApi):
  // 0 follows the kind, 1 on, 2 off. [0] driver, [1] runtime.
  std::atomic<uint8_t> apiRecord[2][kApiRecordIds] = {};
  // The client's clock for record timestamps, when it gave one.
  std::atomic<uint64_t (*)()> timestampCallback{nullptr};
  std::atomic<bool> eventDeviceTimestamps{false};
  alignas(64) std::vector<Subscriber*> subscribers;
  CUpti_BuffersCallbackRequestFunc requested = nullptr;
  CUpti_BuffersCallbackCompleteFunc completed = nullptr;
  alignas(64) std::atomic<const BufferCallbacks*> buffers{nullptr};  // atomic copy of the pair
  std::vector<const BufferCallbacks*> bufferCallbacks;               // every one published
  // CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER, 1 by default as in CUPTI.
  std::atomic<bool> perThreadBuffers{true};

  // Delivery.
  int policy[CUPTI_ACTIVITY_KIND_COUNT] = {};
  unsigned shuffleSeed = 0;
  uint64_t shuffleRound = 0;
  std::atomic<size_t> maxPerBuffer{0};
  // Atomic copy of the above for the record's producer: whether its kind is
  // held back (policy) or shuffled, so that it must wait for a delivery.
  std::atomic<bool> policyHolds[CUPTI_ACTIVITY_KIND_COUNT] = {};
  std::atomic<bool> shuffled{false};
  int intervalMs = 20;
  int deliveryMode = SIMGPU_DELIVERY_WHEN_FULL;
  uint32_t flushPeriodMs = 0;  // set by the client (cuptiActivityFlushPeriod)
  // Written by the delivery without the state mutex: taking it per record
  // would make the delivery queue behind every API call of the program.
  alignas(64) std::atomic<size_t> inTransit{0};  // records taken by the delivery under way, not yet placed
  alignas(64) size_t buffersCompleted = 0;
  size_t buffersOnSimThread = 0;
  bool workerStarted = false;  // buffer callbacks registered: records can be delivered
  bool workerRunning = false;  // the activity thread is alive
  bool workerStop = false;
  uint64_t deliverRequests = 0;
  uint64_t deliverDone = 0;
  // What the last passes served for simgpu_deliver_now, by the newest
  // request each served: a caller woken late must not read a later pass's.
  struct ServedPass {
    uint64_t upTo = 0;
    size_t records = 0;
  };
  static constexpr size_t kServedKept = 64;
  ServedPass served[kServedKept];
  uint64_t passesServed = 0;
  std::condition_variable workerCv;
  std::condition_variable doneCv;

  // Modules and functions.
  std::vector<CUmod_st*> modules;  // registered by the program, loaded into each new context
  std::unordered_map<const void*, CUfunc_st*> hostFunctions;
  std::multimap<CUmod_st*, CUfunc_st*> moduleFunctions;
  std::vector<CUfunc_st*> ownedFunctions;  // handles live as long as the process
  std::vector<CUmod_st*> ownedModules;
  std::vector<CUstream_st*> ownedStreams;
  size_t modulesLoaded = 0;
  // Under lazy loading, the registered modules each context has loaded (at
  // the first use of one of their functions there).
  std::set<std::pair<const CUctx_st*, const CUmod_st*>> lazyLoaded;
  std::mutex internMu;  // interned strings have their own lock: NVTX interns on every call
  std::unordered_set<std::string> interned;
};

State& S() {
  static State* s = new State();  // leaked on purpose: used until the very end of the process
  return *s;
}

// Records produced and not yet taken by a delivery. Each thread queues into
// one of a few queues of its own, so producers on different threads do not
// meet; a delivery takes from all of them and restores the queueing order.
// Lock order: the state mutex before a queue's.
constexpr size_t kRecordQueues = 16;
// A queue adds its records to the shared total in steps of this many, so
// that producers do not write one shared counter per record; the cap is
// therefore kept to within kRecordQueues * kCountStep records.
constexpr size_t kCountStep = 32;
// Record bytes are copied into chunks of this size, aligned to it, so that a
// record finds its chunk from its own address. A chunk counts the records in
// it still queued or being delivered, plus one while a queue fills it; the
// last one to let go of it gives it back to the pool.
constexpr size_t kChunkBytes = 64 * 1024;
constexpr size_t kPooledChunks = 64;  // free chunks kept for reuse; more are freed
constexpr size_t kSpareEntries = 1u << 15;  // a queue's storage kept for reuse up to this many records
struct RecordChunk {
  std::atomic<uint32_t> users{1};
  uint32_t used = 0;  // bytes of `data` taken, filled only by the queue holding the chunk
  alignas(8) uint8_t data[kChunkBytes - 8];
};
static_assert(sizeof(RecordChunk) == kChunkBytes);
// A queue's lock. Its producer holds it for a few instructions per record
// and a delivery only to swap the queue out or put records back, so a waiter
// spins, yielding the processor; a pthread mutex's lock and unlock were a
// third of the cost of queueing a record.
class QueueLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct alignas(64) RecordQueue {
  QueueLock mu;
  std::vector<Queued> q;
  std::vector<Queued> spare;  // empty, keeps the storage of a queue taken earlier
  RecordChunk* open = nullptr;  // the chunk being filled
  size_t sorting = 0;      // taken out by the delivery under way, not yet sorted
  size_t unpublished = 0;  // records of `q` not yet in Records::queued
  uint64_t lastSeq = 0;
};
struct Records {
  RecordQueue queues[kRecordQueues];
  std::mutex poolMu;  // after every other lock
  std::vector<RecordChunk*> pool;
  alignas(64) std::atomic<int64_t> queued{0};  // records in the queues, for the cap
  alignas(64) std::atomic<size_t> loseNext{0};  // records still to lose as they are produced
  std::atomic<unsigned> nextQueue{0};
  alignas(64) std::atomic<size_t> dropped{0};   // running total, for the control interface
  std::atomic<size_t> droppedUnread{0};         // since the client last asked (CUPTI resets on read)
};

Records& R() {
  static auto* r = new Records();
  return *r;
}

thread_local RecordQueue* t_recordQueue = nullptr;

RecordQueue& MyRecordQueue() {
  RecordQueue* q = t_recordQueue;
  if (!q) q = t_recordQueue = &R().queues[R().nextQueue.fetch_add(1) % kRecordQueues];
  return *q;
}

RecordChunk* TakeChunk() {
  Records& r = R();
  {
    std::lock_guard<std::mutex> lk(r.poolMu);
    if (!r.pool.empty()) {
      RecordChunk* c = r.pool.back();
      r.pool.pop_back();
      c->users.store(1, std::memory_order_relaxed);
      c->used = 0;
      return c;
    }
  }
  void* mem = std::aligned_alloc(kChunkBytes, kChunkBytes);
  if (!mem) throw std::bad_alloc();
  return new (mem) RecordChunk;
}

void LetGo(RecordChunk* c) {
  if (c->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Records& r = R();
  {
    std::lock_guard<std::mutex> lk(r.poolMu);
    if (r.pool.size() < kPooledChunks) {
      r.pool.push_back(c);
      return;
    }
  }
  c->~RecordChunk();
  std::free(c);
}

// A record has left its queue (delivered, dropped, discarded or moved).
void Release(const Queued& p) {
  LetGo(reinterpret_cast<RecordChunk*>(reinterpret_cast<uintptr_t>(p.bytes) & ~uintptr_t(kChunkBytes - 1)));
}

// Copies a record into the queue's open chunk, taking a fresh one when it is
// full. Caller holds the queue's lock.
const uint8_t* Place(RecordQueue& q, const void* rec, size_t size) {
  const size_t need = (size + 7) & ~size_t(7);
  if (!q.open || q.open->used + need > sizeof(RecordChunk::data)) {
    RecordChunk* fresh = TakeChunk();
    if (q.open) LetGo(q.open);
    q.open = fresh;
  }
  uint8_t* at = q.open->data + q.open->used;
  std::memcpy(at, rec, size);
  q.open->used += static_cast<uint32_t>(need);
  q.open->users.fetch_add(1, std::memory_order_relaxed);
  return at;
}

void CountDropped(size_t n) {
  R().dropped.fetch_add(n);
  R().droppedUnread.fetch_add(n);
}

// The client's activity buffers. As CUPTI does with
// CUPTI_ACTIVITY_ATTR_PER_THREAD_ACTIVITY_BUFFER on (its default), a thread
// that makes a record keeps it in a buffer of its own, asked of the client on
// that thread when it has none or the one it has is full; a full buffer waits
// in the completion queue for the simulator thread, and a flush hands back
// the partly filled ones too. A record of work on the device (a kernel, an
// asynchronous copy) takes its place in the launching thread's buffer at the
// launch and is complete when the work ends: as the header says of flushes,
// a buffer holding an incomplete record is not handed back until it is
// complete. Records a delivery policy or a shuffle holds back, and those made
// after their thread's buffer is gone, wait in the queues above and are
// stored by a delivery into the deliveries' buffer, asked for on the thread
// running it (the simulator thread, or one flushing). With the attribute
// off, that one buffer takes every record.
struct ClientBuffer {
  uint8_t* buf = nullptr;
  size_t size = 0;
  size_t used = 0;
  size_t count = 0;
  size_t limit = 0;  // records per buffer, 0 = as many as fit
  CUpti_BuffersCallbackCompleteFunc complete = nullptr;  // owner of the buffer
  uint64_t readyAt = 0;          // when its last record is complete
  const void* origin = nullptr;  // the ThreadBuffer it was filled in: its buffers go back in order
};
// One thread's buffer. Only one thread fills it at a time (its thread; the
// deliveries' one, a delivery under DeliveryMutex); a flush only takes it away.
struct alignas(64) ThreadBuffer {
  QueueLock mu;
  ClientBuffer b;
};
struct Buffers {
  std::mutex mu;  // the lists; before any buffer's lock
  std::vector<ThreadBuffer*> all;   // never freed: a thread's records outlive it until a flush
  std::vector<ThreadBuffer*> free;  // of threads that ended, for the next ones
  ThreadBuffer delivery;            // the deliveries' (all records, with per-thread buffers off)
  std::mutex doneMu;                // after any buffer's lock
  std::deque<ClientBuffer> done;    // buffers to hand back, in the order they were closed
  std::atomic<size_t> doneCount{0};  // done.size()
};
Buffers& B() {
  static auto* b = new Buffers();
  return *b;
}

// Queues the buffer for completion. Caller holds tb.mu.
void CloseLocked(ThreadBuffer& tb) {
  if (!tb.b.buf) return;
  {
    std::lock_guard<std::mutex> lk(B().doneMu);
    B().done.push_back(tb.b);
    B().doneCount.store(B().done.size(), std::memory_order_relaxed);
  }
  tb.b = ClientBuffer();
}

// When a thread ends, its partly filled buffer waits for completion and the
// slot goes to a later thread; a record made after that (in a thread-exit
// handler) goes through a delivery.
thread_local ThreadBuffer* t_buffer = nullptr;
thread_local bool t_bufferGone = false;
struct ThreadBufferOwner {
  ~ThreadBufferOwner() {
    if (!t_buffer) return;
    std::lock_guard<std::mutex> lk(B().mu);
    {
      std::lock_guard<QueueLock> tl(t_buffer->mu);
      if (t_buffer->b.count > 0) CloseLocked(*t_buffer);
    }
    B().free.push_back(t_buffer);
    t_buffer = nullptr;
    t_bufferGone = true;
  }
};
thread_local ThreadBufferOwner t_bufferOwner;

ThreadBuffer* MyThreadBuffer() {
  if (t_buffer) return t_buffer;
  if (t_bufferGone) return nullptr;
  (void)&t_bufferOwner;  // registers the owner's destruction with the thread
  Buffers& bs = B();
  std::lock_guard<std::mutex> lk(bs.mu);
  if (!bs.free.empty()) {
    t_buffer = bs.free.back();
    bs.free.pop_back();
  } else {
    bs.all.push_back(new ThreadBuffer());
    t_buffer = bs.all.back();
  }
  return t_buffer;
}

// The entry-point log. Every call appends to it, each thread to a shard of
// its own, with its place in the order; readers merge the shards in that
// order. Lock order: the state mutex, `readMu`, a shard's.
constexpr size_t kLogShards = 16;
struct alignas(64) LogShard {
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> entries;
};
// With SIMGPU_CALL_LOG set, each entry also goes to that file as it is made,
// in its place's order, so that a process killed by a signal leaves its log;
// the file holds at most the log's own bound of entries.
class CallLog {
 public:
  void append(std::string entry) {
    uint64_t n = 0;
    if (fileFd_.load(std::memory_order_acquire) >= 0) {
      std::lock_guard<std::mutex> fl(fileMu_);
      n = taken_.load();
      if (n >= kMaxLog) return;
      taken_.store(n + 1);
      writeLine(entry);
    } else {
      n = taken_.load();
      do {
        if (n >= kMaxLog) return;
      } while (!taken_.compare_exchange_weak(n, n + 1));
    }
    thread_local int shard = -1;
    if (shard < 0) shard = static_cast<int>(nextShard_.fetch_add(1) % kLogShards);
    LogShard& sh = shards_[shard];
    std::lock_guard<std::mutex> lk(sh.mu);
    sh.entries.emplace_back(n, std::move(entry));
  }
  // Calls fn(entries) with the merged log, read-only.
  template <class F>
  auto read(F&& fn) {
    std::lock_guard<std::mutex> lk(readMu_);
    std::vector<std::pair<uint64_t, std::string>> fresh;
    for (LogShard& sh : shards_) {
      std::lock_guard<std::mutex> sl(sh.mu);
      for (auto& e : sh.entries) fresh.push_back(std::move(e));
      sh.entries.clear();
    }
    std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& e : fresh) merged_.push_back(std::move(e.second));
    return fn(static_cast<const std::vector<std::string>&>(merged_));
  }
  // Opens the file the entries go to ("%p" in `path`: the process id), once
  // per process: a forked child writes to a file of its own or to none.
  void openFile(const char* path) {
    std::lock_guard<std::mutex> fl(fileMu_);
    std::string name;
    for (const char* p = path; *p; ++p) {
      if (p[0] == '%' && p[1] == 'p') {
        name += std::to_string(getpid());
        ++p;
      } else {
        name += *p;
      }
    }
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);  // clear of the descriptors a program counts on
    ::close(fd);
    fileFd_.store(high, std::memory_order_release);
  }
  // In a forked child: its parent's file is not its own.
  void leaveFile() {
    const int fd = fileFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  void clear() {
    std::lock_guard<std::mutex> fl(fileMu_);
    if (const int fd = fileFd_.load(); fd >= 0 && ftruncate(fd, 0) != 0) leaveFile();
    clearEntries();
  }
  void clearEntries() {
    std::lock_guard<std::mutex> lk(readMu_);
    for (LogShard& sh : shards_) {
      std::lock_guard<std::mutex> sl(sh.mu);
      sh.entries.clear();
    }
    merged_.clear();
    taken_ = 0;
  }
  // Held across a fork (see ForkSafety below), in the lock order.
  void lockAll() {
    fileMu_.lock();
    readMu_.lock();
    for (LogShard& sh : shards_) sh.mu.lock();
  }
  void unlockAll() {
    for (LogShard& sh : shards_) sh.mu.unlock();
    readMu_.unlock();
    fileMu_.unlock();
  }

 private:
  void writeLine(const std::string& entry) {
    const int fd = fileFd_.load();
    if (fd < 0) return;
    std::string line = entry;
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  std::mutex fileMu_;  // first in the lock order: held while a place is taken and its line written
  std::atomic<int> fileFd_{-1};
  LogShard shards_[kLogShards];
  alignas(64) std::atomic<uint64_t> taken_{0};  // entries in the log: the next one's place
  alignas(64) std::atomic<unsigned> nextShard_{0};
  std::mutex readMu_;
  std::vector<std::string> merged_;
};

CallLog& Log() {
  static auto* l = new CallLog();
  return *l;
}

// Stream tails (key: device << 32 | stream id). The mutex guards the map;
// a tail itself moves by compare-and-swap, so that launches into one stream
// from many threads reserve their slots in turn without a lock. Entries are
// never removed, and a map keeps its elements in place.
// A stream takes this many kernel launches ahead of the work it runs, as the
// driver's launch queue does; a launch beyond them waits for the oldest to end.
constexpr uint64_t kLaunchQueueDepth = 1024;

struct StreamTimeline {
  std::atomic<uint64_t> tail{0};
  std::atomic<uint64_t> launches{0};
  // End of launch n at n % kLaunchQueueDepth.
  std::atomic<uint64_t> launchEnds[kLaunchQueueDepth] = {};
};

struct Tails {
  std::mutex mu;
  std::unordered_map<uint64_t, StreamTimeline> tails;
};

Tails& T() {
  static auto* t = new Tails();
  return *t;
}

StreamTimeline& TimelineOf(uint64_t key) {
  thread_local uint64_t lastKey = ~0ull;
  thread_local StreamTimeline* last = nullptr;
  if (key == lastKey) return *last;
  std::lock_guard<std::mutex> lk(T().mu);
  last = &T().tails.try_emplace(key).first->second;
  lastKey = key;
  return *last;
}

std::atomic<uint64_t>& TailOf(uint64_t key) { return TimelineOf(key).tail; }

// Bumped whenever a device's properties may have changed, and whenever a
// context lets go of its modules: per-thread caches of either check it.
std::atomic<uint64_t> g_deviceEpoch{0};
std::atomic<uint64_t> g_unloadEpoch{0};

// Process and thread ids for records, read once per thread; a fork makes them
// stale in the child.
std::atomic<uint64_t> g_forkEpoch{1};
struct Ids {
  uint64_t epoch = 0;
  uint32_t pid = 0;
  uint32_t tid = 0;
};
thread_local Ids t_ids;

[[maybe_unused]] const int g_forkWatch = pthread_atfork(nullptr, nullptr, [] { g_forkEpoch.fetch_add(1); });

const Ids& MyIds() {
  const uint64_t e = g_forkEpoch.load(std::memory_order_acquire);
  if (t_ids.epoch != e) {
    t_ids.pid = static_cast<uint32_t>(getpid());
    t_ids.tid = static_cast<uint32_t>(syscall(SYS_gettid));
    t_ids.epoch = e;
  }
  return t_ids;
}

std::recursive_mutex& DeliveryMutex() {
  static auto* m = new std::recursive_mutex();
  return *m;
}

// A fork happens while no other thread holds a lock of the simulator: the
// forking thread takes them all in the lock order first and lets go of them
// in both processes afterwards, as a fork-safe library does. A child of a
// busy program so finds every lock free.
void LockAllForFork() {
  DeliveryMutex().lock();
  S().mu.lock();
  for (RecordQueue& q : R().queues) q.mu.lock();
  B().mu.lock();
  for (ThreadBuffer* tb : B().all) tb->mu.lock();
  B().delivery.mu.lock();
  B().doneMu.lock();
  R().poolMu.lock();
  Log().lockAll();
  T().mu.lock();
  S().internMu.lock();
}
void UnlockAllButDelivery() {
  S().internMu.unlock();
  T().mu.unlock();
  Log().unlockAll();
  R().poolMu.unlock();
  B().doneMu.unlock();
  B().delivery.mu.unlock();
  for (ThreadBuffer* tb : B().all) tb->mu.unlock();
  B().mu.unlock();
  for (RecordQueue& q : R().queues) q.mu.unlock();
  S().mu.unlock();
}
void UnlockAllInParent() {
  UnlockAllButDelivery();
  DeliveryMutex().unlock();
}
// The recursive delivery mutex knows its owner by thread id, which the
// child's thread does not share: it is made anew there.
void UnlockAllInChild() {
  UnlockAllButDelivery();
  Log().leaveFile();
  if (const char* p = std::getenv("SIMGPU_CALL_LOG"); p && std::strstr(p, "%p")) Log().openFile(p);
  new (&DeliveryMutex()) std::recursive_mutex();
}
[[maybe_unused]] const int g_forkSafety = pthread_atfork(LockAllForFork, UnlockAllInParent, UnlockAllInChild);

thread_local bool t_onSimThread = false;
thread_local int t_runtimeDevice = 0;

// A thread's context stack and external ids. A thread's thread-local objects are
// destroyed before the exit handlers run (on the thread calling exit), so they
// live on the heap behind a plain pointer: after their owner is gone, calls on
// that thread find no state instead of freed memory, as with the real runtime.
struct PerThread {
  std::vector<CUctx_st*> contexts;
  std::map<uint32_t, std::vector<uint64_t>> external;
};
thread_local PerThread* t_state = nullptr;
thread_local bool t_stateGone = false;
struct PerThreadOwner {
  ~PerThreadOwner() {
    delete t_state;
    t_state = nullptr;
    t_stateGone = true;
  }
};
thread_local PerThreadOwner t_stateOwner;

PerThread* ThreadState() {
  if (t_stateGone) return nullptr;
  if (!t_state) {
    (void)&t_stateOwner;  // registers the owner's destruction with the thread
    t_state = new PerThread();
  }
  return t_state;
}

// The runtime's own teardown, registered at its first use (as the real runtime
// does): exit handlers registered earlier run after it and find it unloading.
std::atomic<bool> g_runtimeTornDown{false};
void TearDownRuntimeAtExit() { g_runtimeTornDown.store(true); }

OwnLine<uint32_t> g_correlation{0};
OwnLine<uint32_t> g_ids{100};

// Defined with the device table below.
int CudaOrdinal(const State& s, int physical);

void DefaultDevice(Device& d, int index) {
  d = Device();
  cudaDeviceProp& p = d.prop;
  std::snprintf(p.name, sizeof p.name, "Simulated GPU %d", index);
  for (int i = 0; i < 16; ++i) p.uuid.bytes[i] = static_cast<char>(0x10 * (index + 1) + i);
  p.totalGlobalMem = 80ull << 30;
  p.sharedMemPerBlock = 49152;
  p.regsPerBlock = 65536;
  p.warpSize = 32;
  p.memPitch = 2147483647;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = 1024;
  p.maxThreadsDim[1] = 1024;
  p.maxThreadsDim[2] = 64;
  p.maxGridSize[0] = 2147483647;
  p.maxGridSize[1] = 65535;
  p.maxGridSize[2] = 65535;
  p.totalConstMem = 65536;
  p.major = 9;
  p.minor = 0;
  p.multiProcessorCount = 132;
  p.concurrentKernels = 1;
  p.pciBusID = 0x10 + index;
  p.asyncEngineCount = 3;
  p.unifiedAddressing = 1;
  p.canMapHostMemory = 1;
  p.memoryBusWidth = 5120;
  p.l2CacheSize = 50331648;
  p.maxThreadsPerMultiProcessor = 2048;
  p.sharedMemPerMultiprocessor = 233472;
  p.regsPerMultiprocessor = 65536;
  p.managedMemory = 1;
  p.sharedMemPerBlockOptin = 232448;
  p.maxBlocksPerMultiProcessor = 32;
  p.reservedSharedMemPerBlock = 1024;
  p.clusterLaunch = 1;
  p.textureAlignment = 512;  // the runtime stand-in's allocations are aligned so
  p.texturePitchAlignment = 32;
  p.maxTexture1D = 131072;
  p.maxTexture2D[0] = 131072;
  p.maxTexture2D[1] = 65536;
  p.maxTexture2DLinear[0] = 131072;
  p.maxTexture2DLinear[1] = 65000;
  p.maxTexture2DLinear[2] = 2097120;
  p.maxTexture3D[0] = p.maxTexture3D[1] = p.maxTexture3D[2] = 16384;
  // The rest of what an sm_90 board reports, so that every device attribute
  // has its value here or a fixed one beside the attribute table.
  p.maxTexture1DMipmap = 32768;
  p.maxTexture2DMipmap[0] = p.maxTexture2DMipmap[1] = 32768;
  p.maxTexture2DGather[0] = p.maxTexture2DGather[1] = 32768;
  p.maxTexture3DAlt[0] = p.maxTexture3DAlt[1] = 8192;
  p.maxTexture3DAlt[2] = 32768;
  p.maxTextureCubemap = 32768;
  p.maxTexture1DLayered[0] = 32768;
  p.maxTexture1DLayered[1] = 2048;
  p.maxTexture2DLayered[0] = p.maxTexture2DLayered[1] = 32768;
  p.maxTexture2DLayered[2] = 2048;
  p.maxTextureCubemapLayered[0] = 32768;
  p.maxTextureCubemapLayered[1] = 2046;
  p.maxSurface1D = 32768;
  p.maxSurface2D[0] = 131072;
  p.maxSurface2D[1] = 65536;
  p.maxSurface3D[0] = p.maxSurface3D[1] = p.maxSurface3D[2] = 16384;
  p.maxSurface1DLayered[0] = 32768;
  p.maxSurface1DLayered[1] = 2048;
  p.maxSurface2DLayered[0] = p.maxSurface2DLayered[1] = 32768;
  p.maxSurface2DLayered[2] = 2048;
  p.maxSurfaceCubemap = 32768;
  p.maxSurfaceCubemapLayered[0] = 32768;
  p.maxSurfaceCubemapLayered[1] = 2046;
  p.surfaceAlignment = 512;
  p.ECCEnabled = 1;
  p.pciDeviceID = 0;
  p.persistingL2CacheMaxSize = 34603008;
  p.streamPrioritiesSupported = 1;
  p.globalL1CacheSupported = 1;
  p.localL1CacheSupported = 1;
  p.hostNativeAtomicSupported = 0;
  p.pageableMemoryAccess = 0;
  p.concurrentManagedAccess = 1;
  p.computePreemptionSupported = 1;
  p.canUseHostPointerForRegisteredMem = 1;
  p.cooperativeLaunch = 1;
  p.pageableMemoryAccessUsesHostPageTables = 0;
  p.directManagedMemAccessFromHost = 0;
  p.accessPolicyMaxWindowSize = 134213632;
  p.hostRegisterSupported = 1;
  p.sparseCudaArraySupported = 1;
  p.hostRegisterReadOnlySupported = 1;
  p.timelineSemaphoreInteropSupported = 1;
  p.memoryPoolsSupported = 1;
  p.gpuDirectRDMASupported = 1;
  p.gpuDirectRDMAFlushWritesOptions = 1;
  p.gpuDirectRDMAWritesOrdering = 100;
  p.memoryPoolSupportedHandleTypes = 9;  // POSIX file descriptor and fabric handles
  p.deferredMappingCudaArraySupported = 1;
  p.ipcEventSupported = 1;
  p.unifiedFunctionPointers = 1;
  p.deviceNumaConfig = 0;
  p.deviceNumaId = -1;
  p.mpsEnabled = 0;
  p.hostNumaId = -1;
  p.gpuPciDeviceID = 0x233010de;
  p.gpuPciSubsystemID = 0x16c110de;
  p.hostNumaMultinodeIpcSupported = 0;
  d.chip = "GH100";
  d.primary.device = CudaOrdinal(S(), index);
  d.primary.id = static_cast<uint32_t>(index + 1);
  auto& n = d.nvml.num;
  n["memory_total"] = p.totalGlobalMem;
  n["memory_used"] = 1ull << 30;
  n["memory_free"] = p.totalGlobalMem - (1ull << 30);
  n["util_gpu"] = 40;
  n["util_mem"] = 20;
  n["temperature"] = 45;
  n["power"] = 150000;
  n["clock_graphics"] = 1755;
  n["clock_sm"] = 1755;
  n["clock_mem"] = 2619;
  n["clocks_event_reasons"] = 0;
  n["fan_speed"] = 30;
  n["energy"] = 1000000;
  n["ecc_corrected"] = 0;
  n["ecc_uncorrected"] = 0;
  n["nvlink_rx"] = 0;
  n["nvlink_tx"] = 0;
  n["pcie_rx"] = 1000;
  n["pcie_tx"] = 500;
  n["pci_bus"] = static_cast<uint64_t>(p.pciBusID);
  d.nvml.name = p.name;
  char uuid[64];
  const auto* b = reinterpret_cast<const unsigned char*>(p.uuid.bytes);
  std::snprintf(uuid, sizeof uuid, "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  d.nvml.uuid = uuid;
}

// Locked: makes sure `count` device slots exist.
void EnsureDevicesLocked(State& s, int count) {
  while (static_cast<int>(s.devices.size()) < count) {
    auto* d = new Device();
    DefaultDevice(*d, static_cast<int>(s.devices.size()));
    if (s.devices.size() < kMaxDevices) s.deviceSlots[s.devices.size()].store(d, std::memory_order_release);
    s.devices.push_back(d);
  }
}

// The device CUDA's ordinal `index` names, or -1. A listed device that is not
// there ends the list, as an invalid entry does.
int PhysicalIndex(const State& s, int index) {
  const int count = s.deviceCount.load();
  if (index < 0) return -1;
  if (s.visibleLen < 0) return index < count ? index : -1;
  for (int i = 0; i < s.visibleLen && s.visible[i] < count; ++i)
    if (i == index) return s.visible[i];
  return -1;
}

int VisibleCount(const State& s) {
  if (s.visibleLen < 0) return s.deviceCount.load();
  int n = 0;
  while (n < s.visibleLen && s.visible[n] < s.deviceCount.load()) ++n;
  return n;
}

// CUDA's ordinal of device `physical` (its contexts' device), or the
// physical index for one CUDA does not see.
int CudaOrdinal(const State& s, int physical) {
  for (int i = 0; i < s.visibleLen; ++i)
    if (s.visible[i] == physical) return i;
  return physical;
}

Device* PhysicalDeviceLocked(State& s, int index) {
  if (index < 0 || index >= s.deviceCount) return nullptr;
  EnsureDevicesLocked(s, index + 1);
  return s.devices[index];
}

Device* DeviceLocked(State& s, int index) { return PhysicalDeviceLocked(s, PhysicalIndex(s, index)); }

// CUDA_VISIBLE_DEVICES: a comma list of device indices; the first entry that
// is no index (or repeats one) ends it.
void ReadVisibleDevices(State& s, const char* v) {
  s.visibleLen = 0;
  const char* p = v;
  while (s.visibleLen < kMaxDevices) {
    while (*p == ' ') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) break;
    int n = 0;
    while (std::isdigit(static_cast<unsigned char>(*p)) && n < kMaxDevices) n = n * 10 + (*p++ - '0');
    while (*p == ' ') ++p;
    if (n >= kMaxDevices || (*p != ',' && *p != '\0')) break;
    if (std::find(s.visible, s.visible + s.visibleLen, n) != s.visible + s.visibleLen) break;
    s.visible[s.visibleLen++] = n;
    if (*p == '\0') break;
    ++p;
  }
}

void InitFromEnvironment() {
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire)) return;
  static std::once_flag once;
  std::call_once(once, [] {
    if (const char* p = std::getenv("SIMGPU_CALL_LOG"); p && *p) Log().openFile(p);
    if (const char* n = std::getenv("SIMGPU_DEVICE_COUNT")) {
      int v = std::atoi(n);
      if (v >= 0 && v <= 16) S().deviceCount = v;
    }
    if (const char* v = std::getenv("CUDA_VISIBLE_DEVICES")) ReadVisibleDevices(S(), v);
    if (const char* iv = std::getenv("SIMGPU_DELIVERY_INTERVAL_MS")) S().intervalMs = std::max(0, std::atoi(iv));
    if (const char* m = std::getenv("SIMGPU_DELIVERY"); m && std::strcmp(m, "periodic") == 0)
      S().deliveryMode = SIMGPU_DELIVERY_PERIODIC;
    done.store(true, std::memory_order_release);
  });
}

bool CallbackEnabledLocked(const State& s, int domain, uint32_t cbid) {
  if (!s.subscribed || !s.callback) return false;
  auto it = s.callbackOverride.find({domain, cbid});
  if (it != s.callbackOverride.end()) return it->second;
  return domain > 0 && domain < CUPTI_CB_DOMAIN_SIZE && s.domainAll[domain];
}

// Locked: republishes the enabled bits after the subscription changed. Each
// word is stored once, so a reader never sees a bit that stays set go clear.
void PublishCallbacksLocked(State& s) {
  for (int d = 0; d < CUPTI_CB_DOMAIN_SIZE; ++d) {
    uint64_t words[kCbidBits / 64];
    std::fill(std::begin(words), std::end(words), s.subscribed && s.domainAll[d] ? ~0ull : 0ull);
    for (const auto& [key, on] : s.callbackOverride) {
      if (key.first != d || key.second >= kCbidBits) continue;
      const uint64_t bit = 1ull << (key.second % 64);
      words[key.second / 64] = on && s.subscribed ? words[key.second / 64] | bit : words[key.second / 64] & ~bit;
    }
    for (uint32_t w = 0; w < kCbidBits / 64; ++w) s.enabledBits[d][w].store(words[w], std::memory_order_release);
  }
}

// The subscriber to call for domain/cbid, or false when none is enabled.
// Reads the published copy; only callback ids beyond it take the mutex.
bool EnabledSubscriber(int domain, uint32_t cbid, CUpti_CallbackFunc* cb, void** user) {
  if (domain <= CUPTI_CB_DOMAIN_INVALID || domain >= CUPTI_CB_DOMAIN_SIZE) return false;
  State& s = S();
  if (cbid >= kCbidBits) {
    std::lock_guard<std::mutex> lk(s.mu);
    if (!CallbackEnabledLocked(s, domain, cbid)) return false;
    *cb = s.callback;
    *user = s.userdata;
    return true;
  }
  const Subscriber* sub = s.live.load(std::memory_order_acquire);
  if (!sub || !sub->callback) return false;
  if (!((s.enabledBits[domain][cbid / 64].load(std::memory_order_acquire) >> (cbid % 64)) & 1)) return false;
  *cb = sub->callback;
  *user = sub->userdata;
  return true;
}

size_t AlignUp(size_t n) { return (n + 7) & ~size_t(7); }

// ---- delivery ----------------------------------------------------------

// Takes the records a delivery may hand out now, in the order they were
// queued (or shuffled); counts them in transit. Caller holds DeliveryMutex,
// not the state mutex.
std::vector<Pending> TakeDeliverable(bool flush, std::vector<uint8_t>& store) {
  State& s = S();
  int policies[CUPTI_ACTIVITY_KIND_COUNT];
  unsigned seed;
  uint64_t round = 0;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    std::copy(std::begin(s.policy), std::end(s.policy), std::begin(policies));
    seed = s.shuffleSeed;
    if (seed != 0) round = s.shuffleRound++;
  }
  const uint64_t now = Now();
  Records& r = R();
  std::vector<Pending> out;
  std::vector<Queued> keep;
  for (RecordQueue& q : r.queues) {
    // Sorted out of the queue's lock, so that its thread can go on queueing;
    // the records stay counted as queued until the sorting is done.
    std::vector<Queued> taken;
    {
      std::lock_guard<QueueLock> lk(q.mu);
      if (q.q.empty()) continue;
      taken.swap(q.q);
      q.q.swap(q.spare);
      q.sorting = taken.size();
      r.queued.fetch_add(static_cast<int64_t>(q.unpublished));
      q.unpublished = 0;
    }
    const size_t before = out.size();
    for (auto& p : taken) {
      int policy = p.kind < CUPTI_ACTIVITY_KIND_COUNT ? policies[p.kind] : SIMGPU_DELIVER_NORMAL;
      if (p.readyAt > now) {
        keep.push_back(std::move(p));
      } else if (policy == SIMGPU_DELIVER_NEVER) {
        Release(p);  // produced, never handed out
      } else if (policy == SIMGPU_DELIVER_LATE && (flush || !p.passedFlush)) {
        if (flush) p.passedFlush = true;
        keep.push_back(std::move(p));
      } else {
        const size_t at = store.size();
        store.insert(store.end(), p.bytes, p.bytes + p.size);
        out.push_back(Pending{at, p.size, p.readyAt, p.seq, p.kind});
        Release(p);
      }
    }
    const size_t gone = taken.size() - keep.size();
    taken.clear();
    std::lock_guard<QueueLock> lk(q.mu);
    // Kept records go back ahead of those queued meanwhile, copied into the
    // open chunk: one waiting record must not hold a whole chunk.
    if (!keep.empty()) {
      for (Queued& k : keep) {
        const uint8_t* moved = Place(q, k.bytes, k.size);
        Release(k);
        k.bytes = moved;
      }
      keep.insert(keep.end(), q.q.begin(), q.q.end());
      q.q.swap(keep);
      keep.clear();
    }
    // The larger storage waits for the next producer; a burst's is not kept.
    if (taken.capacity() > q.spare.capacity() && taken.capacity() <= kSpareEntries) q.spare.swap(taken);
    // In transit as it leaves the queue: a reader never counts a record out.
    s.inTransit.fetch_add(out.size() - before);
    q.sorting = 0;
    r.queued.fetch_sub(static_cast<int64_t>(gone));
  }
  // Each queue's records are in order already; equal times keep the queues' order.
  std::stable_sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) { return a.seq < b.seq; });
  if (seed != 0 && out.size() > 1) {
    std::mt19937_64 rng(seed + 7919 * round);
    std::shuffle(out.begin(), out.end(), rng);
  }
  return out;
}

// Hands a closed buffer to its owner. Caller holds DeliveryMutex.
void Complete(const ClientBuffer& done) {
  {
    std::lock_guard<std::mutex> lk(S().mu);
    ++S().buffersCompleted;
    if (t_onSimThread) ++S().buffersOnSimThread;
  }
  static const bool trace = std::getenv("SIMGPU_TRACE") != nullptr;
  if (trace)
    std::fprintf(stderr, "simgpu: buffer of %zu records (%zu bytes)%s\n", done.count, done.used,
                 t_onSimThread ? " on the simulator thread" : "");
  done.complete(nullptr, 0, done.buf, done.size, done.used);
}

// Hands back the buffers of the completion queue whose records are all
// complete, each thread's in the order they were closed. Caller holds
// DeliveryMutex. Returns the records handed back.
size_t CompleteClosed() {
  Buffers& bs = B();
  size_t records = 0;
  std::vector<const void*> waiting;  // threads with an earlier buffer still incomplete
  size_t from = 0;                   // the buffers before it wait
  while (bs.doneCount.load(std::memory_order_relaxed) > from) {
    ClientBuffer b;
    {
      std::lock_guard<std::mutex> lk(bs.doneMu);
      const uint64_t now = Now();
      size_t i = from;
      for (; i < bs.done.size(); ++i) {
        const ClientBuffer& c = bs.done[i];
        const bool behind = std::find(waiting.begin(), waiting.end(), c.origin) != waiting.end();
        if (!behind && c.readyAt <= now) break;
        if (!behind) waiting.push_back(c.origin);
      }
      if (i == bs.done.size()) break;
      b = bs.done[i];
      bs.done.erase(bs.done.begin() + static_cast<std::ptrdiff_t>(i));
      bs.doneCount.store(bs.done.size(), std::memory_order_relaxed);
      from = i;
    }
    records += b.count;
    Complete(b);
  }
  return records;
}

// Queues every partly filled buffer for completion, as a flush does.
void CloseAllPartlyFilled() {
  Buffers& bs = B();
  std::lock_guard<std::mutex> lk(bs.mu);
  auto close = [](ThreadBuffer& tb) {
    std::lock_guard<QueueLock> tl(tb.mu);
    if (tb.b.count > 0) CloseLocked(tb);
  };
  close(bs.delivery);  // first: a thread's device records were made before its later ones
  for (ThreadBuffer* tb : bs.all) close(*tb);
}

// Moves every time a record holds by `shift` (0 stays: an unknown time).
void ShiftTimestamps(uint8_t* rec, size_t size, int64_t shift) {
  uint32_t kind;
  std::memcpy(&kind, rec, sizeof kind);
  auto move = [&](size_t offset) {
    if (offset + sizeof(uint64_t) > size) return;
    uint64_t t;
    std::memcpy(&t, rec + offset, sizeof t);
    if (t == 0) return;
    t += static_cast<uint64_t>(shift);
    std::memcpy(rec + offset, &t, sizeof t);
  };
#define SIMGPU_SPAN(type) \
  move(offsetof(type, start)); \
  move(offsetof(type, end))
  switch (kind) {
    case CUPTI_ACTIVITY_KIND_MEMCPY: SIMGPU_SPAN(CUpti_ActivityMemcpy6); break;
    case CUPTI_ACTIVITY_KIND_MEMCPY2: SIMGPU_SPAN(CUpti_ActivityMemcpyPtoP4); break;
    case CUPTI_ACTIVITY_KIND_MEMSET: SIMGPU_SPAN(CUpti_ActivityMemset4); break;
    case CUPTI_ACTIVITY_KIND_KERNEL:
    case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      SIMGPU_SPAN(CUpti_ActivityKernel10);
      move(offsetof(CUpti_ActivityKernel10, completed));
      move(offsetof(CUpti_ActivityKernel10, queued));
      move(offsetof(CUpti_ActivityKernel10, submitted));
      break;
    case CUPTI_ACTIVITY_KIND_DRIVER:
    case CUPTI_ACTIVITY_KIND_RUNTIME:
    case CUPTI_ACTIVITY_KIND_INTERNAL_LAUNCH_API: SIMGPU_SPAN(CUpti_ActivityAPI); break;
    case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION: SIMGPU_SPAN(CUpti_ActivitySynchronization2); break;
    case CUPTI_ACTIVITY_KIND_GRAPH_TRACE: SIMGPU_SPAN(CUpti_ActivityGraphTrace2); break;
    case CUPTI_ACTIVITY_KIND_MARKER: move(offsetof(CUpti_ActivityMarker2, timestamp)); break;
    case CUPTI_ACTIVITY_KIND_MEMORY2: move(offsetof(CUpti_ActivityMemory4, timestamp)); break;
    default: break;
  }
#undef SIMGPU_SPAN
}

// Puts a record in `tb`'s buffer, asking the client for one on this thread
// when it has none or its buffer is full; a full buffer goes to the
// completion queue. A record the client gives no buffer for, or one larger
// than the buffer, is dropped and counted. Returns whether it was placed.
bool PlaceInBuffer(ThreadBuffer& tb, const BufferCallbacks& cbs, const void* rec, size_t size, uint64_t readyAt) {
  const size_t need = AlignUp(size);
  // With the client's clock, the simulator's times map onto it as records are
  // stored, as CUPTI maps device times onto the host's.
  int64_t shift = 0;
  if (auto clock = S().timestampCallback.load(std::memory_order_acquire))
    shift = static_cast<int64_t>(clock() - Now());
  tb.mu.lock();
  // A buffer of callbacks registered earlier goes back to its own owner.
  if (tb.b.buf && (tb.b.complete != cbs.completed || tb.b.used + need > tb.b.size)) CloseLocked(tb);
  if (!tb.b.buf) {
    tb.mu.unlock();  // the client's callback runs without the simulator's locks
    uint8_t* buf = nullptr;
    size_t bytes = 0, maxRecords = 0;
    cbs.requested(&buf, &bytes, &maxRecords);
    if (!buf || bytes == 0) {
      CountDropped(1);
      return false;
    }
    size_t limit = S().maxPerBuffer.load(std::memory_order_relaxed);
    if (maxRecords != 0 && (limit == 0 || maxRecords < limit)) limit = maxRecords;
    tb.mu.lock();
    CloseLocked(tb);  // none: only this thread fills it
    tb.b = ClientBuffer{buf, bytes, 0, 0, limit, cbs.completed, 0, &tb};
  }
  if (tb.b.used + need > tb.b.size) {  // larger than a whole buffer
    tb.mu.unlock();
    CountDropped(1);
    return false;
  }
  uint8_t* at = tb.b.buf + tb.b.used;
  std::memcpy(at, rec, size);
  if (need != size) std::memset(at + size, 0, need - size);
  if (shift) ShiftTimestamps(at, size, shift);
  tb.b.used += need;
  ++tb.b.count;
  tb.b.readyAt = std::max(tb.b.readyAt, readyAt);
  if (tb.b.limit != 0 && tb.b.count >= tb.b.limit) CloseLocked(tb);
  tb.mu.unlock();
  return true;
}


// Stores the records a delivery took, handing back each buffer that fills up
// at once. Caller holds DeliveryMutex, not the state mutex. Returns the
// records handed back meanwhile.
size_t DeliverRecords(std::vector<Pending>& recs, const std::vector<uint8_t>& store) {
  State& s = S();
  const BufferCallbacks* cbs = s.buffers.load(std::memory_order_acquire);
  if (!cbs) {
    CountDropped(recs.size());
    s.inTransit = 0;
    return 0;
  }
  size_t handed = 0;
  ThreadBuffer& tb = B().delivery;
  size_t closed = B().doneCount.load(std::memory_order_relaxed);
  for (size_t i = 0; i < recs.size(); ++i) {
    PlaceInBuffer(tb, *cbs, store.data() + recs[i].at, recs[i].size, 0);  // taken when complete
    // Held before no longer in transit: a reader never counts the record out.
    s.inTransit.store(recs.size() - i - 1);
    if (B().doneCount.load(std::memory_order_relaxed) > closed) {
      handed += CompleteClosed();
      closed = B().doneCount.load(std::memory_order_relaxed);
    }
  }
  s.inTransit.store(0);
  return handed;
}

// `flush`: a client flush (late records wait); `partial`: the partly filled
// buffers are handed back too. Returns the records handed back.
size_t DeliverNow(bool flush, bool partial) {
  std::lock_guard<std::recursive_mutex> dl(DeliveryMutex());
  // The full buffers first: the client has them back before more records come.
  size_t handed = CompleteClosed();
  std::vector<uint8_t> store;
  store.swap(KeptStore());
  store.clear();
  std::vector<Pending> recs = TakeDeliverable(flush, store);
  handed += DeliverRecords(recs, store);
  if (store.capacity() <= kKeptStoreBytes && store.capacity() > KeptStore().capacity()) store.swap(KeptStore());
  if (partial) CloseAllPartlyFilled();
  return handed + CompleteClosed();
}

// The simulator's activity thread: every `intervalMs`, and every flush period
// the client set, it stores the records the device completed in its own
// buffer and hands back the buffers that filled up, its own and the
// launching threads'. Only the periodic mode also hands back the partly
// filled ones: CUPTI's periodic flush returns full buffers alone. Requests of
// simgpu_deliver_now are served at once, partly filled buffers included.
// The activity thread is wanted while a tool is subscribed or a kind is on.
bool WorkerWanted(const State& s) {
  if (s.subscribed) return true;
  for (const auto& k : s.kinds)
    if (k.load(std::memory_order_relaxed)) return true;
  return false;
}

// With no subscriber and no kind enabled there is nothing new to record: the
// thread ends once it has served what was asked (a flush hands back the rest
// on the caller's thread), and comes back with a subscriber or a kind. A
// thread of CUPTI's that outlived every tool would keep a process whose own
// threads have all ended alive.
void WorkerLoop() {
  t_onSimThread = true;
  State& s = S();
  std::unique_lock<std::mutex> lk(s.mu);
  auto lastFlush = std::chrono::steady_clock::now();
  while (!s.workerStop) {
    if (!WorkerWanted(s) && s.deliverRequests == s.deliverDone) break;
    int wait = s.intervalMs;
    if (s.flushPeriodMs > 0 && (wait == 0 || static_cast<int>(s.flushPeriodMs) < wait))
      wait = static_cast<int>(s.flushPeriodMs);
    if (wait > 0) {
      // A request made while the last pass ran is served at once, not a period later.
      s.workerCv.wait_for(lk, std::chrono::milliseconds(wait),
                          [&] { return s.workerStop || s.deliverRequests != s.deliverDone || !WorkerWanted(s); });
    } else {
      s.workerCv.wait(lk, [&] {
        return s.workerStop || s.deliverRequests != s.deliverDone || s.intervalMs > 0 || s.flushPeriodMs > 0 ||
               !WorkerWanted(s);
      });
    }
    if (s.workerStop) break;
    uint64_t target = s.deliverRequests;
    const auto now = std::chrono::steady_clock::now();
    const bool periodFlush =
        s.flushPeriodMs > 0 && now - lastFlush >= std::chrono::milliseconds(s.flushPeriodMs);
    if (periodFlush) lastFlush = now;
    const bool requested = target != s.deliverDone;
    const bool partial = requested || s.deliveryMode == SIMGPU_DELIVERY_PERIODIC;
    if (!requested && s.intervalMs == 0 && !periodFlush) continue;
    lk.unlock();
    size_t n = DeliverNow(false, partial);
    lk.lock();
    if (requested) {
      s.served[s.passesServed++ % State::kServedKept] = {target, n};
      s.deliverDone = target;
      s.doneCv.notify_all();
    }
  }
  s.workerRunning = false;
  s.doneCv.notify_all();
}

pid_t g_workerPid = 0;  // a forked child has no worker to stop

void StopWorkerAtExit() {
  if (g_workerPid != getpid()) return;
  State& s = S();
  std::unique_lock<std::mutex> lk(s.mu);
  s.workerStop = true;
  s.workerCv.notify_all();
  s.doneCv.wait(lk, [&] { return !s.workerRunning; });
}

// The activity thread, when buffer callbacks are registered and it is not running.
void RunWorkerLocked(State& s) {
  if (!s.workerStarted || s.workerRunning || s.workerStop) return;
  s.workerRunning = true;
  std::thread(WorkerLoop).detach();
  if (g_workerPid != getpid()) {
    g_workerPid = getpid();
    std::atexit(StopWorkerAtExit);
  }
}

void StartWorkerLocked(State& s) {
  s.workerStarted = true;
  RunWorkerLocked(s);
}

}  // namespace

// ---- clock ----------------------------------------------------------------

// Never steps backwards, across threads too: CLOCK_MONOTONIC does not on any
// CPU, and the skip only grows. (A shared "latest value" written by every
// call made each thread's clock read wait for the others.)
uint64_t Now() { return MonotonicNs() - g_clockOrigin + g_clockSkip.v.load(); }

// The device clock runs with the host's: waiting for the device is waiting.
// Jumping it forward instead would put later device times past the host
// times the client reads after the wait.
void AdvanceTo(uint64_t t) {
  for (uint64_t now = Now(); now < t; now = Now())
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(t - now, 2000000)));
}

// ---- devices ----------------------------------------------------------------

int DeviceCount() {
  InitFromEnvironment();
  return VisibleCount(S());
}

int PhysicalDeviceCount() {
  InitFromEnvironment();
  return S().deviceCount.load();
}

bool WithDevice(int index, void (*fn)(Device&, void*), void* arg) {
  InitFromEnvironment();
  std::lock_guard<std::mutex> lk(S().mu);
  Device* d = DeviceLocked(S(), index);
  if (!d) return false;
  fn(*d, arg);
  g_deviceEpoch.fetch_add(1);  // the callback may have changed it
  return true;
}

bool WithPhysicalDevice(int index, void (*fn)(Device&, void*), void* arg) {
  InitFromEnvironment();
  std::lock_guard<std::mutex> lk(S().mu);
  Device* d = PhysicalDeviceLocked(S(), index);
  if (!d) return false;
  fn(*d, arg);
  g_deviceEpoch.fetch_add(1);
  return true;
}

CUctx_st* PrimaryContext(int device) {
  InitFromEnvironment();
  State& s = S();
  const int physical = PhysicalIndex(s, device);
  if (physical >= 0 && physical < kMaxDevices)
    if (Device* d = s.deviceSlots[physical].load(std::memory_order_acquire)) return &d->primary;
  std::lock_guard<std::mutex> lk(s.mu);
  Device* d = DeviceLocked(s, device);
  return d ? &d->primary : nullptr;
}

// ---- entry-point log and failures ------------------------------------------

namespace {

// The log entries' formats use %s, %d, %u, %zu and %llu with no flags or
// width; those are formatted here, as vsnprintf would, since every call
// formats one. Anything else goes to vsnprintf.
bool PlainFormat(const char* fmt) {
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == 'z') {
      ++p;
    } else if (p[0] == 'l' && p[1] == 'l') {
      p += 2;
    }
    if (*p != 'd' && *p != 'u' && *p != 's') return false;
    if (*p == 's' && (p[-1] == 'z' || p[-1] == 'l')) return false;
    if (*p == 'd' && p[-1] != '%') return false;
  }
  return true;
}

// Appends fmt formatted, whole.
void AppendPlain(std::string& out, const char* fmt, va_list ap) {
  char num[24];
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == 's') {
      const char* str = va_arg(ap, const char*);
      out += str ? str : "(null)";
    } else if (*p == 'd') {
      out.append(num, std::to_chars(num, num + sizeof num, va_arg(ap, int)).ptr);
    } else if (*p == 'u') {
      out.append(num, std::to_chars(num, num + sizeof num, va_arg(ap, unsigned)).ptr);
    } else if (*p == 'z') {
      ++p;
      out.append(num, std::to_chars(num, num + sizeof num, va_arg(ap, size_t)).ptr);
    } else {  // llu
      p += 2;
      out.append(num, std::to_chars(num, num + sizeof num, va_arg(ap, unsigned long long)).ptr);
    }
  }
}

// Writes "name(fmt formatted)" into out[0, cap) in one pass, for the plain
// conversions above. Returns its length, or 0 when a conversion is another
// or the entry does not fit (the caller formats it then as before).
size_t FormatShort(char* out, size_t cap, const char* name, const char* fmt, va_list ap) {
  size_t n = std::strlen(name);
  if (n + 2 > cap) return 0;
  std::memcpy(out, name, n);
  out[n++] = '(';
  char* const last = out + cap - 1;  // kept for the closing parenthesis
  auto number = [&](auto v) {
    const auto r = std::to_chars(out + n, last, v);
    if (r.ec != std::errc()) return false;
    n = static_cast<size_t>(r.ptr - out);
    return true;
  };
  for (const char* p = fmt; p && *p; ++p) {
    if (*p != '%') {
      if (out + n == last) return 0;
      out[n++] = *p;
      continue;
    }
    ++p;
    bool fits;
    if (*p == 's') {
      const char* str = va_arg(ap, const char*);
      if (!str) str = "(null)";
      const size_t len = std::strlen(str);
      fits = len <= static_cast<size_t>(last - (out + n));
      if (fits) {
        std::memcpy(out + n, str, len);
        n += len;
      }
    } else if (*p == 'd') {
      fits = number(va_arg(ap, int));
    } else if (*p == 'u') {
      fits = number(va_arg(ap, unsigned));
    } else if (p[0] == 'z' && p[1] == 'u') {
      ++p;
      fits = number(va_arg(ap, size_t));
    } else if (p[0] == 'l' && p[1] == 'l' && p[2] == 'u') {
      p += 2;
      fits = number(va_arg(ap, unsigned long long));
    } else {
      return 0;
    }
    if (!fits) return 0;
  }
  out[n++] = ')';
  return n;
}

// Room for a short entry and its result, formatted on the stack: the entry
// then takes one allocation of its own size.
constexpr size_t kShortEntry = 232;
constexpr size_t kResultRoom = 24;

}  // namespace

Call::Call(const char* name, const char* fmt, ...) {
  InitFromEnvironment();
  char shortEntry[kShortEntry];
  va_list ap;
  va_start(ap, fmt);
  va_list first;
  va_copy(first, ap);
  const size_t n = FormatShort(shortEntry, sizeof shortEntry, name, fmt, first);
  va_end(first);
  if (n != 0) {
    entry_.reserve(n + kResultRoom);
    entry_.assign(shortEntry, n);
  } else {
    entry_.reserve(80);
    entry_ = name;
    entry_ += '(';
  }
  if (fmt && n == 0) {
    if (PlainFormat(fmt)) {
      AppendPlain(entry_, fmt, ap);
    } else {
      // Whole, however long: a launch's sizes follow a kernel name of any length.
      va_list again;
      va_copy(again, ap);
      const int len = std::vsnprintf(nullptr, 0, fmt, ap);
      if (len > 0) {
        const size_t at = entry_.size();
        entry_.resize(at + static_cast<size_t>(len) + 1);
        std::vsnprintf(entry_.data() + at, static_cast<size_t>(len) + 1, fmt, again);
        entry_.resize(at + static_cast<size_t>(len));
      }
      va_end(again);
    }
  }
  va_end(ap);
  if (n == 0) entry_ += ')';
  State& s = S();
  if (s.failureRules.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.failures.find(name);
  if (it != s.failures.end() && it->second.count != 0) {
    failed_ = true;
    injected_ = it->second.result;
    if (it->second.count > 0 && --it->second.count == 0) s.failures.erase(it);
    s.failureRules.store(s.failures.size());
  }
}

Call Call::ForDevice(const char* name, int device) {
  Call c(name, "%d", device);
  if (!c.failed_ && S().failureRules.load(std::memory_order_acquire) != 0) {
    std::string key = std::string(name) + "@" + std::to_string(device);
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.failures.find(key);
    if (it != s.failures.end() && it->second.count != 0) {
      c.failed_ = true;
      c.injected_ = it->second.result;
      if (it->second.count > 0 && --it->second.count == 0) s.failures.erase(it);
      s.failureRules.store(s.failures.size());
    }
  }
  return c;
}

void Call::finish(long long result) {
  if (finished_) return;
  finished_ = true;
  char text[kResultRoom];
  text[0] = '=';
  entry_.append(text, static_cast<size_t>(std::to_chars(text + 1, text + sizeof text, result).ptr - text));
  Log().append(std::move(entry_));
}

void Call::note(const std::string& text) {
  if (finished_ || entry_.empty() || entry_.back() != ')') return;
  entry_.insert(entry_.size() - 1, (entry_[entry_.size() - 2] == '(' ? "" : ",") + text);
}

const char* Intern(const std::string& text) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.internMu);
  return s.interned.insert(text).first->c_str();
}

// ---- CUPTI ------------------------------------------------------------------

uint32_t ProcessId() { return MyIds().pid; }
uint32_t ThreadId() { return MyIds().tid; }

uint32_t NextCorrelationId() { return ++g_correlation.v; }
uint32_t NextId() { return ++g_ids.v; }

bool KindEnabled(CUpti_ActivityKind kind) {
  if (kind <= 0 || kind >= CUPTI_ACTIVITY_KIND_COUNT) return false;
  return S().kinds[kind].load(std::memory_order_acquire);
}

size_t RecordSize(uint32_t kind) {
  switch (kind) {
    case CUPTI_ACTIVITY_KIND_KERNEL:
    case CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL:
      return sizeof(CUpti_ActivityKernel10);
    case CUPTI_ACTIVITY_KIND_MEMCPY:
      return sizeof(CUpti_ActivityMemcpy6);
    case CUPTI_ACTIVITY_KIND_MEMCPY2:
      return sizeof(CUpti_ActivityMemcpyPtoP4);
    case CUPTI_ACTIVITY_KIND_MEMSET:
      return sizeof(CUpti_ActivityMemset4);
    case CUPTI_ACTIVITY_KIND_SYNCHRONIZATION:
      return sizeof(CUpti_ActivitySynchronization2);
    case CUPTI_ACTIVITY_KIND_MEMORY2:
      return sizeof(CUpti_ActivityMemory4);
    case CUPTI_ACTIVITY_KIND_GRAPH_TRACE:
      return sizeof(CUpti_ActivityGraphTrace2);
    case CUPTI_ACTIVITY_KIND_MARKER:
      return sizeof(CUpti_ActivityMarker2);
    case CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION:
      return sizeof(CUpti_ActivityExternalCorrelation);
    case CUPTI_ACTIVITY_KIND_RUNTIME:
    case CUPTI_ACTIVITY_KIND_DRIVER:
    case CUPTI_ACTIVITY_KIND_INTERNAL_LAUNCH_API:
      return sizeof(CUpti_ActivityAPI);
    case CUPTI_ACTIVITY_KIND_FUNCTION:
      return sizeof(CUpti_ActivityFunction);
    default:
      return 0;
  }
}

void QueueRecord(const void* rec, size_t size, uint64_t readyAt) { QueueRecordAt(rec, size, readyAt, Now()); }

void QueueRecordAt(const void* rec, size_t size, uint64_t readyAt, uint64_t now) {
  Records& r = R();
  bool lose = false;
  for (size_t n = r.loseNext.load(); n > 0 && !lose;) lose = r.loseNext.compare_exchange_weak(n, n - 1);
  if (lose) {
    CountDropped(1);
    return;
  }
  // Into this thread's buffer, unless a delivery policy or a shuffle is to
  // hold it.
  State& s = S();
  uint32_t kind;
  std::memcpy(&kind, rec, sizeof kind);
  if (s.perThreadBuffers.load(std::memory_order_relaxed) &&
      !s.shuffled.load(std::memory_order_relaxed) &&
      !(kind < CUPTI_ACTIVITY_KIND_COUNT && s.policyHolds[kind].load(std::memory_order_relaxed))) {
    const BufferCallbacks* cbs = s.buffers.load(std::memory_order_acquire);
    ThreadBuffer* tb = cbs ? MyThreadBuffer() : nullptr;
    if (tb) {
      // Most records fit the buffer the thread is filling, and need no clock of the client's.
      const size_t need = AlignUp(size);
      if (!s.timestampCallback.load(std::memory_order_acquire)) {
        tb->mu.lock();
        ClientBuffer& b = tb->b;
        if (b.buf && b.complete == cbs->completed && b.used + need <= b.size &&
            (b.limit == 0 || b.count + 1 < b.limit)) {
          std::memcpy(b.buf + b.used, rec, size);
          if (need != size) std::memset(b.buf + b.used + size, 0, need - size);
          b.used += need;
          ++b.count;
          b.readyAt = std::max(b.readyAt, readyAt);
          tb->mu.unlock();
          return;
        }
        tb->mu.unlock();
      }
      PlaceInBuffer(*tb, *cbs, rec, size, readyAt);
      return;
    }
  }
  if (r.queued.load(std::memory_order_relaxed) >= static_cast<int64_t>(kMaxPending)) {
    CountDropped(1);
    return;
  }
  if (size > sizeof(RecordChunk::data)) {
    std::fprintf(stderr, "simgpu: a record of %zu bytes cannot be queued\n", size);
    std::abort();
  }
  Queued p;
  p.readyAt = readyAt;
  p.size = static_cast<uint32_t>(size);
  p.kind = kind;
  RecordQueue& q = MyRecordQueue();
  std::lock_guard<QueueLock> lk(q.mu);
  p.bytes = Place(q, rec, size);
  // The clock orders records across queues (the caller's read of it: it
  // only moves forward, across threads too); never backwards within one.
  p.seq = q.lastSeq = std::max(q.lastSeq, now);
  q.q.push_back(p);
  if (++q.unpublished == kCountStep) {
    r.queued.fetch_add(static_cast<int64_t>(kCountStep));
    q.unpublished = 0;
  }
}

namespace {
// The kind's setting, unless the function has one of its own.
bool ApiRecordWanted(CUpti_ActivityKind apiKind, CUpti_CallbackId cbid) {
  const uint8_t own =
      cbid < kApiRecordIds ? S().apiRecord[apiKind == CUPTI_ACTIVITY_KIND_RUNTIME][cbid].load(std::memory_order_acquire)
                           : 0;
  return own ? own == 1 : KindEnabled(apiKind);
}
}  // namespace

ApiCall::ApiCall(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, const char* function, const void* params,
                 const char* symbol, uint32_t correlationId)
    : domain_(domain),
      cbid_(cbid),
      function_(function),
      params_(params),
      symbol_(symbol),
      corr_(correlationId ? correlationId : NextCorrelationId()) {}

ApiCall::~ApiCall() {
  if (!exited_) exit(nullptr);
}

void ApiCall::enter() {
  PerThread* ts = ThreadState();
  ctx_ = !ts || ts->contexts.empty() ? nullptr : ts->contexts.back();
  CUpti_ActivityKind apiKind =
      domain_ == CUPTI_CB_DOMAIN_DRIVER_API ? CUPTI_ACTIVITY_KIND_DRIVER : CUPTI_ACTIVITY_KIND_RUNTIME;
  // The clock is read only for a record: a call nobody records costs no read.
  const bool wanted = ApiRecordWanted(apiKind, cbid_);
  if (wanted) start_ = Now();
  // External correlation: one record per kind with an id pushed on this thread.
  if (wanted && ts && !ts->external.empty() && KindEnabled(CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION)) {
    for (auto& [kind, stack] : ts->external) {
      if (stack.empty()) continue;
      CUpti_ActivityExternalCorrelation r{};
      r.kind = CUPTI_ACTIVITY_KIND_EXTERNAL_CORRELATION;
      r.externalKind = static_cast<CUpti_ExternalCorrelationKind>(kind);
      r.externalId = stack.back();
      r.correlationId = corr_;
      QueueRecordAt(&r, sizeof r, 0, start_);
    }
  }
  fire(CUPTI_API_ENTER, nullptr);
  // Enabled by the enter callback itself: the call is still recorded.
  if (!wanted && ApiRecordWanted(apiKind, cbid_)) start_ = Now();
}

void ApiCall::exit(void* returnValue) {
  if (exited_) return;
  exited_ = true;
  fire(CUPTI_API_EXIT, returnValue);
  CUpti_ActivityKind apiKind =
      domain_ == CUPTI_CB_DOMAIN_DRIVER_API ? CUPTI_ACTIVITY_KIND_DRIVER : CUPTI_ACTIVITY_KIND_RUNTIME;
  // A call that began before its kind was enabled has no record.
  if (start_ != 0 && ApiRecordWanted(apiKind, cbid_)) {
    CUpti_ActivityAPI r{};
    r.kind = apiKind;
    r.cbid = cbid_;
    const uint64_t now = Now();
    lastClock_ = now;
    const Ids& ids = MyIds();
    r.start = start_;
    r.end = std::max(now, start_ + 1);
    r.processId = ids.pid;
    r.threadId = ids.tid;
    r.correlationId = corr_;
    r.returnValue = returnValue ? *static_cast<uint32_t*>(returnValue) : 0;
    QueueRecordAt(&r, sizeof r, 0, now);
  }
}

void ApiCall::fire(CUpti_ApiCallbackSite site, void* returnValue) {
  CUpti_CallbackFunc cb;
  void* user;
  if (!EnabledSubscriber(domain_, cbid_, &cb, &user)) return;
  CUpti_CallbackData d{};
  d.callbackSite = site;
  d.functionName = function_;
  d.functionParams = params_;
  d.functionReturnValue = returnValue;
  d.symbolName = symbol_;
  d.context = ctx_;
  d.contextUid = ctx_ ? ctx_->id : 0;
  d.correlationData = &correlationData_;
  d.correlationId = corr_;
  cb(user, domain_, cbid_, &d);
}

void FireResource(CUpti_CallbackId cbid, CUcontext ctx, void* handle, void* descriptor) {
  CUpti_CallbackFunc cb;
  void* user;
  if (!EnabledSubscriber(CUPTI_CB_DOMAIN_RESOURCE, cbid, &cb, &user)) return;
  CUpti_ResourceData d{};
  d.context = ctx;
  d.resourceHandle.stream = static_cast<CUstream>(handle);
  d.resourceDescriptor = descriptor;
  cb(user, CUPTI_CB_DOMAIN_RESOURCE, cbid, &d);
}

namespace cupti {

CUptiResult Subscribe(CUpti_SubscriberHandle* sub, CUpti_CallbackFunc cb, void* user) {
  if (!sub) return CUPTI_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lk(S().mu);
  State& s = S();
  if (s.subscribed) return CUPTI_ERROR_MULTIPLE_SUBSCRIBERS_NOT_SUPPORTED;
  s.subscribed = true;
  s.callback = cb;
  s.userdata = user;
  std::fill(std::begin(s.domainAll), std::end(s.domainAll), false);
  s.callbackOverride.clear();
  PublishCallbacksLocked(s);
  // Pairs are few (one per callback and userdata the program ever used): reuse them.
  auto it = std::find_if(s.subscribers.begin(), s.subscribers.end(),
                         [&](const Subscriber* p) { return p->callback == cb && p->userdata == user; });
  if (it == s.subscribers.end()) it = s.subscribers.insert(s.subscribers.end(), new Subscriber{cb, user});
  s.live.store(*it, std::memory_order_release);
  *sub = reinterpret_cast<CUpti_SubscriberHandle>(&s);
  RunWorkerLocked(s);
  return CUPTI_SUCCESS;
}

CUptiResult Unsubscribe(CUpti_SubscriberHandle sub) {
  std::lock_guard<std::mutex> lk(S().mu);
  State& s = S();
  if (!s.subscribed || sub != reinterpret_cast<CUpti_SubscriberHandle>(&s)) return CUPTI_ERROR_INVALID_PARAMETER;
  s.live.store(nullptr, std::memory_order_release);
  s.subscribed = false;
  s.callback = nullptr;
  s.userdata = nullptr;
  std::fill(std::begin(s.domainAll), std::end(s.domainAll), false);
  s.callbackOverride.clear();
  PublishCallbacksLocked(s);
  s.workerCv.notify_all();
  return CUPTI_SUCCESS;
}

CUptiResult EnableCallback(uint32_t enable, CUpti_SubscriberHandle sub, CUpti_CallbackDomain domain,
                           CUpti_CallbackId cbid) {
  std::lock_guard<std::mutex> lk(S().mu);
  State& s = S();
  if (!s.subscribed || sub != reinterpret_cast<CUpti_SubscriberHandle>(&s)) return CUPTI_ERROR_INVALID_PARAMETER;
  if (domain <= CUPTI_CB_DOMAIN_INVALID || domain >= CUPTI_CB_DOMAIN_SIZE) return CUPTI_ERROR_INVALID_PARAMETER;
  s.callbackOverride[{domain, cbid}] = enable != 0;
  PublishCallbacksLocked(s);
  return CUPTI_SUCCESS;
}

CUptiResult EnableDomain(uint32_t enable, CUpti_SubscriberHandle sub, CUpti_CallbackDomain domain) {
  std::lock_guard<std::mutex> lk(S().mu);
  State& s = S();
  if (!s.subscribed || sub != reinterpret_cast<CUpti_SubscriberHandle>(&s)) return CUPTI_ERROR_INVALID_PARAMETER;
  if (domain <= CUPTI_CB_DOMAIN_INVALID || domain >= CUPTI_CB_DOMAIN_SIZE) return CUPTI_ERROR_INVALID_PARAMETER;
  s.domainAll[domain] = enable != 0;
  for (auto it = s.callbackOverride.begin(); it != s.callbackOverride.end();) {
    it = it->first.first == domain ? s.callbackOverride.erase(it) : std::next(it);
  }
  PublishCallbacksLocked(s);
  return CUPTI_SUCCESS;
}

bool CallbackState(CUpti_CallbackDomain domain, CUpti_CallbackId cbid) {
  std::lock_guard<std::mutex> lk(S().mu);
  return CallbackEnabledLocked(S(), domain, cbid);
}

CUptiResult RegisterBuffers(CUpti_BuffersCallbackRequestFunc req, CUpti_BuffersCallbackCompleteFunc comp) {
  if (!req || !comp) return CUPTI_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lk(S().mu);
  S().requested = req;
  S().completed = comp;
  S().bufferCallbacks.push_back(new BufferCallbacks{req, comp});
  S().buffers.store(S().bufferCallbacks.back(), std::memory_order_release);
  StartWorkerLocked(S());
  return CUPTI_SUCCESS;
}

CUptiResult SetKind(CUpti_ActivityKind kind, bool enable) {
  switch (kind) {
#define SIMGPU_CASE(name, value) case value:
    SIMGPU_LEGACY_PROFILER_KINDS(SIMGPU_CASE)
#undef SIMGPU_CASE
    return CUPTI_ERROR_LEGACY_PROFILER_NOT_SUPPORTED;
    default: break;
  }
  if (kind <= CUPTI_ACTIVITY_KIND_INVALID || kind >= CUPTI_ACTIVITY_KIND_COUNT) return CUPTI_ERROR_INVALID_KIND;
  std::lock_guard<std::mutex> lk(S().mu);
  S().kinds[kind].store(enable, std::memory_order_release);
  if (enable) RunWorkerLocked(S());
  S().workerCv.notify_all();
  // The kind overrides what was set per function before it.
  if (kind == CUPTI_ACTIVITY_KIND_DRIVER || kind == CUPTI_ACTIVITY_KIND_RUNTIME)
    for (auto& a : S().apiRecord[kind == CUPTI_ACTIVITY_KIND_RUNTIME]) a.store(0, std::memory_order_relaxed);
  return CUPTI_SUCCESS;
}

CUptiResult SetApiRecord(CUpti_CallbackDomain domain, CUpti_CallbackId cbid, bool enable) {
  const size_t limit =
      domain == CUPTI_CB_DOMAIN_DRIVER_API ? size_t(CUPTI_DRIVER_TRACE_CBID_SIZE) : size_t(CUPTI_RUNTIME_TRACE_CBID_SIZE);
  if (cbid == 0 || cbid >= limit) return CUPTI_ERROR_INVALID_PARAMETER;
  S().apiRecord[domain == CUPTI_CB_DOMAIN_RUNTIME_API][cbid].store(enable ? 1 : 2, std::memory_order_release);
  return CUPTI_SUCCESS;
}

uint64_t Timestamp() {
  auto clock = S().timestampCallback.load(std::memory_order_acquire);
  return clock ? clock() : Now();
}

CUptiResult SetTimestampCallback(uint64_t (*fn)()) {
  if (!fn) return CUPTI_ERROR_INVALID_PARAMETER;
  S().timestampCallback.store(fn, std::memory_order_release);
  return CUPTI_SUCCESS;
}

void SetEventDeviceTimestamps(bool enable) { S().eventDeviceTimestamps.store(enable); }
bool EventDeviceTimestamps() { return S().eventDeviceTimestamps.load(); }

bool BuffersRegistered() {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().requested && S().completed;
}

void FlushAll() {
  // A flush hands back every buffer with records on the calling thread, full
  // or not; it waits for a delivery in progress on the simulator thread. A
  // record still on the device (a kernel not yet ended) is in no buffer yet,
  // so a forced flush has no incomplete records to return either.
  DeliverNow(true, true);
}

void SetPerThreadBuffers(bool on) { S().perThreadBuffers.store(on, std::memory_order_release); }
bool PerThreadBuffers() { return S().perThreadBuffers.load(std::memory_order_acquire); }

void SetFlushPeriod(uint32_t ms) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().flushPeriodMs = ms;
  S().workerCv.notify_all();
}

void PushExternal(uint32_t kind, uint64_t id) {
  if (PerThread* ts = ThreadState()) ts->external[kind].push_back(id);
}

bool PopExternal(uint32_t kind, uint64_t* last) {
  PerThread* ts = ThreadState();
  if (!ts) return false;
  auto it = ts->external.find(kind);
  if (it == ts->external.end() || it->second.empty()) return false;
  if (last) *last = it->second.back();
  it->second.pop_back();
  if (it->second.empty()) ts->external.erase(it);
  return true;
}

size_t Dropped() { return R().dropped.load(); }

size_t TakeDropped() { return R().droppedUnread.exchange(0); }

bool ChipName(size_t device, std::string* out) {
  std::lock_guard<std::mutex> lk(S().mu);
  Device* d = DeviceLocked(S(), static_cast<int>(device));
  if (!d || d->chip.empty()) return false;
  *out = d->chip;
  return true;
}

}  // namespace cupti

// ---- contexts -------------------------------------------------------------

CUctx_st* CurrentContext() {
  PerThread* ts = ThreadState();
  return !ts || ts->contexts.empty() ? nullptr : ts->contexts.back();
}

void SetCurrentContext(CUctx_st* ctx) {
  PerThread* ts = ThreadState();
  if (!ts) return;
  auto& contexts = ts->contexts;
  if (contexts.empty()) {
    if (ctx) contexts.push_back(ctx);
  } else if (ctx) {
    contexts.back() = ctx;
  } else {
    contexts.pop_back();
  }
}

void PushContext(CUctx_st* ctx) {
  if (PerThread* ts = ThreadState()) ts->contexts.push_back(ctx);
}

CUctx_st* PopContext() {
  PerThread* ts = ThreadState();
  if (!ts || ts->contexts.empty()) return nullptr;
  CUctx_st* c = ts->contexts.back();
  ts->contexts.pop_back();
  return c;
}

bool RuntimeAvailable() {
  static std::once_flag teardown;
  std::call_once(teardown, [] { std::atexit(TearDownRuntimeAtExit); });
  return !g_runtimeTornDown.load() && ThreadState() != nullptr;
}

int RuntimeDevice() { return t_runtimeDevice; }
void SetRuntimeDevice(int d) { t_runtimeDevice = d; }

namespace {
// Fires a module's load or unload callback with its cubin; a compressed one
// is unpacked for the callback's length (CUPTI's pointer is valid only then).
// One that no longer unpacks (the program changed its image) goes out empty.
void FireModule(CUpti_CallbackId cbid, CUctx_st* ctx, CUmod_st* m) {
  CUpti_ModuleResourceData md{};
  md.moduleId = m->id;
  md.cubinSize = m->cubinSize;
  md.pCubin = m->cubin;
  std::unique_ptr<char[]> unpacked;
  if (m->frame) {
    unpacked.reset(new (std::nothrow) char[m->cubinSize]);
    const size_t got = unpacked ? ZSTD_decompress(unpacked.get(), m->cubinSize, m->frame, m->frameSize) : 0;
    if (unpacked && !ZSTD_isError(got) && got == m->cubinSize) {
      md.pCubin = unpacked.get();
    } else {
      md.cubinSize = 0;
    }
  }
  FireResource(cbid, ctx, m, &md);
}

CUmod_st* NewModule(const ModuleImage& image) {
  auto* m = new CUmod_st();
  m->id = NextId();
  m->cubin = image.frame ? nullptr : image.cubin;
  m->cubinSize = image.size;
  m->frame = image.frame;
  m->frameSize = image.frameSize;
  return m;
}
}  // namespace

bool EagerModuleLoading() {
  static const bool eager = [] {
    const char* v = std::getenv("CUDA_MODULE_LOADING");
    return v && std::strcmp(v, "EAGER") == 0;
  }();
  return eager;
}

void LoadModulesInto(CUctx_st* ctx) {
  std::vector<CUmod_st*> mods;
  bool created = false;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    if (!ctx->modulesLoaded) {
      ctx->modulesLoaded = true;
      created = true;
      if (EagerModuleLoading()) mods = S().modules;
    }
  }
  if (!created) return;
  FireResource(CUPTI_CBID_RESOURCE_CONTEXT_CREATED, ctx, nullptr, nullptr);
  for (CUmod_st* m : mods) {
    {
      std::lock_guard<std::mutex> lk(S().mu);
      ++S().modulesLoaded;
    }
    FireModule(CUPTI_CBID_RESOURCE_MODULE_LOADED, ctx, m);
  }
}

void FireModuleUnload(CUmod_st* m, CUctx_st* ctx) { FireModule(CUPTI_CBID_RESOURCE_MODULE_UNLOAD_STARTING, ctx, m); }

void UnloadModulesFrom(CUctx_st* ctx) {
  std::vector<CUmod_st*> mods;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    if (!ctx->modulesLoaded) return;
    ctx->modulesLoaded = false;
    ctx->runtimeHeld = false;
    g_unloadEpoch.fetch_add(1);
    if (EagerModuleLoading()) {
      mods = S().modules;
    } else {
      for (CUmod_st* m : S().modules)
        if (S().lazyLoaded.erase({ctx, m})) mods.push_back(m);
    }
  }
  for (CUmod_st* m : mods) FireModuleUnload(m, ctx);
  FireResource(CUPTI_CBID_RESOURCE_CONTEXT_DESTROY_STARTING, ctx, nullptr, nullptr);
}

bool RuntimeUses(CUctx_st* ctx) {
  std::lock_guard<std::mutex> lk(S().mu);
  return ctx->runtimeHeld;
}

CUctx_st* EnsureRuntimeContext() {
  CUctx_st* primary = PrimaryContext(t_runtimeDevice);
  PerThread* ts = ThreadState();
  if (!primary || !ts) return nullptr;
  if (ts->contexts.empty()) ts->contexts.push_back(primary);
  // The runtime works in the current context; a created one gets its modules
  // too. The context this thread last found loaded stays so
  // until an unload.
  CUctx_st* current = ts->contexts.back();
  thread_local CUctx_st* loaded = nullptr;
  thread_local uint64_t loadedEpoch = 0;
  const uint64_t epoch = g_unloadEpoch.load(std::memory_order_acquire);
  if (loaded != current || loadedEpoch != epoch) {
    LoadModulesInto(primary);
    {
      std::lock_guard<std::mutex> lk(S().mu);
      primary->runtimeHeld = true;
    }
    if (!current->primary) LoadModulesInto(current);
    loaded = current;
    loadedEpoch = epoch;
  }
  return current;
}

// ---- modules and functions -------------------------------------------------

CUmod_st* RegisterModule(const ModuleImage& image) {
  CUmod_st* m = NewModule(image);
  std::vector<CUctx_st*> live;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    m->registered = true;
    S().modules.push_back(m);
    for (Device* d : S().devices)
      if (d->primary.modulesLoaded && EagerModuleLoading()) live.push_back(&d->primary);
  }
  for (CUctx_st* ctx : live) {
    {
      std::lock_guard<std::mutex> lk(S().mu);
      ++S().modulesLoaded;
    }
    FireModule(CUPTI_CBID_RESOURCE_MODULE_LOADED, ctx, m);
  }
  return m;
}

bool UseFunction(const CUfunc_st* f, CUctx_st* ctx) {
  if (!f || !f->module || !f->module->registered || !ctx || EagerModuleLoading()) return false;
  thread_local const CUmod_st* lastModule = nullptr;
  thread_local const CUctx_st* lastCtx = nullptr;
  thread_local uint64_t lastEpoch = 0;
  const uint64_t epoch = g_unloadEpoch.load(std::memory_order_acquire);
  if (f->module == lastModule && ctx == lastCtx && epoch == lastEpoch) return false;
  bool load = false;
  {
    std::lock_guard<std::mutex> lk(S().mu);
    if (!ctx->modulesLoaded) return false;  // the context's own loading comes first
    load = S().lazyLoaded.insert({ctx, f->module}).second;
    if (load) ++S().modulesLoaded;
  }
  if (load) FireModule(CUPTI_CBID_RESOURCE_MODULE_LOADED, ctx, f->module);
  lastModule = f->module;
  lastCtx = ctx;
  lastEpoch = epoch;
  return load;
}

CUmod_st* LoadModuleNow(const ModuleImage& image, CUctx_st* ctx) {
  CUmod_st* m = NewModule(image);
  {
    std::lock_guard<std::mutex> lk(S().mu);
    ++S().modulesLoaded;
    S().ownedModules.push_back(m);
  }
  FireModule(CUPTI_CBID_RESOURCE_MODULE_LOADED, ctx, m);
  return m;
}

CUfunc_st* RegisterFunction(const void* hostFun, const char* mangledName, CUmod_st* module) {
  const char* name = Intern(mangledName ? mangledName : "");
  std::lock_guard<std::mutex> lk(S().mu);
  CUfunc_st* f = nullptr;
  if (hostFun) {
    CUfunc_st*& slot = S().hostFunctions[hostFun];
    if (!slot) slot = new CUfunc_st();
    f = slot;  // a host function registered again keeps its handle
  } else {
    f = new CUfunc_st();
    S().ownedFunctions.push_back(f);
  }
  f->name = name;
  f->module = module;
  f->maxThreads.store(-1, std::memory_order_relaxed);  // read again from this image
  if (module) S().moduleFunctions.emplace(module, f);
  return f;
}

void RetainStream(CUstream_st* s) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().ownedStreams.push_back(s);
}

CUfunc_st* FunctionForHost(const void* hostFun) {
  // A host function keeps its handle for good once registered.
  thread_local const void* lastHost = nullptr;
  thread_local CUfunc_st* lastFunc = nullptr;
  if (hostFun && hostFun == lastHost) return lastFunc;
  std::lock_guard<std::mutex> lk(S().mu);
  auto it = S().hostFunctions.find(hostFun);
  if (it == S().hostFunctions.end()) return nullptr;
  lastHost = hostFun;
  lastFunc = it->second;
  return it->second;
}

CUfunc_st* FunctionInModule(CUmod_st* module, const char* name) {
  {
    std::lock_guard<std::mutex> lk(S().mu);
    auto range = S().moduleFunctions.equal_range(module);
    for (auto it = range.first; it != range.second; ++it)
      if (std::strcmp(it->second->name, name) == 0) return it->second;
  }
  if (module->named) return nullptr;
  // A module loaded from a raw image: any name is accepted and remembered.
  return RegisterFunction(nullptr, name, module);
}

// ---- streams and work model ------------------------------------------------

CUstream_st* ResolveStream(CUstream s, bool perThread) {
  if (s && s != cudaStreamLegacy && s != cudaStreamPerThread) return s;
  // A created context has a NULL stream of its own.
  if (CUctx_st* ctx = CurrentContext(); ctx && !ctx->primary) {
    static std::mutex ctxMu;
    std::lock_guard<std::mutex> lk(ctxMu);
    if (!ctx->legacy) {
      auto* st = new CUstream_st();
      st->device = ctx->device;
      st->id = NextId();
      st->contextId = ctx->id;
      ctx->legacy = st;
    }
    return ctx->legacy;
  }
  static std::atomic<CUstream_st*> legacy[16] = {};
  static std::atomic<CUstream_st*> perThreadDefault[16] = {};
  static std::mutex mu;
  int dev = std::clamp(RuntimeDevice(), 0, 15);
  bool pt = perThread || s == cudaStreamPerThread;
  std::atomic<CUstream_st*>& slot = pt ? perThreadDefault[dev] : legacy[dev];
  if (CUstream_st* made = slot.load(std::memory_order_acquire)) return made;
  std::lock_guard<std::mutex> lk(mu);
  if (!slot.load()) {
    auto* st = new CUstream_st();
    st->device = dev;
    st->id = pt ? 8 : 7;  // default-stream ids as CUPTI reports them
    slot.store(st, std::memory_order_release);
  }
  return slot.load();
}

uint64_t KernelDuration(const char* name, uint64_t blocks) {
  uint64_t base = 10000, per = 0;
  if (S().kernelRuleCount.load(std::memory_order_acquire) == 0) return base + per * blocks;
  std::lock_guard<std::mutex> lk(S().mu);
  for (const auto& r : S().kernelRules) {
    if (r.part.empty() || (name && std::strstr(name, r.part.c_str()))) {
      base = r.base;
      per = r.perBlock;
    }
  }
  return base + per * blocks;
}

uint64_t CopyDuration(uint64_t bytes) {
  const State::CopyModel& m = *S().copyModel.load(std::memory_order_acquire);
  double d = static_cast<double>(m.base);
  if (m.bytesPerNs > 0) d += static_cast<double>(bytes) / m.bytesPerNs;
  return static_cast<uint64_t>(d);
}

uint64_t ScheduleOnStream(CUstream_st* s, uint64_t duration, uint64_t* end) {
  return ScheduleOnStreamAt(s, duration, Now(), end);
}

uint64_t ScheduleOnStreamAt(CUstream_st* s, uint64_t duration, uint64_t now, uint64_t* end) {
  std::atomic<uint64_t>& tail = TailOf((uint64_t(s->device) << 32) | s->id);
  uint64_t seen = tail.load(), start, next;
  do {
    start = std::max(now + 500, seen);
    next = start + std::max<uint64_t>(duration, 1);
  } while (!tail.compare_exchange_weak(seen, next));
  *end = next;
  return start;
}

uint64_t StreamTail(CUstream_st* s) {
  std::lock_guard<std::mutex> lk(T().mu);
  auto it = T().tails.find((uint64_t(s->device) << 32) | s->id);
  return it == T().tails.end() ? 0 : it->second.tail.load();
}

uint64_t DeviceTail(int device) {
  std::lock_guard<std::mutex> lk(T().mu);
  uint64_t t = 0;
  for (auto& [k, v] : T().tails)
    if (static_cast<int>(k >> 32) == device) t = std::max(t, v.tail.load());
  return t;
}

// ---- host functions in streams ----------------------------------------------

namespace {

struct HostWork {
  uint64_t key;  // device << 32 | stream id
  uint64_t readyAt;
  std::function<void()> fn;
};

// One simulator thread runs the host functions of every stream, each once the
// work before it in its stream is done; per stream they run in stream order.
struct HostQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable doneCv;
  std::deque<HostWork> queue;
  std::unordered_map<uint64_t, uint64_t> queued;
  std::unordered_map<uint64_t, uint64_t> done;
  bool started = false;
};

HostQueue& HQ() {
  static auto* h = new HostQueue();  // the thread uses it until the process ends
  return *h;
}

void HostWorkerLoop() {
  HostQueue& h = HQ();
  std::unique_lock<std::mutex> lk(h.mu);
  for (;;) {
    h.cv.wait(lk, [&] { return !h.queue.empty(); });
    HostWork w = std::move(h.queue.front());
    h.queue.pop_front();
    lk.unlock();
    AdvanceTo(w.readyAt);
    w.fn();
    lk.lock();
    ++h.done[w.key];
    h.doneCv.notify_all();
  }
}

uint64_t StreamKey(const CUstream_st* s) { return (uint64_t(s->device) << 32) | s->id; }

}  // namespace

void EnqueueHostFunction(CUstream_st* s, std::function<void()> fn) {
  uint64_t end = 0;
  const uint64_t start = ScheduleOnStream(s, 1000, &end);
  HostQueue& h = HQ();
  std::lock_guard<std::mutex> lk(h.mu);
  if (!h.started) {
    h.started = true;
    std::thread(HostWorkerLoop).detach();
  }
  const uint64_t key = StreamKey(s);
  ++h.queued[key];
  h.queue.push_back(HostWork{key, start, std::move(fn)});
  h.cv.notify_one();
}

void WaitHostFunctions(int device, const CUstream_st* s) {
  HostQueue& h = HQ();
  std::unique_lock<std::mutex> lk(h.mu);
  std::vector<std::pair<uint64_t, uint64_t>> targets;
  for (const auto& [key, n] : h.queued) {
    if (s ? key == StreamKey(s) : static_cast<int>(key >> 32) == device) targets.emplace_back(key, n);
  }
  h.doneCv.wait(lk, [&] {
    for (const auto& [key, n] : targets)
      if (h.done[key] < n) return false;
    return true;
  });
}

int NestedDriverLaunchMode() { return S().nestedDriverLaunch.load(); }

void RecordKernel(const LaunchInfo& li, uint64_t now) {
  CUstream_st* st = ResolveStream(li.stream, li.perThread);
  if (!EagerModuleLoading()) {
    CUctx_st* ctx = st->contextId ? CurrentContext() : PrimaryContext(st->device);
    if (UseFunction(li.function, ctx) && now != 0) now = Now();  // the load took its time
  }
  uint64_t blocks = uint64_t(li.gx) * li.gy * li.gz;
  uint64_t end = 0;
  if (now == 0) now = Now();
  // A launch of its own (a graph's nodes come with their graph's launch) takes a
  // place in the stream's launch queue, waiting while it is full.
  StreamTimeline* timeline = nullptr;
  uint64_t launch = 0;
  if (li.graphId == 0) {
    timeline = &TimelineOf((uint64_t(st->device) << 32) | st->id);
    launch = timeline->launches.fetch_add(1);
    if (const uint64_t free = timeline->launchEnds[launch % kLaunchQueueDepth].load(); free > now) {
      AdvanceTo(free);
      now = Now();
    }
  }
  uint64_t start = ScheduleOnStreamAt(st, KernelDuration(li.function->name, blocks), now, &end);
  if (timeline) timeline->launchEnds[launch % kLaunchQueueDepth].store(end);
  CUpti_ActivityKind kind = CUPTI_ACTIVITY_KIND_INVALID;
  if (KindEnabled(CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL))
    kind = CUPTI_ACTIVITY_KIND_CONCURRENT_KERNEL;
  else if (KindEnabled(CUPTI_ACTIVITY_KIND_KERNEL))
    kind = CUPTI_ACTIVITY_KIND_KERNEL;
  if (kind == CUPTI_ACTIVITY_KIND_INVALID) return;
  CUpti_ActivityKernel10 r{};
  r.kind = kind;
  r.cacheConfig.both = 0x11;
  r.registersPerThread = 32;
  r.start = start;
  r.end = end;
  r.completed = end;
  r.queued = start - 400;
  r.submitted = start - 200;
  r.deviceId = static_cast<uint32_t>(st->device);
  r.contextId = ContextIdOf(st);
  r.streamId = st->id;
  r.gridX = static_cast<int32_t>(li.gx);
  r.gridY = static_cast<int32_t>(li.gy);
  r.gridZ = static_cast<int32_t>(li.gz);
  r.blockX = static_cast<int32_t>(li.bx);
  r.blockY = static_cast<int32_t>(li.by);
  r.blockZ = static_cast<int32_t>(li.bz);
  r.staticSharedMemory = 0;
  r.dynamicSharedMemory = static_cast<int32_t>(li.sharedMem);
  r.localMemoryPerThread = 0;
  r.localMemoryTotal = 0;
  r.correlationId = li.correlationId;
  r.gridId = static_cast<int64_t>(NextId());
  r.name = li.function->name;
  r.launchType = CUPTI_ACTIVITY_LAUNCH_TYPE_REGULAR;
  r.sharedMemoryExecuted = li.sharedMem;
  r.graphId = static_cast<uint32_t>(li.graphId);
  r.graphNodeId = li.graphNodeId;
  QueueRecordAt(&r, sizeof r, end, now);
}

namespace {

struct LaunchLimits {
  int maxThreadsDim[3];
  int maxGridSize[3];
  int maxThreadsPerBlock;
  size_t sharedMemPerBlock;
};

// A device's launch limits; each thread keeps the last ones it read until a
// device changes.
bool ReadLaunchLimits(int device, LaunchLimits* out) {
  struct Cached {
    uint64_t epoch = ~0ull;
    int device = -1;
    bool found = false;
    LaunchLimits limits{};
  };
  thread_local Cached c;
  InitFromEnvironment();
  const uint64_t epoch = g_deviceEpoch.load(std::memory_order_acquire);
  if (c.epoch != epoch || c.device != device) {
    std::lock_guard<std::mutex> lk(S().mu);
    Device* d = DeviceLocked(S(), device);
    c.found = d != nullptr;
    if (d) {
      const cudaDeviceProp& p = d->prop;
      std::copy(std::begin(p.maxThreadsDim), std::end(p.maxThreadsDim), c.limits.maxThreadsDim);
      std::copy(std::begin(p.maxGridSize), std::end(p.maxGridSize), c.limits.maxGridSize);
      c.limits.maxThreadsPerBlock = p.maxThreadsPerBlock;
      c.limits.sharedMemPerBlock = p.sharedMemPerBlock;
    }
    c.epoch = epoch;
    c.device = device;
  }
  *out = c.limits;
  return c.found;
}

}  // namespace

cudaError_t CheckLaunchConfig(int device, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                              unsigned bz, size_t shared, size_t sharedLimit) {
  LaunchLimits p{};
  if (!ReadLaunchLimits(device, &p)) return cudaErrorInvalidDevice;
  if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0) return cudaErrorInvalidConfiguration;
  if (bx > unsigned(p.maxThreadsDim[0]) || by > unsigned(p.maxThreadsDim[1]) || bz > unsigned(p.maxThreadsDim[2]) ||
      uint64_t(bx) * by * bz > uint64_t(p.maxThreadsPerBlock))
    return cudaErrorInvalidConfiguration;
  if (gx > unsigned(p.maxGridSize[0]) || gy > unsigned(p.maxGridSize[1]) || gz > unsigned(p.maxGridSize[2]))
    return cudaErrorInvalidConfiguration;
  // Beyond the default per-block limit a kernel must opt in first
  // (cudaFuncAttributeMaxDynamicSharedMemorySize).
  if (shared > std::max<size_t>(p.sharedMemPerBlock, sharedLimit)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

}  // namespace simgpu

// ---- control interface ------------------------------------------------------

using namespace simgpu;

namespace {

template <class T>
void SetField(cudaDeviceProp& p, T cudaDeviceProp::*field, int64_t v) {
  p.*field = static_cast<T>(v);
}

bool SetProp(cudaDeviceProp& p, const std::string& f, int64_t v) {
#define SIMGPU_PROP(name)    \
  if (f == #name) {          \
    SetField(p, &cudaDeviceProp::name, v); \
    return true;             \
  }
  SIMGPU_PROP(totalGlobalMem)
  SIMGPU_PROP(sharedMemPerBlock)
  SIMGPU_PROP(regsPerBlock)
  SIMGPU_PROP(warpSize)
  SIMGPU_PROP(maxThreadsPerBlock)
  SIMGPU_PROP(totalConstMem)
  SIMGPU_PROP(major)
  SIMGPU_PROP(minor)
  SIMGPU_PROP(multiProcessorCount)
  SIMGPU_PROP(concurrentKernels)
  SIMGPU_PROP(pciBusID)
  SIMGPU_PROP(pciDeviceID)
  SIMGPU_PROP(pciDomainID)
  SIMGPU_PROP(asyncEngineCount)
  SIMGPU_PROP(memoryBusWidth)
  SIMGPU_PROP(l2CacheSize)
  SIMGPU_PROP(maxThreadsPerMultiProcessor)
  SIMGPU_PROP(sharedMemPerMultiprocessor)
  SIMGPU_PROP(regsPerMultiprocessor)
  SIMGPU_PROP(sharedMemPerBlockOptin)
  SIMGPU_PROP(maxBlocksPerMultiProcessor)
  SIMGPU_PROP(reservedSharedMemPerBlock)
  SIMGPU_PROP(integrated)
  SIMGPU_PROP(canMapHostMemory)
  SIMGPU_PROP(ECCEnabled)
  SIMGPU_PROP(managedMemory)
  SIMGPU_PROP(clusterLaunch)
#undef SIMGPU_PROP
  return false;
}

void ResetLocked(State& s) {
  g_deviceEpoch.fetch_add(1);
  for (size_t i = 0; i < s.devices.size(); ++i) {
    CUctx_st keep = s.devices[i]->primary;  // contexts stay valid across a reset
    DefaultDevice(*s.devices[i], static_cast<int>(i));
    s.devices[i]->primary = keep;
  }
  s.deviceCount = 1;
  s.failures.clear();
  s.failureRules = 0;
  Log().clear();
  s.kernelRules.clear();
  s.kernelRuleCount = 0;
  s.copyModel.store(&State::kDefaultCopy, std::memory_order_release);
  s.nestedDriverLaunch = 1;
  s.nvmlInitResult = 0;
  for (RecordQueue& q : R().queues) {
    std::lock_guard<QueueLock> lk(q.mu);
    R().queued.fetch_sub(static_cast<int64_t>(q.q.size() - q.unpublished));
    for (const Queued& p : q.q) Release(p);
    q.q.clear();
    q.unpublished = 0;
  }
  std::fill(std::begin(s.policy), std::end(s.policy), 0);
  for (auto& h : s.policyHolds) h.store(false);
  s.shuffleSeed = 0;
  s.shuffled = false;
  s.maxPerBuffer = 0;
  s.intervalMs = 20;
  s.deliveryMode = SIMGPU_DELIVERY_WHEN_FULL;
  if (const char* m = std::getenv("SIMGPU_DELIVERY"); m && std::strcmp(m, "periodic") == 0)
    s.deliveryMode = SIMGPU_DELIVERY_PERIODIC;
  s.flushPeriodMs = 0;
  for (auto& domain : s.apiRecord)
    for (auto& a : domain) a.store(0);
  s.timestampCallback.store(nullptr);
  s.eventDeviceTimestamps.store(false);
  R().dropped = 0;
  R().droppedUnread = 0;
  R().loseNext = 0;
  s.workerCv.notify_all();
}

}  // namespace

extern "C" {

SIMGPU_EXPORT void simgpu_reset(void) {
  InitFromEnvironment();
  std::lock_guard<std::recursive_mutex> dl(DeliveryMutex());
  std::lock_guard<std::mutex> lk(S().mu);
  ResetLocked(S());
  S().perThreadBuffers = true;
  // Records in the client's buffers go too; the buffers stay in use.
  Buffers& bs = B();
  std::lock_guard<std::mutex> bl(bs.mu);
  auto empty = [](ThreadBuffer& tb) {
    std::lock_guard<QueueLock> tl(tb.mu);
    tb.b.used = 0;
    tb.b.count = 0;
    tb.b.readyAt = 0;
  };
  for (ThreadBuffer* tb : bs.all) empty(*tb);
  empty(bs.delivery);
  std::lock_guard<std::mutex> dk(bs.doneMu);
  for (ClientBuffer& b : bs.done) {
    b.used = b.count = 0;
    b.readyAt = 0;
  }
}

SIMGPU_EXPORT void simgpu_set_device_count(int count) {
  InitFromEnvironment();
  std::lock_guard<std::mutex> lk(S().mu);
  S().deviceCount = std::clamp(count, 0, kMaxDevices);
  EnsureDevicesLocked(S(), S().deviceCount);
  g_deviceEpoch.fetch_add(1);
}

SIMGPU_EXPORT int simgpu_get_device_count(void) { return DeviceCount(); }

SIMGPU_EXPORT int simgpu_device_set_prop(int device, const char* field, int64_t value) {
  bool ok = false;
  bool found = ForDevice(device, [&](Device& d) { ok = field && SetProp(d.prop, field, value); });
  return found && ok ? 0 : -1;
}

SIMGPU_EXPORT int simgpu_device_set_name(int device, const char* name) {
  return ForDevice(device,
                   [&](Device& d) {
                     std::snprintf(d.prop.name, sizeof d.prop.name, "%s", name ? name : "");
                     d.nvml.name = d.prop.name;
                   })
             ? 0
             : -1;
}

SIMGPU_EXPORT int simgpu_device_set_uuid(int device, const unsigned char uuid[16]) {
  return ForDevice(device, [&](Device& d) { std::memcpy(d.prop.uuid.bytes, uuid, 16); }) ? 0 : -1;
}

SIMGPU_EXPORT int simgpu_device_set_compute_capability(int device, int major, int minor) {
  return ForDevice(device,
                   [&](Device& d) {
                     d.prop.major = major;
                     d.prop.minor = minor;
                   })
             ? 0
             : -1;
}

SIMGPU_EXPORT int simgpu_device_set_chip_name(int device, const char* chip) {
  return ForDevice(device, [&](Device& d) { d.chip = chip ? chip : ""; }) ? 0 : -1;
}

SIMGPU_EXPORT int simgpu_device_fail_properties(int device, int result) {
  return ForDevice(device, [&](Device& d) { d.propFailure = result; }) ? 0 : -1;
}

SIMGPU_EXPORT int simgpu_nvml_set(int device, const char* key, uint64_t value) {
  bool ok = false;
  bool found = ForDevice(device, [&](Device& d) {
    auto it = key ? d.nvml.num.find(key) : d.nvml.num.end();
    if (it != d.nvml.num.end()) {
      it->second = value;
      ok = true;
    }
  });
  return found && ok ? 0 : -1;
}

SIMGPU_EXPORT int simgpu_nvml_set_string(int device, const char* key, const char* value) {
  bool ok = false;
  bool found = ForDevice(device, [&](Device& d) {
    std::string k = key ? key : "";
    if (k == "name") {
      d.nvml.name = value ? value : "";
      ok = true;
    } else if (k == "uuid") {
      d.nvml.uuid = value ? value : "";
      ok = true;
    }
  });
  return found && ok ? 0 : -1;
}

SIMGPU_EXPORT int simgpu_nvml_set_field_result(int device, unsigned int field_id, int result) {
  return ForDevice(device, [&](Device& d) { d.nvml.fieldResult[field_id] = result; }) ? 0 : -1;
}

SIMGPU_EXPORT void simgpu_nvml_set_init_result(int result) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().nvmlInitResult = result;
}

SIMGPU_EXPORT void simgpu_fail_next(const char* entry_point, int count, int result) {
  if (!entry_point) return;
  std::lock_guard<std::mutex> lk(S().mu);
  if (count == 0)
    S().failures.erase(entry_point);
  else
    S().failures[entry_point] = FailureRule{count, result};
  S().failureRules = S().failures.size();
}

SIMGPU_EXPORT void simgpu_clear_failures(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().failures.clear();
  S().failureRules = 0;
}

SIMGPU_EXPORT void simgpu_call_log_clear(void) { Log().clear(); }

SIMGPU_EXPORT size_t simgpu_call_log_size(void) {
  return Log().read([](const std::vector<std::string>& l) { return l.size(); });
}

SIMGPU_EXPORT long simgpu_call_log_get(size_t index, char* buf, size_t buf_size) {
  return Log().read([&](const std::vector<std::string>& l) -> long {
    if (index >= l.size()) return -1;
    const std::string& e = l[index];
    if (buf && buf_size) std::snprintf(buf, buf_size, "%s", e.c_str());
    return static_cast<long>(e.size());
  });
}

SIMGPU_EXPORT size_t simgpu_call_log_count(const char* prefix) {
  return Log().read([&](const std::vector<std::string>& l) {
    size_t n = 0, len = prefix ? std::strlen(prefix) : 0;
    for (const auto& e : l)
      if (e.compare(0, len, prefix ? prefix : "") == 0) ++n;
    return n;
  });
}

SIMGPU_EXPORT void simgpu_set_delivery_policy(int activity_kind, int policy) {
  std::lock_guard<std::mutex> lk(S().mu);
  if (activity_kind < 0) {
    std::fill(std::begin(S().policy), std::end(S().policy), policy);
  } else if (activity_kind < CUPTI_ACTIVITY_KIND_COUNT) {
    S().policy[activity_kind] = policy;
  }
  for (int k = 0; k < CUPTI_ACTIVITY_KIND_COUNT; ++k) S().policyHolds[k].store(S().policy[k] != SIMGPU_DELIVER_NORMAL);
}

SIMGPU_EXPORT void simgpu_set_shuffle_seed(unsigned int seed) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().shuffleSeed = seed;
  S().shuffled = seed != 0;
  S().shuffleRound = 0;
}

SIMGPU_EXPORT void simgpu_set_max_records_per_buffer(size_t n) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().maxPerBuffer = n;
}

SIMGPU_EXPORT void simgpu_set_delivery_interval_ms(int ms) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().intervalMs = std::max(0, ms);
  S().workerCv.notify_all();
}

SIMGPU_EXPORT size_t simgpu_deliver_now(void) {
  State& s = S();
  std::unique_lock<std::mutex> lk(s.mu);
  if (!s.workerStarted) {  // no buffer callbacks yet: nothing can be delivered
    return 0;
  }
  uint64_t target = ++s.deliverRequests;
  RunWorkerLocked(s);
  s.workerCv.notify_all();
  s.doneCv.wait(lk, [&] { return s.deliverDone >= target || s.workerStop; });
  // The pass that served it is the oldest kept one that reached it.
  size_t records = 0;
  const uint64_t kept = std::min<uint64_t>(s.passesServed, State::kServedKept);
  for (uint64_t i = s.passesServed - kept; i < s.passesServed; ++i) {
    const State::ServedPass& p = s.served[i % State::kServedKept];
    if (p.upTo >= target) {
      records = p.records;
      break;
    }
  }
  return records;
}

SIMGPU_EXPORT size_t simgpu_open_delivery_requests(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return static_cast<size_t>(S().deliverRequests - S().deliverDone);
}

SIMGPU_EXPORT size_t simgpu_pending_record_count(void) {
  // In the order records move, so that one moving on is counted at least once.
  size_t queued = 0;
  for (RecordQueue& q : R().queues) {
    std::lock_guard<QueueLock> lk(q.mu);
    queued += q.q.size() + q.sorting;
  }
  const size_t inTransit = S().inTransit.load();
  size_t held = 0;
  Buffers& bs = B();
  {
    std::lock_guard<std::mutex> lk(bs.mu);
    auto count = [&](ThreadBuffer& tb) {
      std::lock_guard<QueueLock> tl(tb.mu);
      held += tb.b.count;
    };
    for (ThreadBuffer* tb : bs.all) count(*tb);
    count(bs.delivery);
  }
  std::lock_guard<std::mutex> dk(bs.doneMu);
  for (const ClientBuffer& b : bs.done) held += b.count;
  return queued + inTransit + held;
}

SIMGPU_EXPORT void simgpu_set_delivery_mode(int mode) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().deliveryMode = mode == SIMGPU_DELIVERY_PERIODIC ? SIMGPU_DELIVERY_PERIODIC : SIMGPU_DELIVERY_WHEN_FULL;
  S().workerCv.notify_all();
}

SIMGPU_EXPORT size_t simgpu_completed_buffer_count(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().buffersCompleted;
}

SIMGPU_EXPORT size_t simgpu_completed_buffer_count_on_sim_thread(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().buffersOnSimThread;
}

SIMGPU_EXPORT int simgpu_inject_record(const void* record, size_t size, int force) {
  if (!record || size < sizeof(uint32_t)) return -1;
  uint32_t kind;
  std::memcpy(&kind, record, sizeof kind);
  size_t need = RecordSize(kind);
  if (need == 0) return -1;
  if (!force && !KindEnabled(static_cast<CUpti_ActivityKind>(kind))) return 0;
  std::vector<uint8_t> bytes(need, 0);
  std::memcpy(bytes.data(), record, std::min(size, need));
  QueueRecord(bytes.data(), bytes.size(), 0);
  return 0;
}

SIMGPU_EXPORT const char* simgpu_intern(const char* text) { return Intern(text ? text : ""); }

SIMGPU_EXPORT uint32_t simgpu_emit_marker_range(const char* name, const char* domain, uint64_t start_ts,
                                                uint64_t end_ts) {
  uint32_t id = NextId();
  if (!KindEnabled(CUPTI_ACTIVITY_KIND_MARKER)) return id;
  CUpti_ActivityMarker2 r{};
  r.kind = CUPTI_ACTIVITY_KIND_MARKER;
  r.flags = CUPTI_ACTIVITY_FLAG_MARKER_START;
  r.timestamp = start_ts;
  r.id = id;
  r.objectKind = CUPTI_ACTIVITY_OBJECT_THREAD;
  r.objectId.pt.processId = MyIds().pid;
  r.objectId.pt.threadId = MyIds().tid;
  r.name = Intern(name ? name : "");
  r.domain = domain ? Intern(domain) : nullptr;
  QueueRecord(&r, sizeof r, 0);
  r.flags = CUPTI_ACTIVITY_FLAG_MARKER_END;
  r.timestamp = end_ts;
  r.name = nullptr;
  QueueRecord(&r, sizeof r, 0);
  return id;
}

SIMGPU_EXPORT uint32_t simgpu_fire_api_callback(int domain, uint32_t cbid, const char* function, const void* params,
                                                const char* symbol, uint32_t correlation_id, int site) {
  ApiCall api(static_cast<CUpti_CallbackDomain>(domain), cbid, function ? Intern(function) : "", params,
              symbol ? Intern(symbol) : nullptr, correlation_id);
  uint32_t corr = api.correlationId();
  int result = 0;
  if (site == CUPTI_API_ENTER || site == 2) api.enter();
  if (site == CUPTI_API_EXIT || site == 2)
    api.exit(&result);
  else
    api.dismiss();
  return corr;
}

SIMGPU_EXPORT uint32_t simgpu_fire_module_loaded(const void* cubin, size_t size) {
  CUctx_st* ctx = CurrentContext() ? CurrentContext() : PrimaryContext(0);
  CUmod_st* m = LoadModuleNow(ModuleImage{static_cast<const char*>(cubin), size, nullptr, 0}, ctx);
  return m->id;
}

SIMGPU_EXPORT uint64_t simgpu_now(void) { return Now(); }

SIMGPU_EXPORT void simgpu_advance_clock(uint64_t ns) { g_clockSkip.v.fetch_add(ns); }

SIMGPU_EXPORT void simgpu_set_kernel_duration(const char* name_part, uint64_t base_ns, uint64_t ns_per_block) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().kernelRules.push_back(KernelRule{name_part ? name_part : "", base_ns, ns_per_block});
  S().kernelRuleCount = S().kernelRules.size();
}

SIMGPU_EXPORT void simgpu_set_copy_model(uint64_t base_ns, double bytes_per_ns) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().copyModels.push_back(new State::CopyModel{base_ns, bytes_per_ns});
  S().copyModel.store(S().copyModels.back(), std::memory_order_release);
}

SIMGPU_EXPORT void simgpu_register_kernel(const void* host_function, const char* mangled_name) {
  RegisterFunction(host_function, mangled_name, nullptr);
}

SIMGPU_EXPORT void simgpu_set_nested_driver_launch(int mode) {
  std::lock_guard<std::mutex> lk(S().mu);
  S().nestedDriverLaunch = std::clamp(mode, 0, 2);
}

SIMGPU_EXPORT int simgpu_activity_kind_enabled(int kind) {
  return KindEnabled(static_cast<CUpti_ActivityKind>(kind)) ? 1 : 0;
}

SIMGPU_EXPORT int simgpu_has_subscriber(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().subscribed ? 1 : 0;
}

SIMGPU_EXPORT int simgpu_callback_enabled(int domain, int cbid) {
  std::lock_guard<std::mutex> lk(S().mu);
  return CallbackEnabledLocked(S(), domain, static_cast<uint32_t>(cbid)) ? 1 : 0;
}

SIMGPU_EXPORT size_t simgpu_loaded_module_count(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().modulesLoaded;
}

SIMGPU_EXPORT size_t simgpu_dropped_record_count(void) { return cupti::Dropped(); }

SIMGPU_EXPORT void simgpu_lose_next_records(size_t n) { R().loseNext = n; }

// NVML reads its init result here.
SIMGPU_EXPORT int simgpu_internal_nvml_init_result(void) {
  std::lock_guard<std::mutex> lk(S().mu);
  return S().nvmlInitResult;
}

}  // extern "C"

// Called by the generated stand-ins of entry points the simulator does not implement.
extern "C" SIMGPU_EXPORT void simgpu_note_unimplemented(const char* name) {
  simgpu::Call c(name);
  c.finish(-1);
}
