/*
 * Maps recurring texts to small ids, one table per kind, all behind one mutex. Each new entry also
 * waits in a pending map until flushDictionary swaps the pending maps out and writes them as one
 * JSON line. Source paths take a longer route: internSourceFile reads the file outside the lock
 * and stores its lines by id, and flushSourceContent writes those lines only after the id's
 * dictionary line has gone out. reset clears every table and restarts ids at 1. It also bumps
 * generation_, so a file read that spans a reset is thrown away. Cubins are queued by CRC for
 * disassembly.
 */
#include "core/dictionary_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/logger/logger.h"
#include "core/util/own_fd.h"
#include "json/json.h"

namespace mervo {

namespace {

// Appends `,"name":{"id":"text",...}` keyed by id, in the map's iteration order. For example,
// {"a":3} becomes `,"kernel_dict":{"3":"a"}`. An empty map adds nothing, so the caller's object
// stays valid JSON without that section.
void writeDictSection(std::string& out, const char* name,
                      const std::unordered_map<std::string, uint32_t>& entries) {
    if (entries.empty()) return;
    out += ",\"";
    out += name;
    out += "\":{";
    bool first = true;
    for (const auto& [text, id] : entries) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += std::to_string(id);
        out += "\":\"";
        out += json::escape(text);
        out += '"';
    }
    out += '}';
}

// Whole file (up to `cap` bytes) of a regular file; false for anything else.
// Opened non-blocking so a FIFO without a writer or a device never holds us up.
bool readRegularFile(const std::string& path, size_t cap, std::string& data, bool& truncated) {
    truncated = false;
    const detail::OwnFd own(detail::OpenOwn(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY));
    const int fd = own.get();
    if (fd < 0) return false;
    struct stat st {};
    // The type is checked with fstat on the open descriptor, so it applies to the file actually
    // read, not to whatever the path names afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const size_t expected = static_cast<size_t>(st.st_size);
    // Reads at most the smaller of file size and cap. A 10-byte file reads 10 bytes; a 5 MiB file
    // with a 4 MiB cap reads 4 MiB.
    data.resize(expected < cap ? expected : cap);
    size_t got = 0;
    bool ok = true;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;  // shrank while we read
        got += static_cast<size_t>(n);
    }
    // Only when exactly `cap` bytes arrived is one more byte probed. If that byte exists, the file
    // was cut, and the partial last line is dropped later. A file of exactly `cap` bytes reads 0
    // here and stays whole.
    if (ok && got == data.size() && got == cap) {
        char probe = 0;
        ssize_t n;
        do {
            n = ::read(fd, &probe, 1);
        } while (n < 0 && errno == EINTR);
        truncated = n > 0;
    }
    // Shrinks to what was read, which is less than planned if the file shrank or a read failed.
    data.resize(got);
    return ok;
}

// Lines end at a line feed, which is dropped; a carriage return stays; a last
// line without a line feed counts. A cut file loses its partial last line.
std::vector<std::string> splitLines(const std::string& data, bool truncated) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < data.size()) {
        const size_t nl = data.find('\n', start);
        if (nl == std::string::npos) {
            // For "a\nb", this gives ["a","b"], or ["a"] when truncated. For "a\n", the loop ends
            // at the data's end and adds no empty line.
            if (!truncated) lines.emplace_back(data, start);
            break;
        }
        lines.emplace_back(data, start, nl - start);
        start = nl + 1;
    }
    return lines;
}

}  // namespace

// A hit is found through the transparent hash without building a string. A miss takes next_id and
// records the text both in ids and in pending, so the next flushDictionary announces it.
uint32_t DictionaryManager::intern_(Dictionary& dict, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = dict.ids.find(text);
    if (it != dict.ids.end()) return it->second;
    const uint32_t id = dict.next_id++;
    dict.ids.emplace(std::string(text), id);
    dict.pending.emplace(std::string(text), id);
    return id;
}

uint32_t DictionaryManager::internKernel(std::string_view name) { return intern_(kernels_, name); }
uint32_t DictionaryManager::internScopeName(std::string_view name) { return intern_(scope_names_, name); }
uint32_t DictionaryManager::internFunction(std::string_view key) { return intern_(functions_, key); }
uint32_t DictionaryManager::internMetric(std::string_view name) { return intern_(metrics_, name); }

uint32_t DictionaryManager::internSourceFile(const std::string& path) {
    // An empty path is not interned. It gets 0, which is below the first id a table hands out.
    if (path.empty()) return 0;
    uint32_t id = 0;
    bool read = false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = source_files_.ids.find(path);
        if (it != source_files_.ids.end()) return it->second;
        id = source_files_.next_id++;
        source_files_.ids.emplace(path, id);
        source_files_.pending.emplace(path, id);
        // The id stays here until its dictionary line is written, which holds back its content.
        unannounced_source_ids_.insert(id);
        // The flag and generation are captured under the lock, so the read that follows knows
        // which reset it belongs to.
        read = source_collection_;
        generation = generation_;
    }
    // The id is announced whether or not the file can be read.
    if (read) readSourceFile_(path, id, generation);
    return id;
}

void DictionaryManager::readSourceFile_(const std::string& path, uint32_t id, uint64_t generation) {
    std::string data;
    bool truncated = false;
    if (!readRegularFile(path, kMaxSourceFileBytes, data, truncated)) return;
    std::vector<std::string> lines = splitLines(data, truncated);
    // An unreadable or empty file gives no content line, but its id is still announced.
    if (lines.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;  // a reset came in between: the id is gone
    pending_source_lines_[id] = std::move(lines);
}

void DictionaryManager::flushDictionary(Logger& logger, const std::string& session_id) {
    std::unordered_map<std::string, uint32_t> kernels, scopes, functions, metrics, files;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (kernels_.pending.empty() && scope_names_.pending.empty() && functions_.pending.empty() &&
            metrics_.pending.empty() && source_files_.pending.empty()) {
            return;
        }
        // Swapping empties the pending maps under the lock, so JSON is built outside it. Texts
        // interned meanwhile wait for the next flush.
        kernels.swap(kernels_.pending);
        scopes.swap(scope_names_.pending);
        functions.swap(functions_.pending);
        metrics.swap(metrics_.pending);
        files.swap(source_files_.pending);
    }
    std::string line = "{\"version\":1,\"type\":\"dictionary_update\",\"session_id\":\"";
    line += json::escape(session_id);
    line += '"';
    writeDictSection(line, "kernel_dict", kernels);
    writeDictSection(line, "scope_name_dict", scopes);
    writeDictSection(line, "function_dict", functions);
    writeDictSection(line, "metric_dict", metrics);
    writeDictSection(line, "source_file_dict", files);
    line += '}';
    logger.write(RenderedLine(std::move(line), Channel::All));
    if (files.empty()) return;
    // Only now may their contents follow.
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids leave the unannounced set only after logger.write has returned. flushSourceContent
    // checks that set under the same mutex, so it releases content only once its announcing line
    // is out.
    for (const auto& entry : files) unannounced_source_ids_.erase(entry.second);
}

void DictionaryManager::flushSourceContent(Logger& logger, const std::string& session_id) {
    std::unordered_map<uint32_t, std::vector<std::string>> sources;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A file interned after the last dictionary line was written waits for
        // the next one: a reader must know the id before the content.
        for (auto it = pending_source_lines_.begin(); it != pending_source_lines_.end();) {
            if (unannounced_source_ids_.count(it->first) != 0) {
                ++it;
                continue;
            }
            sources.emplace(it->first, std::move(it->second));
            it = pending_source_lines_.erase(it);
        }
        if (sources.empty()) return;
    }
    const std::string escaped_session = json::escape(session_id);
    // One line per file, on the device channel only, while dictionary lines go to all channels.
    for (const auto& [id, lines] : sources) {
        std::string line = "{\"version\":1,\"type\":\"source_file_content\",\"session_id\":\"";
        line += escaped_session;
        line += "\",\"source_file_id\":";
        line += std::to_string(id);
        line += ",\"lines\":[";
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i != 0) line += ',';
            line += '"';
            line += json::escape(lines[i]);
            line += '"';
        }
        line += "]}";
        logger.write(RenderedLine(std::move(line), Channel::Device));
    }
}

void DictionaryManager::enqueueDisassembly(uint64_t crc, const uint8_t* data, size_t size) {
    // A null pointer with size 0 queues an empty cubin, because assigning an empty range is valid.
    if (data == nullptr && size != 0) return;
    QueuedCubin queued;
    // The copy is made before the lock is taken, which keeps the critical section short.
    queued.bytes.assign(data, data + size);
    std::lock_guard<std::mutex> lock(mutex_);
    // try_emplace keeps the first cubin queued under a CRC; a later one with the same CRC is
    // discarded here.
    pending_cubins_.try_emplace(crc, std::move(queued));
    cubins_waiting_.store(true, std::memory_order_relaxed);
}

void DictionaryManager::enqueueDisassembly(uint64_t crc, SpilledCubin spilled) {
    if (!spilled.spill) return;
    QueuedCubin queued;
    queued.spilled = std::move(spilled);
    std::lock_guard<std::mutex> lock(mutex_);
    pending_cubins_.try_emplace(crc, std::move(queued));
    cubins_waiting_.store(true, std::memory_order_relaxed);
}

// Bytes already in memory need no loading. A spilled cubin is read into `bytes`, and `spilled` is
// cleared either way, so the spill is read at most once.
bool DictionaryManager::QueuedCubin::load() {
    if (!spilled.spill) return true;
    const bool read = spilled.spill->read(spilled.offset, spilled.size, &bytes);
    spilled = SpilledCubin{};
    return read;
}

size_t DictionaryManager::pendingCubinCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_cubins_.size();
}

void DictionaryManager::reset(bool source_collection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every table restarts at id 1, and pending entries are discarded without being written.
    for (Dictionary* dict : {&kernels_, &scope_names_, &functions_, &metrics_, &source_files_}) {
        dict->ids.clear();
        dict->pending.clear();
        dict->next_id = 1;
    }
    pending_source_lines_.clear();
    unannounced_source_ids_.clear();
    pending_cubins_.clear();
    cubins_waiting_.store(false, std::memory_order_relaxed);
    // A file read started before this point sees a different generation and drops its lines.
    ++generation_;
    source_collection_ = source_collection;
    // Called with mutex_ held, as dropQueuedDisassembly_ requires.
    dropQueuedDisassembly_();
}

}  // namespace mervo
