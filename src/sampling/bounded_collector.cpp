#include "sampling/bounded_collector.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>

#include "core/util/client_thread.h"
#include "core/util/debug_logger.h"

namespace mervo {

namespace {

std::atomic<uint64_t> g_callsLeftBehind{0};

struct Job {
    enum class Kind { Open, Sample, Close };
    Kind kind;
    uint64_t slot;
    BoundedDeviceCollector::Factory make;  // Open only
    std::vector<DeviceSample> samples;     // Sample's answer
    bool done = false;
};

// At most one session's requests wait at a time; a full queue answers nothing.
constexpr size_t kMaxJobs = 16;

}  // namespace

// The one thread of the process that calls into the device library. It runs
// while a collector is open (so none outlives the session) or while a call is
// stuck in the library; it holds itself.
class DeviceReader {
public:
    const pid_t pid = ::getpid();
    std::mutex mutex;
    std::condition_variable work_cv;  // the thread waits for jobs
    std::condition_variable done_cv;  // callers wait for answers
    std::deque<std::shared_ptr<Job>> jobs;
    bool stuck = false;      // a caller gave up on the call under way
    bool ended = false;      // the thread has left its loop: no more jobs
    bool abandoned = false;  // nobody joins it: it lets itself go
    uint64_t next_slot = 1;
    ClientThread thread;     // under mutex
    // A fork parent's readers, kept as they are (their handles name no thread here).
    std::shared_ptr<DeviceReader> forked_from;

    void run() {
        pthread_setname_np(pthread_self(), "mervo-devices");
        // Only this thread touches them.
        std::unordered_map<uint64_t, std::unique_ptr<ISystemCollector<DeviceSample>>> collectors;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work_cv.wait(lock, [this] { return !jobs.empty(); });
            std::shared_ptr<Job> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            std::vector<DeviceSample> samples;
            try {
                switch (job->kind) {
                    case Job::Kind::Open:
                        collectors[job->slot] = job->make ? job->make() : nullptr;
                        break;
                    case Job::Kind::Sample:
                        if (auto it = collectors.find(job->slot); it != collectors.end() && it->second)
                            samples = it->second->sampleAll();
                        break;
                    case Job::Kind::Close: collectors.erase(job->slot); break;
                }
            } catch (const std::exception&) {
                // Out of memory: no samples this time.
            }
            lock.lock();
            job->samples = std::move(samples);
            job->done = true;
            stuck = false;  // back: a later session may use it again
            if (collectors.empty() && jobs.empty()) {
                ended = true;
                if (abandoned) thread.detach();
                done_cv.notify_all();
                return;
            }
            done_cv.notify_all();
        }
    }
};

namespace {

// Never destroyed: sessions may start and end while the process exits. A fork
// child has no reader thread: it starts its own, and leaves the parent's copy
// (whose lock a parent thread may have held) untouched.
std::mutex& g_readerMutex = *new std::mutex();
std::shared_ptr<DeviceReader>& g_reader = *new std::shared_ptr<DeviceReader>();
std::shared_ptr<DeviceReader>& g_forkedReaders = *new std::shared_ptr<DeviceReader>();
[[maybe_unused]] const int g_readerForkHook = pthread_atfork(nullptr, nullptr, [] {
    new (&g_readerMutex) std::mutex();
    // Moved, never destroyed: destroying one would meet its thread's handle.
    if (g_reader) {
        g_reader->forked_from = std::move(g_forkedReaders);
        g_forkedReaders = std::move(g_reader);
    }
});

// The process's reader: the one running (perhaps stuck), or a new one when
// there is none or it has ended; null when no thread can be had.
std::shared_ptr<DeviceReader> Reader() {
    std::lock_guard<std::mutex> lock(g_readerMutex);
    if (g_reader && g_reader->pid == ::getpid()) {
        std::lock_guard<std::mutex> reader_lock(g_reader->mutex);
        if (!g_reader->ended) return g_reader;
    }
    auto reader = std::make_shared<DeviceReader>();
    {
        // The thread reads its own handle only under this lock.
        std::lock_guard<std::mutex> reader_lock(reader->mutex);
        try {
            reader->thread = StartClientThread(ClientStack::Deep, [reader] { reader->run(); });
        } catch (const std::system_error&) {
            return nullptr;
        }
    }
    g_reader = reader;
    return reader;
}

}  // namespace

BoundedDeviceCollector::BoundedDeviceCollector(Factory make, std::string library, std::chrono::milliseconds bound)
    : library_(std::move(library)), bound_(bound) {
    bool earlier = false;
    try {
        // A reader may end between the look and the lock; a new one does not
        // end before its first job.
        for (int tries = 0; tries < 3 && slot_ == 0 && !earlier; ++tries) {
            std::shared_ptr<DeviceReader> reader = Reader();
            if (!reader) break;
            std::lock_guard<std::mutex> lock(reader->mutex);
            if (reader->ended) continue;
            reader_ = std::move(reader);
            if (reader_->stuck || reader_->jobs.size() >= kMaxJobs) {
                earlier = true;
            } else {
                slot_ = reader_->next_slot++;
                reader_->jobs.push_back(
                    std::make_shared<Job>(Job{Job::Kind::Open, slot_, std::move(make), {}, false}));
                reader_->work_cv.notify_one();
            }
        }
    } catch (const std::bad_alloc&) {
        reader_.reset();
        slot_ = 0;
    }
    if (!reader_) {
        given_up_.store(true);
        DebugLogger::tell("no thread could be started to read the GPUs through ", library_,
                          ": no device metrics in this session.");
        return;
    }
    if (earlier) giveUp_(true);
}

BoundedDeviceCollector::~BoundedDeviceCollector() {
    if (!reader_ || slot_ == 0 || reader_->pid != ::getpid()) return;
    try {
        auto close = std::make_shared<Job>(Job{Job::Kind::Close, slot_, nullptr, {}, false});
        std::unique_lock<std::mutex> lock(reader_->mutex);
        reader_->jobs.push_back(close);
        reader_->work_cv.notify_one();
        // A stuck reader lets itself go when it comes back; one that answers
        // ends the device library within the bound, and its thread with it
        // when no other collector is open.
        if (reader_->stuck || !reader_->done_cv.wait_for(lock, bound_, [&] { return close->done; })) {
            reader_->abandoned = true;
            return;
        }
        if (!reader_->ended || !reader_->thread.joinable()) return;
        ClientThread ended = std::move(reader_->thread);
        lock.unlock();
        ended.join();  // it has left its loop: only its return is left
    } catch (const std::exception&) {
        // Out of memory: the inner collector stays open, NVML initialised.
    }
}

std::vector<DeviceSample> BoundedDeviceCollector::sampleAll() {
    if (given_up_.load() || !reader_ || reader_->pid != ::getpid()) return {};
    auto job = std::make_shared<Job>(Job{Job::Kind::Sample, slot_, nullptr, {}, false});
    {
        std::unique_lock<std::mutex> lock(reader_->mutex);
        if (reader_->ended || reader_->jobs.size() >= kMaxJobs) return {};
        if (!reader_->stuck) {
            reader_->jobs.push_back(job);
            reader_->work_cv.notify_one();
            if (reader_->done_cv.wait_for(lock, bound_, [&] { return job->done; })) return std::move(job->samples);
            reader_->stuck = true;
            g_callsLeftBehind.fetch_add(1);
            lock.unlock();
            giveUp_(false);
            return {};
        }
    }
    giveUp_(true);  // stuck on another collector's call
    return {};
}

void BoundedDeviceCollector::giveUp_(bool earlier) {
    if (given_up_.exchange(true)) return;
    if (earlier) {
        DebugLogger::tell("the device metric library ", library_,
                          " has not come back from a call made earlier in this process: no device metrics in this "
                          "session. Check the GPU driver (nvidia-smi).");
    } else {
        const bool whole_seconds = bound_.count() % 1000 == 0;
        DebugLogger::tell("the device metric library ", library_, " did not answer within ",
                          whole_seconds ? bound_.count() / 1000 : bound_.count(), whole_seconds ? " s" : " ms",
                          ": no device metrics for the rest of this session (its call is left on a thread of its "
                          "own; ",
                          g_callsLeftBehind.load(), " so far in this process). Check the GPU driver (nvidia-smi).");
    }
}

uint64_t BoundedDeviceCollector::CallsLeftBehind() { return g_callsLeftBehind.load(); }

}  // namespace mervo
