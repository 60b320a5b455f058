#include "core/stacks/unwind.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "core/util/loader_calls.h"

// libgcc's own lookup of the unwind entry covering an address: the one
// backtrace() uses, so both walks read the same entry for every frame.
struct MervoFdeBases {
    void* tbase;
    void* dbase;
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, MervoFdeBases* bases);

namespace mervo {
namespace core {
namespace {

#if defined(__x86_64__)

constexpr unsigned kRegFp = 6;   // rbp
constexpr unsigned kRegSp = 7;   // rsp
constexpr unsigned kRegRa = 16;  // the return address column

// How to step out of a frame stopped at one return address, packed in a word so
// readers take it without a lock. 0 is "not known yet".
//   bit 0      known
//   bits 1-2   kind: kStep, kLast (no unwind entry: the walk ends after this
//              frame), kOther (a frame this walk does not follow)
//   bit 3      the frame base is rbp + offset (else rsp + offset)
//   bit 4      no return address: this is the outermost frame
//   bit 5      rbp was saved at base + fpOffset (else it is unchanged)
//   bit 6      the frame base is the word at rbp + offset (a realigned frame)
//   bit 7      rbp was saved at rbp + fpOffset instead
//   bits 8-23  return address at base + raOffset
//   bits 24-39 fpOffset
//   bits 40-63 base offset
enum Kind : uint64_t { kStep = 0, kLast = 1, kOther = 2 };

struct Rule {
    Kind kind = kOther;
    bool baseIsFp = false;
    bool outermost = false;
    bool fpSaved = false;
    bool baseDeref = false;
    bool fpAtFp = false;
    int32_t raOffset = 0;
    int32_t fpOffset = 0;
    int32_t baseOffset = 0;
};

bool Fits(int64_t v, int bits) { return v >= -(int64_t{1} << (bits - 1)) && v < (int64_t{1} << (bits - 1)); }

uint64_t Pack(const Rule& r) {
    if (r.kind == kStep && (!Fits(r.raOffset, 16) || !Fits(r.fpOffset, 16) || !Fits(r.baseOffset, 24)))
        return 1 | (uint64_t{kOther} << 1);
    return 1 | (uint64_t{r.kind} << 1) | (uint64_t{r.baseIsFp} << 3) | (uint64_t{r.outermost} << 4) |
           (uint64_t{r.fpSaved} << 5) | (uint64_t{r.baseDeref} << 6) | (uint64_t{r.fpAtFp} << 7) |
           ((static_cast<uint64_t>(r.raOffset) & 0xffff) << 8) |
           ((static_cast<uint64_t>(r.fpOffset) & 0xffff) << 24) |
           ((static_cast<uint64_t>(r.baseOffset) & 0xffffff) << 40);
}

Rule Unpack(uint64_t w) {
    Rule r;
    r.kind = static_cast<Kind>((w >> 1) & 3);
    r.baseIsFp = (w >> 3) & 1;
    r.outermost = (w >> 4) & 1;
    r.fpSaved = (w >> 5) & 1;
    r.baseDeref = (w >> 6) & 1;
    r.fpAtFp = (w >> 7) & 1;
    r.raOffset = static_cast<int16_t>((w >> 8) & 0xffff);
    r.fpOffset = static_cast<int16_t>((w >> 24) & 0xffff);
    r.baseOffset = static_cast<int32_t>(static_cast<uint32_t>(w >> 40) << 8) >> 8;
    return r;
}

// ---- reading the call frame information, as libgcc reads it ----

class Reader {
public:
    Reader(const uint8_t* p, const uint8_t* end) : p_(p), end_(end) {}
    bool ok() const { return ok_; }
    bool more() const { return ok_ && p_ < end_; }
    const uint8_t* pos() const { return p_; }
    void seek(const uint8_t* p) {
        if (p > end_) ok_ = false;
        p_ = p;
    }

    uint8_t u8() {
        if (!more()) return fail();
        return *p_++;
    }
    uint64_t fixed(size_t n) {
        if (!ok_ || static_cast<size_t>(end_ - p_) < n) return fail();
        uint64_t v = 0;
        std::memcpy(&v, p_, n);  // little-endian
        p_ += n;
        return v;
    }
    uint64_t uleb() {
        uint64_t v = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (!more() || shift > 63) return fail();
            const uint8_t b = *p_++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
    }
    int64_t sleb() {
        uint64_t v = 0;
        unsigned shift = 0;
        for (;;) {
            if (!more() || shift > 63) return static_cast<int64_t>(fail());
            const uint8_t b = *p_++;
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            shift += 7;
            if ((b & 0x80) == 0) {
                if (shift < 64 && (b & 0x40) != 0) v |= ~uint64_t{0} << shift;
                return static_cast<int64_t>(v);
            }
        }
    }
    void skip(uint64_t n) {
        if (!ok_ || static_cast<uint64_t>(end_ - p_) < n) {
            fail();
            return;
        }
        p_ += n;
    }
    uint8_t fail() {
        ok_ = false;
        return 0;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// Bytes of a pointer in `encoding`, 0 for "omitted", -1 for a variable size.
int EncodedSize(uint8_t encoding) {
    if (encoding == 0xff) return 0;
    switch (encoding & 0x07) {
        case 0x00: return 8;
        case 0x02: return 2;
        case 0x03: return 4;
        case 0x04: return 8;
        default: return -1;
    }
}

// One register's rule as libgcc keeps it.
// kAtFp: saved at rbp + offset, the one register expression compilers emit
// for it (in frames that realign the stack).
enum How : uint8_t { kUnsaved, kOffset, kUndefined, kAtFp, kUnsupported };
struct RegRule {
    How how = kUnsaved;
    int64_t offset = 0;
};

// kBaseFpDeref: the word at rbp + offset, the frame base of a realigned frame.
enum BaseHow : uint8_t { kBaseUnset, kBaseRegister, kBaseFpDeref, kBaseExpression };

// "DW_OP_breg6 <offset>", optionally followed by DW_OP_deref: true with the
// offset when `block` is exactly that.
bool FpRelative(const uint8_t* block, uint64_t len, bool deref, int64_t* offset) {
    if (len < 2 || block[0] != 0x76) return false;
    Reader in(block + 1, block + len);
    *offset = in.sleb();
    if (deref && in.u8() != 0x06) return false;
    return in.ok() && in.pos() == block + len;
}

struct Row {
    BaseHow base = kBaseUnset;
    unsigned baseReg = kRegSp;
    int64_t baseOffset = 0;
    RegRule fp, sp, ra;
};

RegRule* Tracked(Row& row, uint64_t reg) {
    if (reg == kRegFp) return &row.fp;
    if (reg == kRegSp) return &row.sp;
    if (reg == kRegRa) return &row.ra;
    return nullptr;  // a register no frame base of ours depends on
}

void Set(Row& row, uint64_t reg, How how, int64_t offset = 0) {
    if (RegRule* r = Tracked(row, reg)) *r = RegRule{how, offset};
}

struct Cie {
    uint64_t codeAlign = 0;
    int64_t dataAlign = 0;
    uint8_t fdeEncoding = 0;  // absptr, as libgcc assumes without 'R'
    bool augmented = false;   // 'z'
    const uint8_t* program = nullptr;
    const uint8_t* end = nullptr;
};

constexpr int kMaxRemembered = 16;

// libgcc's restore makes a register "unsaved" whatever the CIE said; followed
// only where both readings agree.
void Restore(Row& row, const Row* initial, uint64_t reg) {
    RegRule* r = Tracked(row, reg);
    if (r == nullptr) return;
    Row cie = initial != nullptr ? *initial : Row{};
    const RegRule* was = Tracked(cie, reg);
    *r = initial != nullptr && was->how == kUnsaved ? RegRule{} : RegRule{kUnsupported, 0};
}

// The instructions that define the CFA; false for any other opcode.
bool DefineCfa(uint8_t op, Reader& in, const Cie& cie, Row& row) {
    switch (op) {
        case 0x0c:  // def_cfa
            row.baseReg = static_cast<unsigned>(in.uleb());
            row.baseOffset = static_cast<int64_t>(in.uleb());
            row.base = kBaseRegister;
            break;
        case 0x0d:  // def_cfa_register
            row.baseReg = static_cast<unsigned>(in.uleb());
            row.base = kBaseRegister;
            break;
        case 0x0e: row.baseOffset = static_cast<int64_t>(in.uleb()); break;  // def_cfa_offset
        case 0x0f: {  // def_cfa_expression
            const uint64_t len = in.uleb();
            const uint8_t* block = in.pos();
            in.skip(len);
            row.base = in.ok() && FpRelative(block, len, true, &row.baseOffset) ? kBaseFpDeref : kBaseExpression;
            break;
        }
        case 0x12:  // def_cfa_sf
            row.baseReg = static_cast<unsigned>(in.uleb());
            row.baseOffset = in.sleb() * cie.dataAlign;
            row.base = kBaseRegister;
            break;
        case 0x13: row.baseOffset = in.sleb() * cie.dataAlign; break;  // def_cfa_offset_sf
        default: return false;
    }
    return true;
}

// Runs a call frame program up to (not including) the row that starts at
// `target`, as libgcc's execute_cfa_program does; `initial` is the row the CIE
// left (null while running the CIE's own program). False on anything it does
// not model exactly.
bool RunProgram(Reader in, const Cie& cie, const Row* initial, uint64_t& loc, uint64_t target, Row& row) {
    Row remembered[kMaxRemembered];
    int depth = 0;
    while (in.more() && loc < target) {
        const uint8_t op = in.u8();
        const uint8_t low = op & 0x3f;
        switch (op & 0xc0) {
            case 0x40: loc += low * cie.codeAlign; continue;
            case 0x80: Set(row, low, kOffset, static_cast<int64_t>(in.uleb()) * cie.dataAlign); continue;
            case 0xc0: Restore(row, initial, low); continue;
            default: break;
        }
        switch (op) {
            case 0x00: break;                                           // nop
            case 0x02: loc += in.u8() * cie.codeAlign; break;            // advance_loc1
            case 0x03: loc += in.fixed(2) * cie.codeAlign; break;        // advance_loc2
            case 0x04: loc += in.fixed(4) * cie.codeAlign; break;        // advance_loc4
            case 0x05: {                                                 // offset_extended
                const uint64_t reg = in.uleb();
                Set(row, reg, kOffset, static_cast<int64_t>(in.uleb()) * cie.dataAlign);
                break;
            }
            case 0x06: Restore(row, initial, in.uleb()); break;          // restore_extended
            case 0x07: Set(row, in.uleb(), kUndefined); break;           // undefined
            case 0x08: Set(row, in.uleb(), kUnsaved); break;             // same_value
            case 0x09: {                                                 // register
                const uint64_t reg = in.uleb();
                in.uleb();
                Set(row, reg, kUnsupported);
                break;
            }
            case 0x0a:  // remember_state
                if (depth == kMaxRemembered) return false;
                remembered[depth++] = row;
                break;
            case 0x0b:  // restore_state
                if (depth == 0) return false;
                row = remembered[--depth];
                break;
            case 0x10:    // expression
            case 0x16: {  // val_expression
                const uint64_t reg = in.uleb();
                const uint64_t len = in.uleb();
                const uint8_t* block = in.pos();
                in.skip(len);
                int64_t offset = 0;
                if (op == 0x10 && reg == kRegFp && in.ok() && FpRelative(block, len, false, &offset))
                    Set(row, reg, kAtFp, offset);
                else
                    Set(row, reg, kUnsupported);
                break;
            }
            case 0x11: {  // offset_extended_sf
                const uint64_t reg = in.uleb();
                Set(row, reg, kOffset, in.sleb() * cie.dataAlign);
                break;
            }
            case 0x14:                                                       // val_offset
            case 0x15: {                                                     // val_offset_sf
                const uint64_t reg = in.uleb();
                if (op == 0x14)
                    in.uleb();
                else
                    in.sleb();
                Set(row, reg, kUnsupported);
                break;
            }
            case 0x2e: in.uleb(); break;  // GNU_args_size
            case 0x2f: {                  // GNU_negative_offset_extended
                const uint64_t reg = in.uleb();
                Set(row, reg, kOffset, -static_cast<int64_t>(in.uleb()) * cie.dataAlign);
                break;
            }
            default:
                if (!DefineCfa(op, in, cie, row)) return false;  // set_loc and anything else
                break;
        }
    }
    return in.ok();
}

bool ReadCie(const uint8_t* at, Cie& cie) {
    uint32_t length = 0;
    std::memcpy(&length, at, 4);
    if (length == 0 || length == 0xffffffffu) return false;
    Reader in(at + 4, at + 4 + length);
    if (in.fixed(4) != 0) return false;  // not a CIE
    const uint8_t version = in.u8();
    if (version != 1 && version != 3 && version != 4) return false;
    const char* aug = reinterpret_cast<const char*>(in.pos());
    const size_t augLen = strnlen(aug, static_cast<size_t>(at + 4 + length - in.pos()));
    in.skip(augLen + 1);
    if (version == 4) {
        if (in.u8() != 8 || in.u8() != 0) return false;
    }
    cie.codeAlign = in.uleb();
    cie.dataAlign = in.sleb();
    const uint64_t raReg = version == 1 ? in.u8() : in.uleb();
    if (raReg != kRegRa) return false;
    const uint8_t* programStart = nullptr;
    if (augLen > 0) {
        if (aug[0] != 'z') return false;
        cie.augmented = true;
        const uint64_t dataLen = in.uleb();
        programStart = in.pos() + dataLen;
        for (size_t i = 1; i < augLen && in.ok(); ++i) {
            switch (aug[i]) {
                case 'L': in.u8(); break;
                case 'R': cie.fdeEncoding = in.u8(); break;
                case 'P': {
                    const uint8_t enc = in.u8();
                    if ((enc & 0x70) == 0x50) return false;  // aligned
                    const int size = EncodedSize(enc);
                    if (size < 0) return false;
                    in.skip(static_cast<uint64_t>(size));
                    break;
                }
                default: return false;  // 'S' (signal frame) and the unknown
            }
        }
        in.seek(programStart);
    }
    if (!in.ok() || EncodedSize(cie.fdeEncoding) <= 0) return false;
    cie.program = in.pos();
    cie.end = at + 4 + length;
    return true;
}

Rule Finish(const Row& row) {
    Rule r;
    if (row.ra.how == kUndefined) {  // nothing of this frame is read
        r.kind = kStep;
        r.outermost = true;
        return r;
    }
    if (row.base == kBaseRegister) {
        if (row.baseReg != kRegSp && row.baseReg != kRegFp) return r;
        r.baseIsFp = row.baseReg == kRegFp;
    } else if (row.base == kBaseFpDeref) {
        r.baseIsFp = true;
        r.baseDeref = true;
    } else {
        return r;
    }
    if (row.sp.how != kUnsaved || row.fp.how == kUnsupported || row.ra.how != kOffset) return r;
    r.kind = kStep;
    r.baseOffset = static_cast<int32_t>(row.baseOffset);
    r.raOffset = static_cast<int32_t>(row.ra.offset);
    r.fpSaved = row.fp.how == kOffset || row.fp.how == kAtFp;
    r.fpAtFp = row.fp.how == kAtFp;
    r.fpOffset = static_cast<int32_t>(row.fp.offset);
    if (r.baseOffset != row.baseOffset || r.raOffset != row.ra.offset || r.fpOffset != row.fp.offset) r.kind = kOther;
    return r;
}

// Set when a rule being worked out could not ask the loader (a fork was being
// prepared): the rule is used for this walk only, not kept.
thread_local bool t_loaderLeftOut = false;

// Bytes from `pc` to the end of the executable segment of a loaded object it
// lies in, so they can be read; 0 when it lies in none (or when the loader
// could not be asked).
uintptr_t CodeBytesFrom(uintptr_t pc) {
    struct Query {
        uintptr_t pc;
        uintptr_t room;
    } q{pc, 0};
    const LoaderCall call(LoaderCall::WhileForking::Skip);
    if (!call.entered()) {
        t_loaderLeftOut = true;
        return 0;
    }
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* q = static_cast<Query*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && q->pc >= start && q->pc - start < ph.p_memsz) {
                    q->room = ph.p_memsz - (q->pc - start);
                    return 1;
                }
            }
            return 0;
        },
        &q);
    return q.room;
}

// The bytes of the kernel's signal return trampoline (mov $15, %rax; syscall),
// which libgcc unwinds through without an unwind entry.
bool IsSigreturn(uintptr_t pc) {
    static const uint8_t kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};
    const uintptr_t room = CodeBytesFrom(pc);
    return room >= sizeof kCode && std::memcmp(reinterpret_cast<const void*>(pc), kCode, sizeof kCode) == 0;
}

Rule Compute(uintptr_t ra) {
    MervoFdeBases bases{};
    const auto* fde = static_cast<const uint8_t*>(_Unwind_Find_FDE(reinterpret_cast<void*>(ra - 1), &bases));
    if (fde == nullptr) {
        Rule r;
        // Code that belongs to no loaded object is not read; libgcc stops at a
        // frame without an entry unless it is the signal trampoline.
        if (CodeBytesFrom(ra) != 0 && !IsSigreturn(ra)) r.kind = kLast;
        return r;
    }
    uint32_t length = 0;
    int32_t cieDelta = 0;
    std::memcpy(&length, fde, 4);
    std::memcpy(&cieDelta, fde + 4, 4);
    if (length == 0xffffffffu || cieDelta <= 0) return {};
    Cie cie;
    if (!ReadCie(fde + 4 - cieDelta, cie)) return {};
    Row row;
    uint64_t loc = reinterpret_cast<uintptr_t>(bases.func);
    if (!RunProgram(Reader(cie.program, cie.end), cie, nullptr, loc, ra, row)) return {};
    const Row initial = row;
    Reader in(fde + 8, fde + 4 + length);
    in.skip(2 * static_cast<uint64_t>(EncodedSize(cie.fdeEncoding)));
    if (cie.augmented) in.skip(in.uleb());
    // The location runs on from where the CIE's program left it, as in libgcc.
    if (!in.ok() || !RunProgram(in, cie, &initial, loc, ra, row)) return {};
    return Finish(row);
}

// ---- rules by return address: written under a lock, read without one ----

constexpr size_t kSlots = 4096;  // a program launches from few call sites
constexpr size_t kProbes = 16;

// A rule belongs to the code at its address: an object unloaded and another
// mapped where it was would make it wrong. Each rule keeps a tag of the object
// it was worked out in, and the unload count at which that object was last
// found in place; after an unload the first walk through an address looks its
// object up again (lock-free) instead of working the rule out anew.
struct Slot {
    std::atomic<uint64_t> seq{0};  // odd while a stale rule is replaced
    std::atomic<uintptr_t> pc{0};
    std::atomic<uint64_t> rule{0};
    std::atomic<uint64_t> tag{0};
    std::atomic<uint64_t> checkedAt{0};
};
Slot g_slots[kSlots];
std::mutex g_insertMutex;

// A forked child: a parent thread may have held the lock at the fork, or been
// writing a slot. The child, one thread still, empties them and makes the
// lock anew.
void ForgetParentRules() {
    new (&g_insertMutex) std::mutex();
    for (Slot& slot : g_slots) {
        slot.pc.store(0, std::memory_order_relaxed);
        slot.rule.store(0, std::memory_order_relaxed);
        slot.tag.store(0, std::memory_order_relaxed);
        slot.checkedAt.store(0, std::memory_order_relaxed);
        slot.seq.store(0, std::memory_order_relaxed);
    }
}
[[maybe_unused]] const int g_forkHook = pthread_atfork(nullptr, nullptr, ForgetParentRules);

size_t SlotOf(uintptr_t pc) { return static_cast<size_t>((pc * 0x9e3779b97f4a7c15ull) >> 52) & (kSlots - 1); }

// The object a live return address lies in: where it is mapped and its file.
// Lock-free; the object of a live frame stays loaded meanwhile.
uint64_t ObjectTag(uintptr_t pc) {
    dl_find_object found{};
    if (_dl_find_object(reinterpret_cast<void*>(pc - 1), &found) != 0 || found.dlfo_link_map == nullptr) return 0;
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&h](uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    mix(reinterpret_cast<uintptr_t>(found.dlfo_map_start));
    mix(found.dlfo_link_map->l_addr);
    for (const char* c = found.dlfo_link_map->l_name; c != nullptr && *c != '\0'; ++c)
        mix(static_cast<unsigned char>(*c));
    return h;
}

// The kept rule for `pc`, 0 when none holds as of `unloads`.
uint64_t FindRule(uintptr_t pc, uint64_t unloads) {
    for (size_t i = 0, s = SlotOf(pc); i < kProbes; ++i, s = (s + 1) & (kSlots - 1)) {
        Slot& slot = g_slots[s];
        const uintptr_t have = slot.pc.load(std::memory_order_acquire);
        if (have == 0) return 0;
        if (have != pc) continue;
        // No unload since its object was last found in place. A rule written
        // meanwhile is one for the same object (this frame's, which is live).
        if (slot.checkedAt.load(std::memory_order_acquire) == unloads)
            return slot.rule.load(std::memory_order_relaxed);
        const uint64_t seq = slot.seq.load(std::memory_order_acquire);
        if (seq & 1) return 0;
        // Acquire: a rule or tag written after the count went odd shows the odd count below.
        const uint64_t w = slot.rule.load(std::memory_order_acquire);
        const uint64_t tag = slot.tag.load(std::memory_order_acquire);
        if (slot.seq.load(std::memory_order_relaxed) != seq) return 0;
        if (ObjectTag(pc) != tag) return 0;  // another object: worked out anew
        slot.checkedAt.store(unloads, std::memory_order_release);
        return w;
    }
    return 0;
}

uint64_t RuleFor(uintptr_t pc, uint64_t unloads) {
    if (const uint64_t w = FindRule(pc, unloads)) return w;
    t_loaderLeftOut = false;
    const uint64_t w = Pack(Compute(pc));
    if (t_loaderLeftOut) return w;
    const uint64_t tag = ObjectTag(pc);
    // Never waits: a rule not kept is only worked out again next time.
    std::unique_lock<std::mutex> lock(g_insertMutex, std::try_to_lock);
    if (!lock.owns_lock()) return w;
    for (size_t i = 0, s = SlotOf(pc); i < kProbes; ++i, s = (s + 1) & (kSlots - 1)) {
        Slot& slot = g_slots[s];
        const uintptr_t have = slot.pc.load(std::memory_order_relaxed);
        if (have == pc) {
            // A rule of the object that was here before: replaced, readers
            // that overlap the writing see the odd count and work it out.
            const uint64_t seq = slot.seq.load(std::memory_order_relaxed);
            slot.seq.store(seq + 1, std::memory_order_relaxed);
            // Release: a reader that sees either sees the odd count too.
            slot.rule.store(w, std::memory_order_release);
            slot.tag.store(tag, std::memory_order_release);
            slot.checkedAt.store(unloads, std::memory_order_release);
            slot.seq.store(seq + 2, std::memory_order_release);
            break;
        }
        if (have != 0) continue;
        // A reader that sees the address sees its rule.
        slot.rule.store(w, std::memory_order_relaxed);
        slot.tag.store(tag, std::memory_order_relaxed);
        slot.checkedAt.store(unloads, std::memory_order_relaxed);
        slot.pc.store(pc, std::memory_order_release);
        break;
    }
    return w;  // a full neighbourhood only costs working it out again
}

// Reads a slot another frame saved: no sanitizer shadow describes it.
__attribute__((no_sanitize("address"))) uintptr_t StackWord(uintptr_t at) {
    return *reinterpret_cast<const uintptr_t*>(at);
}

// The calling thread's stack, so no step reads outside it.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t high = 0;
    bool known = false;
};

const StackBounds& ThreadStack() {
    thread_local StackBounds bounds;
    if (!bounds.known) {
        bounds.known = true;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                bounds.low = reinterpret_cast<uintptr_t>(addr);
                bounds.high = bounds.low + size;
            }
            pthread_attr_destroy(&attr);
        }
    }
    return bounds;
}

int Walk(uintptr_t pc, uintptr_t sp, uintptr_t fp, uint64_t unloads, void** out, int max) {
    const StackBounds& stack = ThreadStack();
    if (sp < stack.low || sp >= stack.high) return -1;
    // Every slot a frame saved lies between its stack pointer and the stack's top.
    auto readable = [&](uintptr_t at, uintptr_t floor) { return at >= floor && at <= stack.high - 8 && at % 8 == 0; };
    int n = 0;
    for (;;) {
        out[n++] = reinterpret_cast<void*>(pc);
        if (n == max) return n;
        const uint64_t w = RuleFor(pc, unloads);
        const Rule r = Unpack(w);
        if (r.kind == kLast) return n;
        if (r.kind != kStep) return -1;
        if (r.outermost) return n;
        uintptr_t base = (r.baseIsFp ? fp : sp) + static_cast<intptr_t>(r.baseOffset);
        if (r.baseDeref) {
            if (!readable(base, sp)) return -1;
            base = StackWord(base);
        }
        if (base <= sp || base > stack.high) return -1;
        const uintptr_t raAt = base + static_cast<intptr_t>(r.raOffset);
        if (!readable(raAt, sp)) return -1;
        if (r.fpSaved) {
            const uintptr_t fpAt = (r.fpAtFp ? fp : base) + static_cast<intptr_t>(r.fpOffset);
            if (!readable(fpAt, sp)) return -1;
            fp = StackWord(fpAt);
        }
        pc = StackWord(raAt);
        sp = base;
        if (pc == 0) return n;  // backtrace() drops the empty outermost entry as well
    }
}

#endif  // __x86_64__

}  // namespace

size_t StackRoomLeft() {
#if defined(__x86_64__)
    const StackBounds& stack = ThreadStack();
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (stack.high != 0 && sp >= stack.low && sp < stack.high) return sp - stack.low;
#endif
    return SIZE_MAX;
}

namespace {

struct LoaderCounts {
    uint64_t adds = 0;
    uint64_t subs = 0;
};

// The counts the last call that asked the loader found; both only grow.
std::atomic<uint64_t> g_seenAdds{0};
std::atomic<uint64_t> g_seenSubs{0};

void Raise(std::atomic<uint64_t>& seen, uint64_t to) {
    uint64_t have = seen.load(std::memory_order_relaxed);
    while (have < to && !seen.compare_exchange_weak(have, to, std::memory_order_relaxed)) {
    }
}

// While a fork is being prepared the loader is not asked: the counts are the
// ones last found, as a call made a moment earlier would have had them.
LoaderCounts Counts() {
    const LoaderCall call(LoaderCall::WhileForking::Skip);
    if (!call.entered())
        return {g_seenAdds.load(std::memory_order_relaxed), g_seenSubs.load(std::memory_order_relaxed)};
    LoaderCounts counts;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t size, void* data) {
            // Both counts only grow.
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
                *static_cast<LoaderCounts*>(data) = {info->dlpi_adds, info->dlpi_subs};
            return 1;  // the counts are the same in every entry
        },
        &counts);
    Raise(g_seenAdds, counts.adds);
    Raise(g_seenSubs, counts.subs);
    return counts;
}

}  // namespace

uint64_t LoadedObjectsGeneration() {
    const LoaderCounts counts = Counts();
    return counts.adds + counts.subs;  // changes whenever either does
}

uint64_t UnloadedObjectsCount() { return Counts().subs; }

__attribute__((noinline, no_sanitize("address"))) int CaptureReturnAddresses(void** out, int max,
                                                                            uint64_t* unloads) {
#if defined(__x86_64__)
    // Loading an object changes no code already mapped: only an unload can
    // put other code where a rule was worked out.
    const uint64_t generation = UnloadedObjectsCount();
    if (unloads != nullptr) *unloads = generation;
    if (out == nullptr || max <= 0) return 0;
    // This frame keeps a frame pointer (it takes its own frame address), so
    // the caller's rbp is the word the frame pointer points at.
    const auto pc = reinterpret_cast<uintptr_t>(__builtin_extract_return_addr(__builtin_return_address(0)));
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_dwarf_cfa());
    const uintptr_t fp = *static_cast<const uintptr_t*>(__builtin_frame_address(0));
    return Walk(pc, sp, fp, generation, out, max);
#else
    (void)out;
    (void)max;
    if (unloads != nullptr) *unloads = UnloadedObjectsCount();
    return -1;
#endif
}

}  // namespace core
}  // namespace mervo
