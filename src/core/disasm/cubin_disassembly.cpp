// One cubin's disassembly: it goes to a private temporary file, a disassembler
// runs on it as a child process (argument list, no shell, a time limit, its own
// process group), and its output, compressed as it streams in, becomes
// "cubin_disassembly" lines.

#include "core/disasm/cubin_disassembly.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/util/debug_logger.h"
#include "core/util/fork_closed.h"
#include "core/util/own_fd.h"
#include "core/logger/logger.h"
#include "json/json.h"

extern char** environ;

namespace mervo {

namespace disasm {

namespace {

constexpr uint16_t kElfMachineAmdGpu = 0x00E0;
constexpr char kDefaultCudaPath[] = "/usr/local/cuda";
constexpr char kDefaultRocmPath[] = "/opt/rocm";

std::string_view stripLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view trimBlanks(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// strtoull rules (leading white space, optional sign and 0x for base 16); false
// when no digit was read or the value does not fit.
bool parseUnsigned(std::string_view text, int base, uint64_t& out) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(copy.c_str(), &end, base);
    if (end == copy.c_str() || errno == ERANGE) return false;
    out = v;
    return true;
}

// Moves a descriptor off 0..2 so the child's redirections cannot clobber it.
bool keepAboveStdio(int& fd) {
    if (fd > STDERR_FILENO) return true;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return false;
    ::close(fd);
    fd = moved;
    return true;
}

// exec-level failures: the tool is not there or cannot run, which is not an
// error of ours (the cubin simply yields nothing).
bool isExecFailure(int err) {
    switch (err) {
        case ENOENT:
        case EACCES:
        case ENOEXEC:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG:
        case ETXTBSY:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// Owns a running child (leader of its own process group) and its pipe: kills
// the group and reaps the child if the reader leaves early.
class Child {
public:
    Child(pid_t pid, int fd, int slot) : pid_(pid), fd_(fd), slot_(slot) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }

    int fd() const { return fd_; }
    // Kills the group (a tool's own children too) and reaps the child.
    void kill() {
        closePipe();
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    // After end of file: waits for the exit until `deadline`, then kills.
    void finish(std::chrono::steady_clock::time_point deadline) {
        closePipe();
        while (pid_ > 0) {
            if (reap(WNOHANG)) return;
            if (std::chrono::steady_clock::now() >= deadline) {
                kill();
                return;
            }
            ::usleep(2000);
        }
    }

private:
    void closePipe() {
        detail::ForkClosedClose(fd_, slot_);
        fd_ = slot_ = -1;
    }
    // Waits for the exit without reaping first, so the group id cannot be
    // reused before whatever the tool left running in it is killed.
    bool reap(int flags) {
        siginfo_t info{};
        int r;
        while ((r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags)) < 0 &&
               errno == EINTR) {
        }
        if (r == 0 && info.si_pid == 0) return false;  // still running
        if (r == 0) ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
        pid_ = -1;
        return true;
    }

public:
    // The wait status, once reaped.
    int status() const { return status_; }

private:
    int status_ = 0;
    pid_t pid_;
    int fd_;
    int slot_;  // among the descriptors a forked child closes
};

// Splits a byte stream into pieces the way a 2048-byte fgets buffer would.
class PieceSplitter {
public:
    explicit PieceSplitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}

    void feed(const char* data, size_t n) {
        while (n > 0) {
            const size_t room = kMaxPieceChars - piece_.size();
            const size_t take = n < room ? n : room;
            const void* nl = std::memchr(data, '\n', take);
            const size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : take;
            piece_.append(data, len);
            data += len;
            n -= len;
            if (nl != nullptr || piece_.size() == kMaxPieceChars) emit();
        }
    }
    void finish() {
        if (!piece_.empty()) emit();
    }

private:
    void emit() {
        const std::string_view line = stripLineEnd(piece_);
        if (!line.empty()) sink_(line);
        piece_.clear();
    }

    const std::function<void(std::string_view)>& sink_;
    std::string piece_;
};

bool isSystemSourceFile(const std::string& path) {
    return path.find("/include/hip/") != std::string::npos || path.rfind("/opt/rocm", 0) == 0;
}

bool isAttributed(const Instruction& ins) { return !ins.source_file.empty() && ins.source_line != 0; }

// The program's environment less what would put a tool or a session of ours
// into the disassembler: a preloaded library (one that starts a session at
// load would start one in every disassembler run and write its files beside
// the program's) and the client's own settings.
std::vector<char*> ToolEnvironment() {
    std::vector<char*> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("MERVO_", 0) == 0) continue;
        env.push_back(*e);
    }
    env.push_back(nullptr);
    return env;
}

}  // namespace

bool IsAmdCodeObject(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 20) return false;
    if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
    const uint16_t machine = static_cast<uint16_t>(bytes[18] | (bytes[19] << 8));
    return machine == kElfMachineAmdGpu;
}

namespace {

// Said once per session and kind of tool: every cubin of a session meets the
// same missing tool.
void TellNoDisassembler(const std::string& session_id, bool amd, const std::string& tool) {
    struct Told {
        std::mutex mutex;
        std::string session[2];  // the session each kind of tool was told for
    };
    static Told& told = *new Told();  // never destroyed: cubins are disassembled during exit too
    {
        std::lock_guard<std::mutex> lock(told.mutex);
        std::string& last = told.session[amd ? 1 : 0];
        if (last == session_id) return;
        last = session_id;
    }
    const char* root = amd ? "ROCM_PATH" : "CUDA_PATH";
    const char* set = std::getenv(root);
    const bool from_env = set != nullptr && *set != '\0';
    DebugLogger::tell("no disassembler at ", tool, " (", from_env ? "from " : "", root,
                      from_env ? "" : " is not set: the default place", "): this session's ",
                      amd ? "code objects" : "cubins",
                      " are not disassembled, so no \"cubin_disassembly\" lines are written. ",
                      amd ? "Install ROCm's llvm-objdump there or set ROCM_PATH to the ROCm directory."
                          : "Install the CUDA toolkit's nvdisasm there, or set CUDA_PATH to a directory holding "
                            "bin/nvdisasm (such as the nvidia-cuda-nvdisasm Python package's nvidia/cu13).");
}

// The cubins of a session the disassembler failed on, told once at its end.
struct ToolFailures {
    std::mutex mutex;
    std::string session;
    uint64_t cubins = 0;
    std::string tool;   // of the first failure
    std::string first;  // how the first failed
    bool amd = false;
};
ToolFailures& Failures() {
    static ToolFailures& f = *new ToolFailures();  // never destroyed: cubins are disassembled during exit too
    return f;
}

void TellFailures(const ToolFailures& f) {
    DebugLogger::tell("the disassembler ", f.tool, " failed on ", f.cubins, f.cubins == 1 ? " cubin" : " cubins",
                      " of this session (the first: ", f.first, "), so ", f.cubins == 1 ? "it has" : "they have",
                      " no \"cubin_disassembly\" lines. ",
                      f.amd ? "Check that ROCM_PATH names a ROCm whose llvm-objdump runs here."
                            : "Check that CUDA_PATH names a CUDA toolkit whose bin/nvdisasm runs here and reads "
                              "this GPU's cubins.");
}

void NoteToolFailure(const std::string& session_id, const std::string& tool, bool amd, std::string how) {
    ToolFailures& f = Failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.session != session_id) {
        if (f.cubins != 0) TellFailures(f);  // a session whose end was not seen here
        f.session = session_id;
        f.cubins = 0;
    }
    if (f.cubins++ == 0) {
        f.tool = tool;
        f.amd = amd;
        f.first = std::move(how);
    }
}

// How a finished run failed, or empty when it did not.
std::string HowItFailed(const ToolExit& exit) {
    if (exit.exec_error != 0) return std::string("it cannot be run: ") + std::strerror(exit.exec_error);
    std::string how;
    if (WIFEXITED(exit.status)) {
        if (WEXITSTATUS(exit.status) == 0) return {};
        how = "exit status " + std::to_string(WEXITSTATUS(exit.status));
    } else if (WIFSIGNALED(exit.status)) {
        how = "ended by signal " + std::to_string(WTERMSIG(exit.status));
    } else {
        return {};
    }
    how += exit.first_error.empty() ? ", nothing on its standard error" : ": " + exit.first_error;
    return how;
}

}  // namespace

void TellToolFailures(const std::string& session_id) {
    ToolFailures& f = Failures();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.session != session_id || f.cubins == 0) return;
    TellFailures(f);
    f.cubins = 0;
}

std::string DisassemblerPath(bool amd) {
    const char* root = std::getenv(amd ? "ROCM_PATH" : "CUDA_PATH");
    std::string path = (root != nullptr && *root != '\0') ? root : (amd ? kDefaultRocmPath : kDefaultCudaPath);
    path += amd ? "/llvm/bin/llvm-objdump" : "/bin/nvdisasm";
    return path;
}

bool NvidiaDisassemblerFound(const std::string& session_key) {
    const std::string tool = DisassemblerPath(false);
    if (::access(tool.c_str(), X_OK) == 0) return true;
    TellNoDisassembler(session_key, false, tool);
    return false;
}

namespace {

// A pipe whose ends a forked child of the program closes, both kept off 0..2.
bool OpenToolPipe(int fds[2], int slots[2]) {
    if (detail::ForkClosedPipe(fds, slots) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        const int before = fds[i];
        if (!keepAboveStdio(fds[i])) {
            detail::ForkClosedClose(fds[0], slots[0]);
            detail::ForkClosedClose(fds[1], slots[1]);
            return false;
        }
        if (fds[i] == before) continue;
        detail::ForkClosedDrop(slots[i]);
        slots[i] = detail::ForkClosedAdd(fds[i]);
    }
    return true;
}

// The read end of the tool's standard error, closed on every way out.
struct ErrorPipe {
    int fd = -1;
    int slot = -1;
    ~ErrorPipe() { close(); }
    void close() {
        detail::ForkClosedClose(fd, slot);
        fd = slot = -1;
    }
};

// What is kept of the tool's standard error, and of its first line.
constexpr size_t kKeptErrorBytes = 4096;
constexpr size_t kMaxErrorLineChars = 200;
// After its output ended, how long the tool's standard error is still read.
constexpr auto kErrorTail = std::chrono::seconds(1);

std::string FirstLineOf(std::string_view text) {
    for (;;) {
        const size_t nl = text.find('\n');
        const std::string_view line = trimBlanks(stripLineEnd(text.substr(0, nl)));
        if (!line.empty()) return std::string(line.substr(0, kMaxErrorLineChars));
        if (nl == std::string_view::npos) return {};
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

namespace {

// The pipes of a run: the tool's output, and its standard error when its exit is asked for.
struct ToolPipes {
    int out[2] = {-1, -1}, out_slots[2] = {-1, -1};
    int err[2] = {-1, -1}, err_slots[2] = {-1, -1};
};

bool OpenToolPipes(ToolPipes& p, bool with_error) {
    if (!OpenToolPipe(p.out, p.out_slots)) return false;
    if (with_error && !OpenToolPipe(p.err, p.err_slots)) {
        detail::ForkClosedClose(p.out[0], p.out_slots[0]);
        detail::ForkClosedClose(p.out[1], p.out_slots[1]);
        return false;
    }
    return true;
}

// Starts the tool on the pipes' write ends; posix_spawn's result (-1: it was not tried).
int SpawnTool(const std::string& program, const std::vector<std::string>& args, const ToolPipes& p, pid_t* pid) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool ready = posix_spawn_file_actions_init(&actions) == 0;
    const bool attr_ready = posix_spawnattr_init(&attr) == 0;
    ready = ready && attr_ready;
    if (ready) {
        // The pipe ends are close-on-exec; dup2 clears the flag on the child's stdout (and stderr).
        ready = posix_spawn_file_actions_adddup2(&actions, p.out[1], STDOUT_FILENO) == 0 &&
                posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
                (p.err[1] >= 0 ? posix_spawn_file_actions_adddup2(&actions, p.err[1], STDERR_FILENO)
                               : posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                                                  0)) == 0;
        // The tool starts with no blocked signals and a default SIGPIPE, whatever
        // the host set, and leads a group of its own so a kill reaches its children.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ready = ready && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                posix_spawnattr_setsigdefault(&attr, &defaults) == 0 && posix_spawnattr_setpgroup(&attr, 0) == 0 &&
                posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETPGROUP) == 0;
    }
    std::vector<char*> env = ToolEnvironment();
    const int rc = ready ? posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), env.data()) : -1;
    if (attr_ready) posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Reads the tool's output into `splitter` and its standard error into
// `err_text` until the output ends (and the error a little after), the
// deadline passes, the output grows past `max_output`, or the run is cancelled.
ToolRun ReadToolOutput(Child& child, ErrorPipe& err, size_t max_output, PieceSplitter& splitter,
                       std::string& err_text, std::chrono::steady_clock::time_point deadline,
                       const std::atomic<bool>* cancel) {
    char buf[1 << 16];
    size_t total = 0;
    bool out_open = true;
    auto err_until = deadline;
    for (;;) {
        if (cancel != nullptr && cancel->load()) return ToolRun::Cancelled;  // group killed
        const auto now = std::chrono::steady_clock::now();
        if (out_open && now >= deadline) return ToolRun::TimedOut;
        // Its standard error is read a little past the end of its output, not waited for.
        if (err.fd >= 0 && !out_open && now >= err_until) err.close();
        if (!out_open && err.fd < 0) return ToolRun::Done;
        const auto until = out_open ? deadline : err_until;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        pollfd pfd[2];
        nfds_t n_fds = 0;
        if (out_open) pfd[n_fds++] = {child.fd(), POLLIN, 0};
        if (err.fd >= 0) pfd[n_fds++] = {err.fd, POLLIN, 0};
        const int ready_fds = ::poll(pfd, n_fds, static_cast<int>(left < 100 ? left + 1 : 100));
        if (ready_fds < 0 && errno != EINTR) return ToolRun::StartFailed;
        if (ready_fds <= 0) continue;
        for (nfds_t i = 0; i < n_fds; ++i) {
            if (pfd[i].revents == 0) continue;
            const bool is_out = pfd[i].fd == child.fd() && out_open;
            const ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                if (is_out) {
                    out_open = false;
                    err_until = std::min(deadline, std::chrono::steady_clock::now() + kErrorTail);
                } else {
                    err.close();
                }
                continue;
            }
            if (static_cast<size_t>(n) > max_output - total) return ToolRun::OutputTooLong;  // child killed
            total += static_cast<size_t>(n);
            if (is_out) {
                splitter.feed(buf, static_cast<size_t>(n));
            } else if (err_text.size() < kKeptErrorBytes) {
                err_text.append(buf, std::min(static_cast<size_t>(n), kKeptErrorBytes - err_text.size()));
            }
        }
    }
}

}  // namespace

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, size_t max_output,
                const std::function<void(std::string_view)>& on_piece, std::chrono::milliseconds time_limit,
                const std::atomic<bool>* cancel, ToolExit* exit) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    // Both ends are closed by a forked child of the program that lives on:
    // one holding the write end would keep the read from ending until the deadline.
    ToolPipes pipes;
    if (!OpenToolPipes(pipes, exit != nullptr)) return ToolRun::StartFailed;
    ErrorPipe err;
    err.fd = pipes.err[0];
    err.slot = pipes.err_slots[0];

    pid_t pid = -1;
    const int rc = SpawnTool(program, args, pipes, &pid);
    detail::ForkClosedClose(pipes.out[1], pipes.out_slots[1]);
    detail::ForkClosedClose(pipes.err[1], pipes.err_slots[1]);
    if (rc != 0) {
        detail::ForkClosedClose(pipes.out[0], pipes.out_slots[0]);
        // A tool that cannot be executed prints nothing; anything else is a failure to start.
        if (rc > 0 && isExecFailure(rc)) {
            if (exit != nullptr) exit->exec_error = rc;
            return ToolRun::Done;
        }
        return ToolRun::StartFailed;
    }

    Child child(pid, pipes.out[0], pipes.out_slots[0]);
    PieceSplitter splitter(on_piece);
    std::string err_text;
    const ToolRun read = ReadToolOutput(child, err, max_output, splitter, err_text, deadline, cancel);
    if (read != ToolRun::Done) return read;
    splitter.finish();
    child.finish(deadline);
    if (exit != nullptr) {
        exit->status = child.status();
        exit->first_error = FirstLineOf(err_text);
    }
    return ToolRun::Done;
}

void RemoveStaleTempFiles(const std::string& dir) {
    static constexpr char kPrefix[] = "mervo_cubin_";
    std::vector<std::string> names;  // read through a descriptor of ours
    (void)detail::ListFolder(dir.c_str(), kPrefix, names);
    const pid_t self = ::getpid();
    for (const std::string& entry : names) {
        const std::string_view name(entry);
        // mervo_cubin_<pid>_XXXXXX
        uint64_t pid = 0;
        const std::string_view rest = name.substr(sizeof kPrefix - 1);
        const size_t cut = rest.find('_');
        if (cut == std::string_view::npos || !parseUnsigned(rest.substr(0, cut), 10, pid)) continue;
        if (pid == 0 || pid > static_cast<uint64_t>(INT_MAX) || static_cast<pid_t>(pid) == self) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
        const std::string path = dir + "/" + std::string(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        ::unlink(path.c_str());
    }
}

void NvdisasmParser::parseLine(std::string_view line) {
    line = stripLineEnd(line);
    if (line.empty()) return;
    // Labels: not indented, not a directive or local label (".") and not a comment ("//").
    if (!isWhite(line.front()) && line.front() != '.' && line.back() == ':' && line.rfind("//", 0) != 0) {
        enterFunction_(std::string(line.substr(0, line.size() - 1)));
        return;
    }
    if (!inFunction_()) return;
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return;
    std::string_view rest = line.substr(start);
    if (rest.substr(0, 2) != "/*") return;
    const size_t close = rest.find("*/", 2);
    if (close == std::string_view::npos) return;
    uint64_t pc = 0;
    if (!parseUnsigned(rest.substr(2, close - 2), 16, pc)) return;
    std::string_view text = rest.substr(close + 2);
    const size_t text_start = text.find_first_not_of(" \t");
    if (text_start == std::string_view::npos) return;
    text = text.substr(text_start);
    while (!text.empty() && (text.back() == ';' || text.back() == ' ')) text.remove_suffix(1);
    add_({static_cast<uint32_t>(pc), std::string(text), {}, 0});
}

void ObjdumpParser::parseLine(std::string_view line) {
    line = stripLineEnd(line);
    if (line.empty()) return;
    if (line.rfind("Disassembly of", 0) == 0) return;

    const size_t lt = line.find('<');
    const size_t gt = line.find('>');
    if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt && line.back() == ':') {
        enterFunction_(std::string(line.substr(lt + 1, gt - lt - 1)));
        if (!parseUnsigned(line.substr(0, line.find_first_of(" \t")), 16, base_)) base_ = 0;
        source_file_.clear();
        source_line_ = 0;
        return;
    }

    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == ';') {
        const std::string_view comment = line.substr(first + 1);
        const size_t slash = comment.find_first_not_of(" \t");
        if (slash == std::string_view::npos || comment[slash] != '/') return;  // relative path or a name
        const size_t colon = comment.rfind(':');
        if (colon == std::string_view::npos || colon < slash) return;
        uint64_t number = 0;
        if (!parseUnsigned(comment.substr(colon + 1), 10, number) || number > UINT32_MAX) return;
        source_file_.assign(comment.substr(slash, colon - slash));
        source_line_ = static_cast<uint32_t>(number);
        return;
    }

    if (!inFunction_()) return;
    const size_t marker = line.find("// ");
    if (marker == std::string_view::npos) return;
    const std::string_view after = line.substr(marker + 3);
    const size_t colon = after.find(':');
    if (colon == std::string_view::npos) return;
    uint64_t address = 0;
    if (!parseUnsigned(after.substr(0, colon), 16, address)) return;
    const std::string_view text = trimBlanks(line.substr(0, marker));
    if (text.empty()) return;
    const uint32_t pc = static_cast<uint32_t>(address) - static_cast<uint32_t>(base_);
    add_({pc, std::string(text), source_file_, source_line_});
}

void AppendDisassemblyEntry(std::string& out, const SassCompressor::CompressedEntry& entry) {
    out += "{\"pc\":";
    out += std::to_string(entry.pc);
    out += ",\"sass\":\"";
    out += json::escape(entry.sass);
    out += '"';
    if (entry.count > 1) {
        out += ",\"count\":";
        out += std::to_string(entry.count);
    }
    out += '}';
}

std::string BuildDisassemblyLine(const std::string& session_id, uint64_t crc, const std::string& function,
                                 const std::vector<SassCompressor::CompressedEntry>& entries) {
    std::string line;
    line.reserve(128 + function.size() + entries.size() * 48);
    line += "{\"version\":1,\"type\":\"cubin_disassembly\",\"session_id\":\"";
    line += json::escape(session_id);
    line += "\",\"cubin_crc\":";
    line += std::to_string(crc);
    line += ",\"function_name\":\"";
    line += json::escape(function);
    line += "\",\"entries\":[";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) line += ',';
        AppendDisassemblyEntry(line, entries[i]);
    }
    line += "]}";
    return line;
}

std::string PrimarySourceFile(const std::vector<Instruction>& instructions) {
    // Files in order of first appearance, so equal counts always resolve the same way.
    std::vector<std::pair<const std::string*, size_t>> counts;
    std::unordered_map<std::string_view, size_t> index;
    for (const Instruction& ins : instructions) {
        if (!isAttributed(ins)) continue;
        auto [it, inserted] = index.try_emplace(ins.source_file, counts.size());
        if (inserted) counts.push_back({&ins.source_file, 0});
        ++counts[it->second].second;
    }
    if (counts.empty()) return {};
    size_t choice = 0;
    for (size_t i = 1; i < counts.size(); ++i) {
        const bool cand_system = isSystemSourceFile(*counts[i].first);
        const bool choice_system = isSystemSourceFile(*counts[choice].first);
        if ((!cand_system && choice_system) ||
            (cand_system == choice_system && counts[i].second > counts[choice].second)) {
            choice = i;
        }
    }
    return *counts[choice].first;
}

}  // namespace disasm

namespace {

// Removes the temporary file on every way out.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { remove(); }
    const std::string& path() const { return path_; }
    void remove() {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}


// Compresses instructions as they arrive, so a large cubin's listing is never
// held whole: one entry per run of equally shaped instructions, as
// SassCompressor::compress would build from the full list, each finished entry
// kept only as its text in the line.
class CompressingNvdisasmParser : public disasm::NvdisasmParser {
public:
    struct Listing {
        std::string entries;                 // finished entries, as written in the line
        SassCompressor::CompressedEntry run;  // the open run
        std::string shape;                   // of the open run's first instruction
        bool open = false;
    };
    std::unordered_map<std::string, Listing>& listings() { return listings_; }

    // The line of one function; empty when it has no instruction.
    static std::string Line(const std::string& session_id, uint64_t crc, const std::string& function,
                            Listing& listing) {
        if (!listing.open) return {};
        closeRun(listing);
        // The shared builder makes the frame; the entries go in between.
        std::string line = disasm::BuildDisassemblyLine(session_id, crc, function, {});
        line.insert(line.size() - 2, listing.entries);
        return line;
    }

protected:
    void enterFunction_(std::string name) override { listing_ = &listings_[std::move(name)]; }
    bool inFunction_() const override { return listing_ != nullptr; }
    void add_(disasm::Instruction ins) override {
        std::string shape = SassCompressor::normalizeForCompare(ins.sass);
        if (listing_->open && shape == listing_->shape) {
            ++listing_->run.count;
            return;
        }
        if (listing_->open) closeRun(*listing_);
        listing_->run = {ins.pc, std::move(ins.sass), 1};
        listing_->shape = std::move(shape);
        listing_->open = true;
    }

private:
    static void closeRun(Listing& listing) {
        if (!listing.entries.empty()) listing.entries += ',';
        disasm::AppendDisassemblyEntry(listing.entries, listing.run);
        listing.run = {};
        listing.open = false;
    }

    std::unordered_map<std::string, Listing> listings_;
    Listing* listing_ = nullptr;
};

}  // namespace

namespace disasm {

std::optional<FunctionMap> ProcessCubin(Logger& logger, const std::string& session_id, uint64_t crc,
                                        const std::vector<uint8_t>& bytes, const std::atomic<bool>* cancel) {
    // No file is written for a tool that is not there.
    const bool amd = disasm::IsAmdCodeObject(bytes);
    const std::string tool = disasm::DisassemblerPath(amd);
    if (::access(tool.c_str(), X_OK) != 0) {
        disasm::TellNoDisassembler(session_id, amd, tool);
        return std::nullopt;
    }
    // The pid in the name tells a later run whose file a leftover is.
    std::string name = "/tmp/mervo_cubin_" + std::to_string(::getpid()) + "_XXXXXX";
    const int made = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
    if (made < 0) {
        MERVO_LOG_ERROR("[flushDisassembly] mkstemp failed");
        return std::nullopt;
    }
    TempFile file(name);
    const int fd = detail::AboveStdStreams(made);
    if (fd < 0) return std::nullopt;
    const detail::FileIdentity id = detail::IdentityOf(fd);
    const bool written = detail::StillNames(fd, id) && writeAll(fd, bytes);
    if (!detail::CloseOwn(fd, id) || !written) return std::nullopt;
    const std::vector<std::string> args =
        amd ? std::vector<std::string>{"-d", "-l", file.path()}
            : std::vector<std::string>{"--print-code", file.path()};

    CompressingNvdisasmParser nv;
    disasm::ObjdumpParser objdump;
    const std::function<void(std::string_view)> on_piece = [&](std::string_view piece) {
        if (amd) {
            objdump.parseLine(piece);
        } else {
            nv.parseLine(piece);
        }
    };
    disasm::ToolExit exit;
    const disasm::ToolRun run =
        disasm::RunTool(tool, args, disasm::kMaxToolOutputBytes, on_piece, disasm::kToolTimeLimit, cancel, &exit);
    file.remove();
    switch (run) {
        case disasm::ToolRun::Done:
            if (std::string how = disasm::HowItFailed(exit); !how.empty()) {
                MERVO_LOG_ERROR("[flushDisassembly] disassembler failed on crc=", crc, ": ", how);
                disasm::NoteToolFailure(session_id, tool, amd, std::move(how));
                return std::nullopt;
            }
            break;
        case disasm::ToolRun::StartFailed:
            MERVO_LOG_ERROR("[flushDisassembly] popen failed — disassembler unavailable?");
            return std::nullopt;
        case disasm::ToolRun::OutputTooLong:
            MERVO_LOG_ERROR("[flushDisassembly] disassembler output over ", disasm::kMaxToolOutputBytes,
                            " bytes, crc=", crc, " skipped");
            disasm::NoteToolFailure(session_id, tool, amd,
                                    "it printed more than " + std::to_string(disasm::kMaxToolOutputBytes >> 20) +
                                        " MiB and was stopped");
            return std::nullopt;
        case disasm::ToolRun::TimedOut:
            MERVO_LOG_ERROR("[flushDisassembly] disassembler still running after ", disasm::kToolTimeLimit.count(),
                            " ms: killed, crc=", crc, " skipped");
            disasm::NoteToolFailure(session_id, tool, amd,
                                    "it was still running after " +
                                        std::to_string(disasm::kToolTimeLimit.count() / 1000) + " s and was stopped");
            return std::nullopt;
        case disasm::ToolRun::Cancelled:
            MERVO_LOG_ERROR("[flushDisassembly] disassembler killed at the end of the session, crc=", crc,
                            " skipped");
            return std::nullopt;
    }
    const size_t count = amd ? objdump.functions().size() : nv.listings().size();
    MERVO_LOG_INFO("[flushDisassembly] parsed ", count, " functions from ", amd ? "code object" : "cubin",
                   " crc=", crc);

    if (!amd) {
        for (auto it = nv.listings().begin(); it != nv.listings().end(); it = nv.listings().erase(it)) {
            std::string line = CompressingNvdisasmParser::Line(session_id, crc, it->first, it->second);
            if (!line.empty()) logger.write(RenderedLine(std::move(line), Channel::Device));
        }
        return std::nullopt;
    }
    std::vector<std::pair<uint32_t, std::string>> listing;
    for (const auto& [function, instructions] : objdump.functions()) {
        if (instructions.empty()) continue;
        listing.clear();
        listing.reserve(instructions.size());
        for (const disasm::Instruction& ins : instructions) listing.emplace_back(ins.pc, ins.sass);
        logger.write(RenderedLine(
            disasm::BuildDisassemblyLine(session_id, crc, function, SassCompressor::compress(listing)),
            Channel::Device));
    }
    return std::move(objdump.functions());
}

}  // namespace disasm

}  // namespace mervo
