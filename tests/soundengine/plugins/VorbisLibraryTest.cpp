/*
 * Checks the built-in Vorbis codebook library against the codebooks an encoder writes.
 * StandardBooks parses a set-up packet on its own, bit by bit, into codeword lengths and VQ
 * values; the first test matches each compact book that ReadStandardSetup extracts to a library
 * entry by its exact bytes, unpacks that entry once and compares it with the parsed book. The
 * second test unpacks every library book and rebuilds the decoder's fast table and slow list from
 * the lengths and codes, so both sides must agree slot for slot. Each unpack uses one 16 MiB block
 * as its working memory.
 */
#include "plugins/AuVorbisCodebookLibrary.h"
#include "plugins/AuVorbisDecoder.h"

#include <vorbispack/Pack.h>
#include <vorbispack/Setup.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

namespace {

// A standard codebook as the Vorbis I text defines it: codeword lengths and VQ values.
struct StandardBook {
    std::uint32_t dims = 0;
    std::uint32_t entries = 0;
    std::vector<std::uint8_t> lengths;
    // Filled entry by entry, `dims` values per entry, so entry e's values start at e * dims.
    std::vector<double> values; // entries x dims; empty without a lookup
};

double Float32(std::uint32_t x) {
    // The mantissa is the low 21 bits, the exponent bits 21 to 30 less 788, the sign bit 31:
    // 0x62800001 has exponent field 788 and mantissa 1, so it gives 1.0.
    const double v = std::ldexp(double(x & 0x1FFFFF), int((x & 0x7FE00000) >> 21) - 788);
    return x & 0x80000000u ? -v : v;
}

// Reads the codebooks of a standard set-up packet.
std::vector<StandardBook> StandardBooks(const vorbispack::Bytes& setup) {
    // Skips the packet's first 7 bytes, which come before the book count; the count is stored less
    // one.
    vorbispack::BitReader r(setup.data() + 7, setup.size() - 7);
    std::vector<StandardBook> books(r.Read(8) + 1);
    for (auto& b : books) {
        // Each book must start with the fixed 24-bit sync value; a mismatch means the parse has
        // lost its place.
        EXPECT_EQ(r.Read(24), 0x564342u);
        b.dims = r.Read(16);
        b.entries = r.Read(24);
        b.lengths.assign(b.entries, 0);
        // Ordered lengths: a first length, then for each length the number of entries that have
        // it. With 10 entries and first length 3, counts 4 and 6 give entries 0 to 3 length 3 and
        // 4 to 9 length 4.
        if (r.Read(1)) {
            std::uint32_t current = 0, length = r.Read(5) + 1;
            while (current < b.entries) {
                const std::uint32_t n = r.Read(vorbispack::ILog(b.entries - current));
                for (std::uint32_t i = 0; i < n; ++i)
                    b.lengths[current + i] = std::uint8_t(length);
                current += n;
                ++length;
            }
        } else {
            // Unordered lengths: a sparse book flags each entry, and an unflagged entry keeps
            // length 0, meaning it has no codeword.
            const bool sparse = r.Read(1);
            for (auto& l : b.lengths)
                if (!sparse || r.Read(1)) l = std::uint8_t(r.Read(5) + 1);
        }
        const std::uint32_t lookup = r.Read(4);
        // Only lookup types 0 and 1 are expected; type 0 leaves `values` empty.
        EXPECT_LE(lookup, 1u);
        if (lookup == 1) {
            const double minimum = Float32(r.Read(32)), delta = Float32(r.Read(32));
            const std::uint32_t bits = r.Read(4) + 1;
            const bool sequence = r.Read(1);
            std::uint32_t count = 0;
            // The largest count whose dims-th power is at most the entry count: 81 entries of 4
            // dims give 3, since 3^4 = 81 and 4^4 = 256.
            while (std::pow(double(count + 1), double(b.dims)) <= b.entries)
                ++count;
            std::vector<std::uint32_t> mult(count);
            for (auto& m : mult)
                m = r.Read(int(bits));
            for (std::uint32_t e = 0; e < b.entries; ++e) {
                double last = 0;
                std::uint32_t divisor = 1;
                for (std::uint32_t d = 0; d < b.dims; ++d) {
                    // Entry e reads its d-th value from digit d of e in base `count`: with count
                    // 3, entry 5 uses mult[2], mult[1], mult[0], mult[0]; with the sequence flag
                    // each value adds the one before.
                    const double v = mult[(e / divisor) % count] * delta + minimum + last;
                    b.values.push_back(v);
                    if (sequence) last = v;
                    divisor *= count;
                }
            }
        }
    }
    return books;
}

TEST(VorbisLibraryTest, EveryEntryUnpacksToTheStandardBookItCameFrom) {
    std::set<std::uint32_t> covered;
    // The working memory every unpack writes into, reused for each book.
    std::vector<u8> block(16u << 20);
    for (const auto& setting : vorbispack::HarvestMatrix()) {
        const auto [rate, channels, quality, bitrate] = setting;
        vorbispack::Bytes setup;
        ASSERT_TRUE(vorbispack::EncoderSetupPacket(setting, setup))
            << rate << " " << channels << " " << bitrate;
        vorbispack::StandardSetup compact;
        std::string error;
        ASSERT_TRUE(vorbispack::ReadStandardSetup(setup.data(), setup.size(), channels, compact, error))
            << error;
        const auto standard = StandardBooks(setup);
        // Both parsers must find the same number of books before books are paired by position.
        ASSERT_EQ(standard.size(), compact.compactBooks.size());
        for (std::size_t i = 0; i < standard.size(); ++i) {
            const auto& bits = compact.compactBooks[i];
            std::uint32_t index = 0;
            // Linear search by exact size and bytes; failing to find one means the encoder wrote a
            // book the library lacks.
            while (index < g_uVorbisCodebookCount &&
                   (VorbisCodebookLibrary[index].uBytes != bits.size() ||
                    std::memcmp(VorbisCodebookLibrary[index].pBits, bits.data(), bits.size()) != 0))
                ++index;
            ASSERT_LT(index, g_uVorbisCodebookCount)
                << rate << " " << channels << " " << quality << " " << bitrate << " book " << i;
            // A library entry used by several settings is unpacked and compared only the first
            // time.
            if (!covered.insert(index).second) continue;
            AuVorbisCodebook book;
            u32 used = 0;
            ASSERT_TRUE(UnpackVorbisCodebook(book, VorbisCodebookLibrary[index], block.data(),
                                             u32(block.size()), used))
                << index;
            const StandardBook& s = standard[i];
            ASSERT_EQ(book.uDims, s.dims) << index;
            ASSERT_EQ(book.uEntries, s.entries) << index;
            EXPECT_TRUE(std::equal(s.lengths.begin(), s.lengths.end(), book.pLengths)) << index;
            ASSERT_EQ(book.pValues != nullptr, !s.values.empty()) << index;
            // Tolerance grows with the magnitude: 1e-6 near zero, 1e-6 * 101 for a value of 100.
            for (std::size_t v = 0; v < s.values.size(); ++v)
                ASSERT_NEAR(book.pValues[v], s.values[v], 1e-6 * (1 + std::fabs(s.values[v])))
                    << index << " " << v;
        }
    }
    // The table covers the whole library.
    EXPECT_EQ(covered.size(), g_uVorbisCodebookCount);
    // Each book found is counted once, so equality means every library entry appeared in some
    // harvested setting.
    EXPECT_LE(g_uVorbisCodebookCount, vorbispack::kMaxLibraryBooks);
}

// Every codeword of every library book is found where the decoder looks: a short one at each
// fast-table index whose low bits spell it, and nowhere else; a long one in the slow list, behind
// an empty fast slot (no short codeword is its prefix).
TEST(VorbisLibraryTest, DecodeTablesHoldEveryCodewordOfEveryBook) {
    std::vector<u8> block(16u << 20);
    for (u32 index = 0; index < g_uVorbisCodebookCount; ++index) {
        AuVorbisCodebook book;
        u32 used = 0;
        ASSERT_TRUE(
            UnpackVorbisCodebook(book, VorbisCodebookLibrary[index], block.data(), u32(block.size()), used))
            << index;
        // A codeword of length len at most uFastBits fills every slot whose low len bits equal its
        // code, 2^(uFastBits - len) slots in all.
        const u32 fastSize = 1u << book.uFastBits;
        // Slot values are entry + 1, so 0 means empty.
        std::vector<u32> expected(fastSize, 0);
        std::vector<u32> slow;
        u32 codewords = 0;
        for (u32 e = 0; e < book.uEntries; ++e) {
            const u32 len = book.pLengths[e];
            if (!len) continue;
            ++codewords;
            // A code that did not fit its length would land in the wrong slots.
            ASSERT_LT(u64(book.pCodes[e]), u64(1) << len) << index << " entry " << e;
            if (len > book.uFastBits) {
                slow.push_back(e);
                continue;
            }
            // With uFastBits 3, code 1 of length 2 fills slots 1 and 5.
            for (u32 i = book.pCodes[e]; i < fastSize; i += 1u << len) {
                // Two codewords claiming one slot means one is a prefix of the other.
                ASSERT_EQ(expected[i], 0u) << index << ": entries " << expected[i] - 1 << " and " << e;
                expected[i] = e + 1;
            }
        }
        if (codewords == 1) continue; // its one codeword matches any bits
        for (u32 i = 0; i < fastSize; ++i)
            ASSERT_EQ(book.pFast[i], expected[i]) << index << " slot " << i;
        // The slow list holds the long codewords in entry order, one each.
        ASSERT_EQ(book.uSlowCount, slow.size()) << index;
        for (u32 i = 0; i < book.uSlowCount; ++i) {
            ASSERT_EQ(book.pSlow[i], slow[i]) << index;
            // A long codeword's low uFastBits bits must index an empty fast slot, or the decoder
            // would stop at a short codeword first.
            EXPECT_EQ(book.pFast[book.pCodes[slow[i]] & (fastSize - 1)], 0u) << index << " entry " << slow[i];
        }
    }
}

} // namespace
