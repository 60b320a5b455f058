/*
 * Checks SassCompressor's two static entry points against tables of cases. normalizeForCompare
 * reduces a SASS line to its shape by turning numeric literals into "#". compress groups
 * consecutive (pc, text) pairs of equal shape into one entry that carries the first pair's pc and
 * text and the length of the run.
 */
#include "core/disasm/sass_compressor.h"

#include <gtest/gtest.h>

namespace mervo {
namespace {

using Entry = SassCompressor::CompressedEntry;

TEST(SassCompressorTest, ShapeReplacesNumericLiterals) {
    struct Case {
        const char* sass;
        const char* shape;
    };
    // The table fixes the edge rules. A digit directly after a letter is kept, but the next digit
    // starts a literal, so "R12" becomes "R1#". A sign with nothing before it joins the literal
    // ("-5" becomes "#"), while a lone "-" stays. The empty string maps to itself.
    const Case cases[] = {
        {"IADD3 R4, R2, 0x10, RZ", "IADD3 R4, R2, #, RZ"},
        {"MOV R1, c[0x0][0x28]", "MOV R1, c[#][#]"},
        {"FADD R3, R2, -1.5", "FADD R3, R2, #"},
        {"FMUL R0, R0, 1e-3", "FMUL R0, R0, #"},
        {"ISETP.GE.AND P0, PT, R0, 0x7f, PT", "ISETP.GE.AND P0, PT, R0, #, PT"},
        {"HFMA2.MMA R5, -RZ, RZ, 0, 2.384185791015625e-07", "HFMA2.MMA R5, -RZ, RZ, #, #"},
        // Only the first digit after a letter survives.
        {"R2", "R2"},
        {"R12", "R1#"},
        {"IMAD.WIDE.U32 R2, R2, R3", "IMAD.WIDE.U3# R2, R2, R3"},
        {"LDG.E R3, [R2.64]", "LDG.E R3, [R2.#]"},
        // A digit after "_" starts a literal; a sign after a word character stays.
        {".L_x_12", ".L_x_#"},
        {"x-1", "x-#"},
        {"R1+2", "R1+#"},
        {"a_-1", "a_-#"},
        {"-5", "#"},
        {"+7, 0X1F, 1.5E+10, 3.", "#, #, #, #"},
        {"0x", "#"},
        {"BRA `(.L_x_0)", "BRA `(.L_x_#)"},
        {"", ""},
        {"-", "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SassCompressor::normalizeForCompare(c.sass), c.shape) << c.sass;
    }
}

TEST(SassCompressorTest, CompressWritesOneEntryPerRunOfEqualShape) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::string>> in;
        std::vector<Entry> out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"literals differ",
         {{0, "MOV R1, c[0x0][0x28]"}, {16, "MOV R1, c[0x0][0x30]"}, {32, "S2R R0, SR_TID.X"}},
         {{0, "MOV R1, c[0x0][0x28]", 2}, {32, "S2R R0, SR_TID.X", 1}}},
        {"two-digit registers share a shape", {{0, "MOV R12, RZ"}, {16, "MOV R13, RZ"}}, {{0, "MOV R12, RZ", 2}}},
        {"one-digit registers do not", {{0, "MOV R2, RZ"}, {16, "MOV R3, RZ"}},
         {{0, "MOV R2, RZ", 1}, {16, "MOV R3, RZ", 1}}},
        {"a run ends at the first other shape and may come back",
         {{0, "NOP"}, {16, "NOP"}, {32, "EXIT"}, {48, "NOP"}},
         {{0, "NOP", 2}, {32, "EXIT", 1}, {48, "NOP", 1}}},
        {"single", {{4, "EXIT"}}, {{4, "EXIT", 1}}},
    };
    for (const Case& c : cases) {
        // The expected entries show that a run ends at the first differing shape, so the same
        // shape later starts a new entry: NOP, NOP, EXIT, NOP gives counts 2, 1, 1.
        const std::vector<Entry> got = SassCompressor::compress(c.in);
        ASSERT_EQ(got.size(), c.out.size()) << c.name;
        uint32_t total = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pc, c.out[i].pc) << c.name << " #" << i;
            EXPECT_EQ(got[i].sass, c.out[i].sass) << c.name << " #" << i;
            EXPECT_EQ(got[i].count, c.out[i].count) << c.name << " #" << i;
            total += got[i].count;
        }
        // Counts that sum to the input size mean every instruction lands in exactly one entry.
        EXPECT_EQ(total, c.in.size()) << c.name;
    }
}

}  // namespace
}  // namespace mervo
