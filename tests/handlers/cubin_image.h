/*
 * Builds a minimal ELF64 image in memory. It holds a null section, a section-name table, the
 * payload section and, when asked, a line-table section covering the payload's first 16 bytes.
 * Header fields that are not set stay zero.
 */
#pragma once
// A cubin-shaped ELF64 image: a payload section of `size` bytes of `fill`,
// with or without a line table (".nv_debug_line_sass"), and its section names.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mervo::testing_support {

inline std::vector<char> CubinImage(size_t size, char fill, bool lineInfo) {
    const std::string names = std::string("\0.shstrtab\0.text.k\0", 19) + (lineInfo ? ".nv_debug_line_sass" : "");
    // Section headers start at the first multiple of 8 past the names and their closing zero.
    // Without line info and with size 10, strtab is 74 and 74+19+1 = 94, so shoff is 96.
    const size_t payload = 64, strtab = payload + size, shoff = (strtab + names.size() + 1 + 7) & ~size_t{7};
    const uint16_t shnum = lineInfo ? 4 : 3;
    std::vector<char> elf(shoff + shnum * 64, 0);
    std::memcpy(elf.data(), "\x7f" "ELF\x02\x01\x01", 7);
    auto put = [&elf](size_t at, auto v) { std::memcpy(elf.data() + at, &v, sizeof v); };
    put(0x28, uint64_t{shoff});
    put(0x34, uint16_t{64});
    put(0x3A, uint16_t{64});
    put(0x3C, shnum);
    put(0x3E, uint16_t{1});
    std::memset(elf.data() + payload, fill, size);
    std::memcpy(elf.data() + strtab, names.data(), names.size());
    auto section = [&](int i, uint32_t name, uint32_t type, uint64_t off, uint64_t bytes) {
        put(shoff + i * 64, name);
        put(shoff + i * 64 + 4, type);
        put(shoff + i * 64 + 0x18, off);
        put(shoff + i * 64 + 0x20, bytes);
    };
    section(1, 1, 3, strtab, names.size() + 1);  // .shstrtab
    section(2, 11, 1, payload, size);            // .text.k
    // Name offset 19 is where ".nv_debug_line_sass" begins in names, right after ".text.k" and its
    // zero.
    if (lineInfo) section(3, 19, 1, payload, 16);
    return elf;
}

}  // namespace mervo::testing_support
