// The rotation of a channel's files: the active file moved to slot 1, older
// ones shifted up and the oldest removed, the newest compressed.

#include <fcntl.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/logger/files/file_sink.h"
#include "core/util/own_fd.h"

namespace fs = std::filesystem;

namespace mervo {
namespace {

bool pathExists(const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

void renameQuietly(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True when the file is a gzip stream that decompresses to its end.
bool gzipReadsWhole(const std::string& path) {
    const int fd = detail::OpenOwn(path.c_str(), O_RDONLY | O_NOFOLLOW);
    const detail::FileIdentity id = detail::IdentityOf(fd);
    gzFile f = fd >= 0 ? gzdopen(fd, "rb") : nullptr;
    if (!f) {
        (void)detail::CloseOwn(fd, id);
        return false;
    }
    std::vector<char> buf(65536);
    int n = 0;
    while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()))) > 0) {
    }
    // zlib reads a file without the gzip header as plain bytes: that is broken too.
    const bool direct = gzdirect(f) != 0;
    // gzclose closes the number: left alone once the program reused it (and
    // the file kept, since it could not be told).
    if (!detail::StillNames(fd, id)) return true;
    const int closed = gzclose(f);
    return n == 0 && !direct && closed == Z_OK;
}

}  // namespace

LogFileRotator::LogFileRotator(LogRotationOptions options, IFileCompressor* compressor)
    : options_(std::move(options)), compressor_(compressor) {}

std::string LogFileRotator::basePrefix() const {
    fs::path p(options_.base_path);
    if (p.extension() == ".log") p.replace_extension();
    return p.string();
}

std::string LogFileRotator::activePath() const {
    return basePrefix() + "." + options_.channel_name + ".log";
}

std::string LogFileRotator::rotatedPath(size_t i) const {
    return basePrefix() + "." + options_.channel_name + "." + std::to_string(i) + ".log";
}

bool LogFileRotator::rotate() const {
    if (!shift()) return false;
    compressNewest();
    return true;
}

bool LogFileRotator::heldSlots(size_t below, std::vector<size_t>& slots) const {
    const fs::path active(activePath());
    const fs::path dir = active.parent_path().empty() ? fs::path(".") : active.parent_path();
    const std::string prefix = fs::path(basePrefix()).filename().string() + "." + options_.channel_name + ".";
    std::vector<std::string> names;
    const bool listed = detail::ListFolder(dir.c_str(), prefix, names);
    for (const std::string& name : names) {
        const size_t dot = name.find('.', prefix.size());
        if (dot == std::string::npos || dot == prefix.size()) continue;
        const std::string rest = name.substr(dot);
        if (rest != ".log" && rest != ".log.gz") continue;
        const std::string digits = name.substr(prefix.size(), dot - prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 19) continue;
        const size_t i = std::stoull(digits);
        // Only the names rotatedPath gives (no leading zeros).
        if (std::to_string(i) != digits || i == 0 || i >= below) continue;
        slots.push_back(i);
    }
    return listed;
}

bool LogFileRotator::shift() const {
    const size_t n = options_.max_rotated_files == 0 ? 1 : static_cast<size_t>(options_.max_rotated_files);
    removeQuietly(rotatedPath(n));
    removeQuietly(rotatedPath(n) + ".gz");
    // Both forms move: a slot may hold a plain file (failed compression) and a
    // ".gz" at once, and leaving either behind would be overwritten later.
    const auto moveUp = [this](size_t i) {
        const std::string src = rotatedPath(i);
        const std::string dst = rotatedPath(i + 1);
        if (pathExists(src + ".gz")) renameQuietly(src + ".gz", dst + ".gz");
        if (pathExists(src)) renameQuietly(src, dst);
    };
    // Only the slots that hold a file move, newest last: one look at the
    // directory instead of at every slot up to a large cap on each rotation.
    std::vector<size_t> slots;
    if (heldSlots(n, slots)) {
        std::sort(slots.begin(), slots.end(), std::greater<>());
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
        for (size_t i : slots) moveUp(i);
    } else {
        for (size_t i = n; i >= 2; --i) moveUp(i - 1);
    }
    const std::string active = activePath();
    if (!pathExists(active)) return true;  // nothing to move
    std::error_code ec;
    fs::rename(active, rotatedPath(1), ec);
    return !ec;
}

// A clean-up only: without the memory for it, the files are left as they are.
void LogFileRotator::removeBrokenCompressed() const try {
    const fs::path active(activePath());
    const fs::path dir = active.parent_path().empty() ? fs::path(".") : active.parent_path();
    const std::string prefix = fs::path(basePrefix()).filename().string() + "." + options_.channel_name + ".";
    std::vector<fs::path> stale;
    std::vector<std::string> names;
    (void)detail::ListFolder(dir.c_str(), prefix, names);
    for (const std::string& name : names) {
        if (endsWith(name, ".log.gz.tmp")) {
            stale.push_back(dir / name);
        } else if (endsWith(name, ".log.gz")) {
            // Only where the plain file still holds the data: a lone ".gz" may be
            // the one copy there is.
            const std::string gz = (dir / name).string();
            if (pathExists(gz.substr(0, gz.size() - 3)) && !gzipReadsWhole(gz)) stale.push_back(dir / name);
        }
    }
    for (const fs::path& p : stale) removeQuietly(p.string());
} catch (const std::exception&) {
}

void LogFileRotator::compressNewest() const {
    const std::string first = rotatedPath(1);
    if (options_.compress && compressor_ && pathExists(first)) {
        // On failure the plain file stays and later rotations move it as it is.
        compressor_->compress(first);
    }
}

}  // namespace mervo
