/*
 * Reads the standard Vorbis set-up header bit by bit and writes it back out in compact form.
 * ReadStandardSetup walks the packet in its fixed order: each codebook becomes a byte string of
 * its own, and the time-domain entries are checked and dropped. Floors, residues, mappings and
 * modes are then appended to one tail writer, with their type fields removed or narrowed. Every
 * helper must consume exactly the bits the standard layout holds, since one miscounted field
 * shifts everything after it, and a short packet shows only through the reader's end flag.
 * WriteCompactSetup later joins library indices and the tail, and the LSB-first bit reader and
 * writer, the harvest settings and the leak-checker scope sit alongside.
 */
#include <vorbispack/Setup.h>

#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro and Clang through __has_feature; either one
// enables the leak-checker calls below.
#define VORBISPACK_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORBISPACK_LEAK_CHECKER 1
#endif
#endif
#ifdef VORBISPACK_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace vorbispack {

// Bit i of the result is stream bit m_bit, taken from the low end of each byte: from byte 0xB4,
// Read(3) gives 4. The position keeps advancing past the end, so BitPosition can exceed BitSize.
std::uint32_t BitReader::Read(int bits) {
    std::uint32_t value = 0;
    for (int i = 0; i < bits; ++i, ++m_bit) {
        if (m_bit >= m_size * 8) {
            m_eop = true;
            continue;
        }
        value |= std::uint32_t((m_data[m_bit >> 3] >> (m_bit & 7)) & 1) << i;
    }
    return value;
}

// A fresh zero byte starts whenever the position reaches a byte boundary, and the value's low bits
// go first.
void BitWriter::Write(std::uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i, ++m_bit) {
        if ((m_bit & 7) == 0) m_bytes.push_back(0);
        m_bytes.back() |= std::uint8_t(((value >> i) & 1) << (m_bit & 7));
    }
}

// Read returns at most 32 bits, so the copy runs in 32-bit pieces and then copies the 0..31-bit
// remainder.
void BitWriter::Copy(BitReader& reader, std::size_t bits) {
    for (; bits >= 32; bits -= 32)
        Write(reader.Read(32), 32);
    Write(reader.Read(int(bits)), int(bits));
}

// Copies exactly the other writer's bit count, so the padding in its last byte is not carried
// over.
void BitWriter::Append(const BitWriter& other) {
    BitReader reader(other.m_bytes.data(), other.m_bytes.size());
    Copy(reader, other.m_bit);
}

// For example, 0 gives 0, 1 gives 1, and both 4 and 7 give 3.
int ILog(std::uint32_t v) {
    int bits = 0;
    for (; v; v >>= 1)
        ++bits;
    return bits;
}

namespace {

// Finds the largest r with r^dims <= entries by trying r = 0, 1, ... until (r+1)^dims exceeds
// entries: 81 entries in 4 dimensions give 3. The product stops growing once it passes entries, so
// it cannot overflow.
std::uint32_t Lookup1Values(std::uint32_t entries, std::uint32_t dims) {
    std::uint32_t r = 0;
    for (;;) {
        std::uint64_t p = 1;
        for (std::uint32_t d = 0; d < dims && p <= entries; ++d)
            p *= r + 1;
        if (p > entries) return r;
        ++r;
    }
}

bool Fail(std::string& error, const std::string& why) {
    error = why;
    return false;
}

// Converts one codebook to its compact form. Dimensions and entry count narrow from 16 and 24 bits
// to 4 and 14, unordered lengths get a fitted width, and the lookup type shrinks to 1 bit.
bool ConvertCodebook(BitReader& in, std::vector<std::uint8_t>& out, std::string& error) {
    if (in.Read(24) != 0x564342) return Fail(error, "codebook sync pattern missing");
    const std::uint32_t dims = in.Read(16);
    const std::uint32_t entries = in.Read(24);
    if (dims == 0 || dims > 15) return Fail(error, "codebook dimensions outside 1..15");
    if (entries == 0 || entries > 16383) return Fail(error, "codebook entries outside 1..16383");
    BitWriter w;
    w.Write(dims, 4);
    w.Write(entries, 14);
    const bool ordered = in.Read(1);
    w.Write(ordered, 1);
    if (ordered) {
        const std::uint32_t first = in.Read(5);
        w.Write(first, 5);
        std::uint32_t current = 0;
        std::uint32_t length = first + 1;
        // Ordered lengths rise by one per step from first + 1. Each step reads how many entries
        // take that length, in ILog(entries - current) bits, so 8 entries start with 4-bit counts.
        while (current < entries && !in.Eop()) {
            const int bits = ILog(entries - current);
            const std::uint32_t number = in.Read(bits);
            w.Write(number, bits);
            current += number;
            // Without the length bound, a run of zero counts would keep the loop going until the
            // packet ran out.
            if (current > entries || ++length > 33) return Fail(error, "ordered codebook lengths overflow");
        }
    } else {
        const bool sparse = in.Read(1);
        std::vector<int> lengths(entries, 0);
        for (auto& length : lengths) {
            // In a sparse book, a 0 flag marks an unused entry, which keeps length 0.
            if (sparse && !in.Read(1)) continue;
            length = int(in.Read(5)) + 1;
        }
        const int maxLength = *std::max_element(lengths.begin(), lengths.end());
        // Lengths are stored minus one, in the fewest bits that hold the largest: a maximum of 12
        // gives ILog(11) = 4 bits. Lengths up to 32 fit the 3-bit width field, and books whose
        // lengths are all 1, or that have no used entries, store no length bits.
        const int width = maxLength > 0 ? ILog(std::uint32_t(maxLength - 1)) : 0;
        w.Write(std::uint32_t(width), 3);
        w.Write(sparse, 1);
        for (const int length : lengths) {
            if (sparse) w.Write(length > 0, 1);
            if (length > 0) w.Write(std::uint32_t(length - 1), width);
        }
    }
    // Only lookup types 0 and 1 pass, so the compact type fits in one bit.
    const std::uint32_t lookup = in.Read(4);
    if (lookup == 2) return Fail(error, "codebook lookup type 2");
    if (lookup > 2) return Fail(error, "codebook lookup type above 2");
    w.Write(lookup, 1);
    if (lookup == 1) {
        // The two 32-bit fields and the following 1-bit flag are copied unchanged. Only the 4-bit
        // value width is kept as a value, because it sizes the values.
        w.Write(in.Read(32), 32);
        w.Write(in.Read(32), 32);
        const std::uint32_t valueBits = in.Read(4);
        w.Write(valueBits, 4);
        w.Write(in.Read(1), 1);
        // Type 1 stores Lookup1Values(entries, dims) values, each valueBits + 1 bits wide.
        const std::uint32_t count = Lookup1Values(entries, dims);
        for (std::uint32_t i = 0; i < count; ++i)
            w.Write(in.Read(int(valueBits) + 1), int(valueBits) + 1);
    }
    // Reads past the end return zeros, so a truncated codebook is caught here, once, rather than
    // at each field.
    if (in.Eop()) return Fail(error, "set-up packet ends inside a codebook");
    out = w.Bytes();
    return true;
}

// Floor type 1 is copied field for field with its 16-bit type dropped. It holds the partition
// classes, then per class its dimensions, subclass, an 8-bit master book when the subclass is
// nonzero and 2^subclass 8-bit books, then the multiplier, the range width and each partition's X
// values.
bool CopyFloor(BitReader& in, BitWriter& w, std::string& error) {
    if (in.Read(16) != 1) return Fail(error, "floor type other than 1");
    const std::uint32_t partitions = in.Read(5);
    w.Write(partitions, 5);
    std::vector<std::uint32_t> classes(partitions);
    std::uint32_t maxClass = 0;
    for (auto& c : classes) {
        c = in.Read(4);
        w.Write(c, 4);
        maxClass = std::max(maxClass, c);
    }
    // Classes are numbered 0..maxClass, and with no partitions no class table is read.
    std::vector<std::uint32_t> dims(partitions ? maxClass + 1 : 0);
    for (auto& d : dims) {
        d = in.Read(3) + 1;
        w.Write(d - 1, 3);
        const std::uint32_t subclass = in.Read(2);
        w.Write(subclass, 2);
        if (subclass) w.Copy(in, 8);
        w.Copy(in, std::size_t(8) << subclass);
    }
    w.Copy(in, 2);
    const std::uint32_t rangeBits = in.Read(4);
    w.Write(rangeBits, 4);
    for (const auto c : classes)
        w.Copy(in, std::size_t(dims[c]) * rangeBits);
    return true;
}

// The 16-bit type narrows to 2 bits, while begin, end and partition size stay at 24 bits each.
bool CopyResidue(BitReader& in, BitWriter& w, std::string& error) {
    const std::uint32_t type = in.Read(16);
    if (type == 0) return Fail(error, "residue type 0");
    if (type > 2) return Fail(error, "residue type above 2");
    w.Write(type, 2);
    w.Copy(in, 24 + 24 + 24);
    const std::uint32_t classifications = in.Read(6) + 1;
    w.Write(classifications - 1, 6);
    w.Copy(in, 8);
    std::size_t books = 0;
    for (std::uint32_t i = 0; i < classifications; ++i) {
        std::uint32_t cascade = in.Read(3);
        w.Write(cascade, 3);
        const bool high = in.Read(1);
        w.Write(high, 1);
        if (high) {
            const std::uint32_t bits = in.Read(5);
            w.Write(bits, 5);
            // The 3 low and 5 high bits form one cascade mask. Every set bit names one 8-bit book
            // copied after the loop, so mask 0b101 adds two.
            cascade |= bits << 3;
        }
        books += std::size_t(__builtin_popcount(cascade));
    }
    w.Copy(in, books * 8);
    return true;
}

// Mapping type 0 loses its 16-bit type. Each coupling step names two channels in ILog(channels -
// 1) bits each: 1 bit for stereo, 3 for six channels.
bool CopyMapping(BitReader& in, BitWriter& w, int channels, std::string& error) {
    if (in.Read(16) != 0) return Fail(error, "mapping type other than 0");
    std::uint32_t submaps = 1;
    const bool hasSubmaps = in.Read(1);
    w.Write(hasSubmaps, 1);
    if (hasSubmaps) {
        submaps = in.Read(4) + 1;
        w.Write(submaps - 1, 4);
    }
    const bool coupled = in.Read(1);
    w.Write(coupled, 1);
    if (coupled) {
        const std::uint32_t steps = in.Read(8) + 1;
        w.Write(steps - 1, 8);
        w.Copy(in, std::size_t(steps) * 2 * std::size_t(ILog(std::uint32_t(channels - 1))));
    }
    // Two reserved bits come first. Then, when there are several submaps, each channel gets a
    // 4-bit submap number, and each submap gets three 8-bit fields.
    w.Copy(in, 2);
    if (submaps > 1) w.Copy(in, std::size_t(channels) * 4);
    w.Copy(in, std::size_t(submaps) * 24);
    return true;
}

} // namespace

// The channel count sets only the mapping field widths, and it is checked before any bits are
// read.
bool ReadStandardSetup(const std::uint8_t* packet, std::size_t size, int channels, StandardSetup& out,
                       std::string& error) {
    static const std::uint8_t kMagic[7] = {5, 'v', 'o', 'r', 'b', 'i', 's'};
    if (size < 7 || !std::equal(kMagic, kMagic + 7, packet)) return Fail(error, "not a Vorbis set-up header");
    if (channels < 1 || channels > 8) return Fail(error, "channel count outside 1..8");
    BitReader in(packet + 7, size - 7);
    out = StandardSetup{};
    // The 8-bit count plus one allows 1 to 256 codebooks.
    const std::uint32_t books = in.Read(8) + 1;
    for (std::uint32_t i = 0; i < books; ++i) {
        out.compactBooks.emplace_back();
        if (!ConvertCodebook(in, out.compactBooks.back(), error)) return false;
    }
    // The time-domain entries must all be 0, and they are not carried into the tail.
    const std::uint32_t times = in.Read(6) + 1;
    for (std::uint32_t i = 0; i < times; ++i)
        if (in.Read(16) != 0) return Fail(error, "time-domain transform other than 0");
    BitWriter& w = out.tail;
    const std::uint32_t floors = in.Read(6) + 1;
    w.Write(floors - 1, 6);
    for (std::uint32_t i = 0; i < floors; ++i)
        if (!CopyFloor(in, w, error)) return false;
    const std::uint32_t residues = in.Read(6) + 1;
    w.Write(residues - 1, 6);
    for (std::uint32_t i = 0; i < residues; ++i)
        if (!CopyResidue(in, w, error)) return false;
    const std::uint32_t mappings = in.Read(6) + 1;
    w.Write(mappings - 1, 6);
    for (std::uint32_t i = 0; i < mappings; ++i)
        if (!CopyMapping(in, w, channels, error)) return false;
    const std::uint32_t modes = in.Read(6) + 1;
    // The count is checked before it is written, and it keeps its 6-bit width in the tail.
    if (modes > 2) return Fail(error, "more than 2 modes");
    w.Write(modes - 1, 6);
    for (std::uint32_t i = 0; i < modes; ++i) {
        const bool block = in.Read(1);
        w.Write(block, 1);
        if (in.Read(16) != 0 || in.Read(16) != 0) return Fail(error, "window or transform type other than 0");
        // Each mode keeps its block flag and its 8-bit mapping number; the flag is also recorded
        // for repacking audio packets.
        w.Copy(in, 8);
        out.modeBlockFlags.push_back(block);
    }
    // The framing bit must be 1, and any read past the packet's end, noted only by the end flag,
    // rejects the packet afterwards.
    if (in.Read(1) != 1) return Fail(error, "framing bit missing");
    if (in.Eop()) return Fail(error, "set-up packet ends early");
    return true;
}

// Qualities run from -0.1 to 1.0 in steps of 0.1, twelve per rate and channel count. The first
// block gives 4 x 2 x 12 = 96 settings, the second 48 rate and channel pairs x 12 = 576, and the
// managed block 15, for 687 in all.
std::vector<HarvestSetting> HarvestMatrix() {
    std::vector<HarvestSetting> matrix;
    // The first settings harvested, mono and stereo at the higher rates: their books keep the
    // indices that media already packed name.
    const long kFirstRates[] = {22050, 32000, 44100, 48000};
    for (const long rate : kFirstRates)
        for (const int channels : {1, 2})
            for (int q = -1; q <= 10; ++q)
                matrix.push_back({rate, channels, float(q) / 10.0f});
    // Then every rate the encoder has its own settings for, up to 8 channels: the books change
    // with the rate band, with 5.1 at the higher rates and with the uncoupled set-ups. Qualities
    // between the whole steps take the books of the step below.
    for (const long rate : {8000L, 11025L, 16000L, 22050L, 32000L, 44100L, 48000L})
        for (int channels = 1; channels <= 8; ++channels) {
            // Pairs already listed in the first block are skipped, so no setting appears twice.
            if (channels <= 2 &&
                std::find(std::begin(kFirstRates), std::end(kFirstRates), rate) != std::end(kFirstRates))
                continue;
            for (int q = -1; q <= 10; ++q)
                matrix.push_back({rate, channels, float(q) / 10.0f});
        }
    // Managed bit rates at the low end of stereo above 26 kHz switch to residue books of their own.
    for (const long rate : {32000L, 44100L, 48000L})
        for (const long bitrate : {48000L, 56000L, 64000L, 80000L, 96000L})
            matrix.push_back({rate, 2, 0.0f, bitrate});
    return matrix;
}

#ifdef VORBISPACK_LEAK_CHECKER
EncoderLeakScope::EncoderLeakScope() {
    __lsan_disable();
}
EncoderLeakScope::~EncoderLeakScope() {
    __lsan_enable();
}
#else
EncoderLeakScope::EncoderLeakScope() = default;
EncoderLeakScope::~EncoderLeakScope() = default;
#endif

bool EncoderSetupPacket(const HarvestSetting& setting, std::vector<std::uint8_t>& packet) {
    vorbis_info info;
    vorbis_info_init(&info);
    int refused;
    {
        const EncoderLeakScope scope;
        // A positive bitrate selects managed mode with only the nominal rate set and the maximum
        // and minimum left at -1; otherwise the encoder runs in free bit-rate mode at the quality.
        refused = setting.bitrate > 0
                      ? vorbis_encode_init(&info, setting.channels, setting.rate, -1, setting.bitrate, -1)
                      : vorbis_encode_init_vbr(&info, setting.channels, setting.rate, setting.quality);
    }
    if (refused == 0) {
        vorbis_dsp_state dsp;
        vorbis_comment comment;
        vorbis_comment_init(&comment);
        vorbis_analysis_init(&dsp, &info);
        ogg_packet id, comments, setup;
        // All three headers are produced, but only the set-up packet is copied out before the
        // analysis state is cleared.
        vorbis_analysis_headerout(&dsp, &comment, &id, &comments, &setup);
        packet.assign(setup.packet, setup.packet + setup.bytes);
        vorbis_dsp_clear(&dsp);
        vorbis_comment_clear(&comment);
    }
    // The info is cleared on both paths, whether or not the encoder refused.
    vorbis_info_clear(&info);
    return refused == 0;
}

std::vector<std::uint8_t> WriteCompactSetup(const StandardSetup& setup,
                                            const std::vector<std::uint16_t>& indices) {
    BitWriter w;
    // The count is stored minus one in 8 bits and the indices in 10 bits each, and the tail
    // follows at the exact bit where they end: three books take 8 + 30 = 38 bits before the tail.
    w.Write(std::uint32_t(indices.size() - 1), 8);
    for (const auto index : indices)
        w.Write(index, 10);
    w.Append(setup.tail);
    return w.Bytes();
}

} // namespace vorbispack
