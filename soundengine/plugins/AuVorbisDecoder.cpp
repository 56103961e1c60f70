/*
 * Decodes Vorbis audio whose set-up packet names each codebook by a 10-bit index into a built-in
 * library instead of carrying the codebooks. ParseVorbisSetup carves codebooks, floors, residues,
 * mappings and modes into one block, and VorbisSetupCache shares that block between streams by
 * set-up ID with a reference count. Each stream's AuVorbisPacketDecoder needs pSetup from the
 * cache before InitVorbisChannels, which sizes its buffers from the long block. DecodeVorbisPacket
 * turns a packet into spectra, then floors, and runs the DCT-IV into the current buffer;
 * OutputVorbisFrames overlap-adds that buffer with the previous one into 16-bit interleaved
 * samples. DecodeVorbisPackets repeats the two over a run of length-prefixed packets.
 */
#include "plugins/AuVorbisDecoder.h"

#include "plugins/AuVorbisCodebookLibrary.h"

#include <AU/MemoryMgr.h>

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The fast look-up table is indexed by the next 10 bits of the packet, so a codeword of up to 10
// bits decodes with a single look-up; longer codewords go through the slow list.
constexpr u32 kFastBits = 10;
// ParseFloor rejects a floor with more X values than this, which also bounds the per-channel Y
// arrays of DecodeVorbisPacket.
constexpr u32 kMaxFloorValues = 65;
constexpr u32 kMaxFloorClasses = 16;
// A residue's classification count is read as 6 bits plus one, so it is at most 64.
constexpr u32 kMaxClassifications = 64;
// A mapping's submap count is read as 4 bits plus one, so it is at most 16.
constexpr u32 kMaxSubmaps = 16;
// A mapping's coupling step count is read as 8 bits plus one, so it is at most 256.
constexpr u32 kMaxCouplingSteps = 256;
// Set-up IDs pick their bucket by remainder, so IDs that differ by a multiple of 31 share one
// chained list.
constexpr u32 kCacheBuckets = 31;

// The number of significant bits of v: 0 gives 0, 1 gives 1, 7 gives 3 and 8 gives 4. It sets the
// width of counts and channel numbers read from the stream, and maps block halves to table rows.
u32 ILog(u32 v) {
    u32 bits = 0;
    for (; v; v >>= 1)
        ++bits;
    return bits;
}

} // namespace

// One floor as ParseFloor reads it. x holds the X coordinates in stream order, with x[0] = 0 and
// x[1] as the largest. sorted lists the point indices by rising X, and low and high give the
// neighbours each point from 2 on is predicted from. subBooks holds book numbers less one, so -1
// means no book.
struct AuVorbisFloor {
    u32 uPartitions;
    // The partition count is 5 bits, so at most 31 entries are used.
    u8 classList[31];
    u8 classDims[kMaxFloorClasses];
    u8 classSubs[kMaxFloorClasses];
    i16 classMaster[kMaxFloorClasses];
    i16 subBooks[kMaxFloorClasses][8];
    u32 uMultiplier;
    u32 uValues;
    u16 x[kMaxFloorValues];
    u8 sorted[kMaxFloorValues];
    u8 low[kMaxFloorValues];
    u8 high[kMaxFloorValues];
};

// One residue. books[c][pass] is the codebook that class c uses in each of the eight passes, or -1
// where the class skips that pass. ParseResidue only accepts books that have value tables.
struct AuVorbisResidue {
    u32 uType;
    u32 uBegin;
    u32 uEnd;
    u32 uPartSize;
    u32 uClassifications;
    u32 uClassBook;
    i16 books[kMaxClassifications][8];
};

// One mapping. Coupling step i pairs channel magnitude[i] with channel angle[i], and mux gives
// each channel's submap. Each submap names one floor and one residue by index.
struct AuVorbisMapping {
    u32 uSubmaps;
    u32 uSteps;
    u8 magnitude[kMaxCouplingSteps];
    u8 angle[kMaxCouplingSteps];
    u8 mux[kVorbisMaxChannels];
    u8 submapFloor[kMaxSubmaps];
    u8 submapResidue[kMaxSubmaps];
};

// uBlockFlag picks the long block when set and the short one when clear.
struct AuVorbisMode {
    u8 uBlockFlag;
    u8 uMapping;
};

// Always taken first from the set-up block, so the block's start address is this struct's address;
// that is how the cache hands it out. All its pointers lead into the same block, so freeing the
// block frees them all.
struct VorbisSetupInfo {
    u32 uShortSize;
    u32 uLongSize;
    u32 uModeCount;
    u32 uMappingCount;
    u32 uFloorCount;
    u32 uResidueCount;
    u32 uCodebookCount;
    AuVorbisMode* pModes;
    AuVorbisMapping* pMappings;
    AuVorbisFloor* pFloors;
    AuVorbisResidue* pResidues;
    AuVorbisCodebook* pCodebooks;
};

// ---- tables shared by every decoder ----

namespace {

struct AuComplex {
    f32 re;
    f32 im;
};

// FFT twiddles for 1024 points, pre- and post-twiddles of the DCT-IV for each size, the power-sine
// slopes and the floor-1 inverse-dB table: built once when the program starts.
struct AuVorbisTables {
    // Twiddles e^(-2πik/1024) for k below 512. A transform stage of length len reads every (1024 /
    // len)th entry.
    AuComplex fft[512];
    // Row s serves the DCT-IV of size 128 << s. Only the first half of that size is filled and
    // used, in pre as in post.
    AuComplex pre[5][1024];
    AuComplex post[5][1024];
    // Row s is the rising half of the window for an overlap of width 128 << s. Each value is
    // sin(π/2 · sin²((i + 0.5) / m · π/2)), and OutputVorbisFrames runs it backwards for the
    // falling half.
    f32 slope[5][2048];
    f32 inverseDb[256];
    // The same twiddles by stage for the split-array transform: half-length h at [h - 1, 2h - 1).
    alignas(16) f32 stageRe[1024];
    alignas(16) f32 stageIm[1024];
    u16 reverse[1024]; // 10-bit reversal; shifted down for the smaller sizes

    AuVorbisTables() {
        const double pi = 3.14159265358979323846;
        for (u32 k = 0; k < 512; ++k)
            fft[k] = {f32(std::cos(-2 * pi * k / 1024)), f32(std::sin(-2 * pi * k / 1024))};
        // For half-length h, the h entries starting at h - 1 are fft[k · 512 / h], that is
        // e^(-πik/h). For example, h = 2 fills places 1 and 2 with fft[0] and fft[256].
        for (u32 h = 1; h <= 512; h <<= 1)
            for (u32 k = 0; k < h; ++k) {
                stageRe[h - 1 + k] = fft[k * (512 / h)].re;
                stageIm[h - 1 + k] = fft[k * (512 / h)].im;
            }
        // The 10-bit reversal of each index: 1 becomes 512 and 3 becomes 768. Shifting an entry
        // right by 10 - b gives the b-bit reversal of an index below 2^b.
        for (u32 i = 0; i < 1024; ++i) {
            u32 r = 0;
            for (u32 b = 0; b < 10; ++b)
                r |= ((i >> b) & 1) << (9 - b);
            reverse[i] = u16(r);
        }
        for (u32 s = 0; s < 5; ++s) {
            const u32 m = 128u << s; // DCT-IV size: half a block
            for (u32 k = 0; k < m / 2; ++k) {
                // The pre-twiddle is e^(-iπ(k + 1/4)/m) and the post-twiddle is e^(-iπk/m). Both
                // are applied around an m/2-point complex FFT.
                pre[s][k] = {f32(std::cos(-pi * (k + 0.25) / m)), f32(std::sin(-pi * (k + 0.25) / m))};
                post[s][k] = {f32(std::cos(-pi * k / m)), f32(std::sin(-pi * k / m))};
            }
            for (u32 i = 0; i < m; ++i) {
                const double t = std::sin((i + 0.5) / m * pi / 2);
                slope[s][i] = f32(std::sin(pi / 2 * t * t));
            }
        }
        // The table of the Vorbis floor: a geometric series from 1.0649863e-07 up to 1.
        const double ratio = std::exp(-std::log(1.0649863e-07) / 255.0);
        for (u32 i = 0; i < 256; ++i)
            inverseDb[i] = f32(std::pow(ratio, double(i) - 255.0));
    }
};

// A namespace-scope constant whose constructor fills every table during static initialisation. It
// is only read after that, and every decoder reads it.
const AuVorbisTables g_tables;

// Takes the DCT-IV size, which is half a block. ILog(128) is 8, so the sizes 128 to 2048 give rows
// 0 to 4 of the per-size tables.
u32 SizeIndex(u32 half) {
    return ILog(half) - 8; // 128 -> 0 ... 2048 -> 4
}

// An in-place radix-2 FFT of n points, where n is a power of two no larger than 1024: a
// bit-reversal permutation, then butterflies of growing length. With n = 8, the length-2 stage
// uses only fft[0], and the length-8 stage uses fft[0], fft[128], fft[256] and fft[384].
void Fft(AuComplex* a, u32 n) {
    // j holds the bit reversal of i. Adding one to a reversed number clears its leading run of set
    // bits from the top, then sets the first clear bit.
    for (u32 i = 1, j = 0; i < n; ++i) {
        u32 bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        // Each pair is swapped only when i < j; swapping on both visits would undo the exchange.
        if (i < j) {
            const AuComplex t = a[i];
            a[i] = a[j];
            a[j] = t;
        }
    }
    for (u32 len = 2; len <= n; len <<= 1) {
        const u32 stride = 1024 / len;
        for (u32 i = 0; i < n; i += len)
            for (u32 k = 0; k < len / 2; ++k) {
                const AuComplex w = g_tables.fft[k * stride];
                AuComplex& x = a[i + k];
                AuComplex& y = a[i + k + len / 2];
                const AuComplex t = {y.re * w.re - y.im * w.im, y.re * w.im + y.im * w.re};
                y = {x.re - t.re, x.im - t.im};
                x = {x.re + t.re, x.im + t.im};
            }
    }
}

} // namespace

// An n-point DCT-IV in place, for n from 128 to 2048. Each even-place input is paired with the
// mirrored odd-place input as one complex value. The pairs are pre-twiddled, run through an
// n/2-point FFT and post-twiddled. Real parts go back to the even places and negated imaginary
// parts to the mirrored odd places.
void VorbisDctIvPlain(f32* data, u32 n) noexcept {
    AuComplex z[1024];
    const u32 half = n / 2;
    const u32 s = SizeIndex(n);
    for (u32 m = 0; m < half; ++m) {
        const f32 re = data[2 * m];
        const f32 im = data[n - 1 - 2 * m];
        const AuComplex w = g_tables.pre[s][m];
        z[m] = {re * w.re - im * w.im, re * w.im + im * w.re};
    }
    Fft(z, half);
    for (u32 p = 0; p < half; ++p) {
        const AuComplex w = g_tables.post[s][p];
        data[2 * p] = z[p].re * w.re - z[p].im * w.im;
        data[n - 1 - 2 * p] = -(z[p].re * w.im + z[p].im * w.re);
    }
}

// The plain form's operations one for one, so its bits: the pre-twiddle writes straight to the
// bit-reversed places, and real and imaginary parts in separate arrays let four butterflies of a
// stage run at once.
void VorbisDctIv(f32* data, u32 n) noexcept {
    alignas(16) f32 re[1024];
    alignas(16) f32 im[1024];
    const u32 half = n / 2;
    const u32 s = SizeIndex(n);
    // Turns the 10-bit reversal into a reversal over ILog(half) - 1 bits. With half = 64, ILog
    // gives 7 and shift is 4, so the reversal is over 6 bits; with half = 1024, shift is 0.
    const u32 shift = 10 - (ILog(half) - 1);
    const AuComplex* pre = g_tables.pre[s];
    // Four pairs per step. xr takes the even places 2m to 2m + 6. The shuffle takes places n-1-2m,
    // n-3-2m, n-5-2m and n-7-2m from the back, in that order, as the four imaginary parts.
    for (u32 m = 0; m < half; m += 4) {
        const __m128 a = _mm_loadu_ps(data + 2 * m), b = _mm_loadu_ps(data + 2 * m + 4);
        const __m128 xr = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 lo = _mm_loadu_ps(data + n - 8 - 2 * m), hi = _mm_loadu_ps(data + n - 4 - 2 * m);
        const __m128 xi = _mm_shuffle_ps(hi, lo, _MM_SHUFFLE(1, 3, 1, 3));
        // Two twiddles per load, laid out as re, im, re, im. The shuffles split them into the real
        // and imaginary parts of twiddles m to m + 3.
        const __m128 w01 = _mm_loadu_ps(&pre[m].re), w23 = _mm_loadu_ps(&pre[m + 2].re);
        const __m128 wr = _mm_shuffle_ps(w01, w23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 wi = _mm_shuffle_ps(w01, w23, _MM_SHUFFLE(3, 1, 3, 1));
        alignas(16) f32 zr[4], zi[4];
        _mm_store_ps(zr, _mm_sub_ps(_mm_mul_ps(xr, wr), _mm_mul_ps(xi, wi)));
        _mm_store_ps(zi, _mm_add_ps(_mm_mul_ps(xr, wi), _mm_mul_ps(xi, wr)));
        for (u32 k = 0; k < 4; ++k) {
            // Writing each result straight to its bit-reversed place is the FFT's permutation, so
            // the butterflies below can start at once.
            const u32 at = g_tables.reverse[m + k] >> shift;
            re[at] = zr[k];
            im[at] = zi[k];
        }
    }
    // Half-lengths 1 and 2 within one vector: x + t and x - t as x + (t or -t), the same value.
    {
        const __m128 wr1 = _mm_set1_ps(g_tables.stageRe[0]), wi1 = _mm_set1_ps(g_tables.stageIm[0]);
        const __m128 sign1 = _mm_setr_ps(0.0f, -0.0f, 0.0f, -0.0f);
        const __m128 wr2 =
            _mm_setr_ps(g_tables.stageRe[1], g_tables.stageRe[2], g_tables.stageRe[1], g_tables.stageRe[2]);
        const __m128 wi2 =
            _mm_setr_ps(g_tables.stageIm[1], g_tables.stageIm[2], g_tables.stageIm[1], g_tables.stageIm[2]);
        const __m128 sign2 = _mm_setr_ps(0.0f, 0.0f, -0.0f, -0.0f);
        // Per group of four, stage 1 pairs places (0,1) and (2,3) with twiddle 1. Stage 2 then
        // pairs (0,2) and (1,3) with stage twiddles 1 and 2. The sign masks turn x + t into x - t
        // in the lanes that hold the second member of a pair.
        for (u32 i = 0; i < half; i += 4) {
            __m128 r = _mm_load_ps(re + i), m = _mm_load_ps(im + i);
            // x0 y0 x1 y1
            __m128 xr = _mm_shuffle_ps(r, r, _MM_SHUFFLE(2, 2, 0, 0)),
                   yr = _mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 3, 1, 1));
            __m128 xi = _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 2, 0, 0)),
                   yi = _mm_shuffle_ps(m, m, _MM_SHUFFLE(3, 3, 1, 1));
            __m128 tr = _mm_sub_ps(_mm_mul_ps(yr, wr1), _mm_mul_ps(yi, wi1));
            __m128 ti = _mm_add_ps(_mm_mul_ps(yr, wi1), _mm_mul_ps(yi, wr1));
            r = _mm_add_ps(xr, _mm_xor_ps(tr, sign1));
            m = _mm_add_ps(xi, _mm_xor_ps(ti, sign1));
            // x0 x1 y0 y1
            xr = _mm_movelh_ps(r, r);
            yr = _mm_movehl_ps(r, r);
            xi = _mm_movelh_ps(m, m);
            yi = _mm_movehl_ps(m, m);
            tr = _mm_sub_ps(_mm_mul_ps(yr, wr2), _mm_mul_ps(yi, wi2));
            ti = _mm_add_ps(_mm_mul_ps(yr, wi2), _mm_mul_ps(yi, wr2));
            _mm_store_ps(re + i, _mm_add_ps(xr, _mm_xor_ps(tr, sign2)));
            _mm_store_ps(im + i, _mm_add_ps(xi, _mm_xor_ps(ti, sign2)));
        }
    }
    // From half-length 4 on, four neighbouring butterflies share contiguous twiddles and aligned
    // places. Each i + k is a multiple of 4, so the aligned loads and stores are in range.
    for (u32 h = 4; h < half; h <<= 1) {
        const f32* wrs = g_tables.stageRe + h - 1;
        const f32* wis = g_tables.stageIm + h - 1;
        for (u32 i = 0; i < half; i += 2 * h)
            for (u32 k = 0; k < h; k += 4) {
                f32* xr = re + i + k;
                f32* xi = im + i + k;
                f32* yr = xr + h;
                f32* yi = xi + h;
                const __m128 wr = _mm_loadu_ps(wrs + k), wi = _mm_loadu_ps(wis + k);
                const __m128 ar = _mm_load_ps(xr), ai = _mm_load_ps(xi);
                const __m128 br = _mm_load_ps(yr), bi = _mm_load_ps(yi);
                const __m128 tr = _mm_sub_ps(_mm_mul_ps(br, wr), _mm_mul_ps(bi, wi));
                const __m128 ti = _mm_add_ps(_mm_mul_ps(br, wi), _mm_mul_ps(bi, wr));
                _mm_store_ps(yr, _mm_sub_ps(ar, tr));
                _mm_store_ps(yi, _mm_sub_ps(ai, ti));
                _mm_store_ps(xr, _mm_add_ps(ar, tr));
                _mm_store_ps(xi, _mm_add_ps(ai, ti));
            }
    }
    // Four values from the front and four from the back together: each pair of vectors fills
    // eight places at both ends, even places from the front values and odd from the back.
    const AuComplex* post = g_tables.post[s];
    // Takes four post-twiddled values at p, which is a multiple of 4. a holds the real parts for
    // the even places. b holds the negated imaginary parts, reversed, for the odd places.
    const auto twiddle = [&](u32 p, __m128& a, __m128& b) {
        const __m128 w01 = _mm_loadu_ps(&post[p].re), w23 = _mm_loadu_ps(&post[p + 2].re);
        const __m128 wr = _mm_shuffle_ps(w01, w23, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 wi = _mm_shuffle_ps(w01, w23, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 zr = _mm_load_ps(re + p), zi = _mm_load_ps(im + p);
        a = _mm_sub_ps(_mm_mul_ps(zr, wr), _mm_mul_ps(zi, wi));
        b = _mm_xor_ps(_mm_add_ps(_mm_mul_ps(zr, wi), _mm_mul_ps(zi, wr)), _mm_set1_ps(-0.0f));
        b = _mm_shuffle_ps(b, b, _MM_SHUFFLE(0, 1, 2, 3)); // reversed: the odd places run backwards
    };
    // p walks the front quarter and q mirrors it from the back. Place 2p + 1 takes the imaginary
    // part of value half - 1 - p. That is lane 0 of the reversed bq, because q + 3 = half - 1 - p.
    for (u32 p = 0; p < half / 2; p += 4) {
        const u32 q = half - 4 - p;
        __m128 ap, bp, aq, bq;
        twiddle(p, ap, bp);
        twiddle(q, aq, bq);
        _mm_storeu_ps(data + 2 * p, _mm_unpacklo_ps(ap, bq));
        _mm_storeu_ps(data + 2 * p + 4, _mm_unpackhi_ps(ap, bq));
        _mm_storeu_ps(data + 2 * q, _mm_unpacklo_ps(aq, bp));
        _mm_storeu_ps(data + 2 * q + 4, _mm_unpackhi_ps(aq, bp));
    }
}

// The DCT-IV straight from its definition, in double precision, at O(n²) cost, unlike the
// FFT-based forms above.
void VorbisDctIvReference(const f32* in, f32* out, u32 n) {
    const double pi = 3.14159265358979323846;
    for (u32 i = 0; i < n; ++i) {
        double sum = 0;
        for (u32 k = 0; k < n; ++k)
            sum += in[k] * std::cos(pi / n * (i + 0.5) * (k + 0.5));
        out[i] = f32(sum);
    }
}

namespace {

constexpr u32 FL = AU_SPEAKER_FRONT_LEFT, FR = AU_SPEAKER_FRONT_RIGHT, FC = AU_SPEAKER_FRONT_CENTER,
              LFE = AU_SPEAKER_LOW_FREQUENCY, BL = AU_SPEAKER_BACK_LEFT, BR = AU_SPEAKER_BACK_RIGHT,
              BC = AU_SPEAKER_BACK_CENTER, SL = AU_SPEAKER_SIDE_LEFT, SR = AU_SPEAKER_SIDE_RIGHT;

// The Vorbis I channel order: row n holds the speakers of channels 0 to n - 1 of an n-channel
// stream. The order is fixed by the count; the stream names no speakers itself.
constexpr u32 kVorbisSpeakers[kVorbisMaxChannels + 1][kVorbisMaxChannels] = {
    {},
    {FC},
    {FL, FR},
    {FL, FC, FR},
    {FL, FR, BL, BR},
    {FL, FC, FR, BL, BR},
    {FL, FC, FR, BL, BR, LFE},
    {FL, FC, FR, SL, SR, BC, LFE},
    {FL, FC, FR, SL, SR, BL, BR, LFE},
};

} // namespace

// The OR of the speakers in the row for this count; 0 outside 1 to 8 channels. Three channels, for
// example, give FL | FC | FR.
u32 VorbisChannelMask(u32 channels) noexcept {
    if (channels < 1 || channels > kVorbisMaxChannels) return 0;
    u32 mask = 0;
    for (u32 c = 0; c < channels; ++c)
        mask |= kVorbisSpeakers[channels][c];
    return mask;
}

// Reorders interleaved frames in place, from the Vorbis order into the order of the engine's mask
// bits, and only for a standard layout whose mask is exactly the Vorbis one. position[c] counts
// the mask bits below speaker c's bit. This takes each speaker constant to be a single bit.
void MapVorbisChannels(i16* frames, u32 count, AuChannelConfig config) noexcept {
    const u32 channels = config.NumChannels();
    // Below three channels the Vorbis order is the engine's already.
    if (channels < 3 || channels > kVorbisMaxChannels || !config.IsStandard() ||
        config.ChannelMask() != VorbisChannelMask(channels))
        return;
    u32 position[kVorbisMaxChannels];
    for (u32 c = 0; c < channels; ++c)
        position[c] = u32(__builtin_popcount(config.ChannelMask() & (kVorbisSpeakers[channels][c] - 1)));
    i16 frame[kVorbisMaxChannels];
    for (i16* f = frames; f != frames + count * channels; f += channels) {
        // Each frame is copied out first, because writing places in the new order would overwrite
        // values not yet moved.
        std::memcpy(frame, f, channels * sizeof(i16));
        for (u32 c = 0; c < channels; ++c)
            f[position[c]] = frame[c];
    }
}

// A multiply-then-XOR hash of the set-up bytes, followed by the low bytes of the channel count and
// of both block exponents. The same packet decoded for another channel count or block size
// therefore gets another ID.
u32 VorbisSetupId(const u8* setup, u32 size, u32 channels, u32 shortExp, u32 longExp) noexcept {
    u32 hash = 2166136261u;
    const auto add = [&hash](u8 b) { hash = (hash * 16777619u) ^ b; };
    for (u32 i = 0; i < size; ++i)
        add(setup[i]);
    add(u8(channels));
    add(u8(shortExp));
    add(u8(longExp));
    return hash;
}

// ---- set-up ----

namespace {

// Tables carved one after another from the set-up block, each rounded up to 4 bytes.
struct AuCarver {
    u8* pBase;
    u32 uUsed;
    u32 uCapacity;
    bool bOverflow = false;

    // `zero` false for a table the caller writes whole.
    template <class T> T* Take(u64 count, bool zero = true) {
        // The byte count is worked in 64 bits, so a large count cannot wrap into a small request.
        // uUsed never passes uCapacity, so the free space cannot underflow.
        const u64 bytes = (count * sizeof(T) + 3) & ~u64(3);
        if (bOverflow || bytes > uCapacity - uUsed) {
            // Once set, the flag stays set, so every later Take fails too.
            bOverflow = true;
            return nullptr;
        }
        T* p = reinterpret_cast<T*>(pBase + uUsed);
        if (zero) std::memset(static_cast<void*>(p), 0, bytes);
        uUsed += u32(bytes);
        return p;
    }
};

// A 21-bit mantissa, a 10-bit exponent less 788, and the sign in the top bit. An exponent field of
// 788 with mantissa 1 gives 1.0.
f32 Float32Unpack(u32 x) {
    const f64 mantissa = f64(x & 0x1FFFFF);
    const i32 exponent = i32((x & 0x7FE00000) >> 21) - 788;
    const f64 v = std::ldexp(mantissa, exponent);
    return f32(x & 0x80000000u ? -v : v);
}

// The largest r with r^dims no larger than entries. With 81 entries and 4 dims the answer is 3,
// because 3^4 = 81 and 4^4 = 256. The product stops growing once it passes entries, so it cannot
// overflow.
u32 Lookup1Values(u32 entries, u32 dims) {
    u32 r = 0;
    for (;;) {
        u64 p = 1;
        for (u32 d = 0; d < dims && p <= entries; ++d)
            p *= r + 1;
        if (p > entries) return r;
        ++r;
    }
}

// A codeword of `bits` (1 to 32), held in the top bits of v with zeros below, in reverse order.
u32 ReverseTop(u32 v, u32 bits) {
    // The top ten bits, reversed, become the low ten bits, and the next ten, reversed, become the
    // ten above them. A 1-bit codeword 1 gives v >> 22 = 512 and reverse[512] = 1.
    if (bits <= 20) return g_tables.reverse[v >> 22] | u32(g_tables.reverse[(v >> 12) & 1023]) << 10;
    // Longer codewords swap bits within pairs, then pairs, then nibbles, and the byte swap
    // reverses the rest. The zeros below the codeword end up above it.
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(v);
}

// The bits of one library codebook, least-significant first, through a 64-bit window. As with the
// set-up reader, bits past the end read as zero and mark the end of the packet.
struct AuBookReader {
    const u8* pNext;
    const u8* pEnd;
    u64 uWindow = 0;
    u32 uHave = 0; // bits in the window
    u64 uRead = 0;
    u64 uLimit;

    AuBookReader(const u8* data, u32 size) : pNext(data), pEnd(data + size), uLimit(u64(size) * 8) {}
    // The bits above uHave that a whole load brings are the next byte's: loading it again ORs
    // in the same bits.
    void Refill() {
        // ReadBits only refills when uHave is below n, and n is at most 32, so uHave is under 32
        // here. The whole bytes taken in are counted out. With uHave = 5, the load fills bits 5 to
        // 63, seven bytes are consumed, and uHave becomes 61.
        if (pEnd - pNext >= 8) {
            u64 w;
            std::memcpy(&w, pNext, 8);
            uWindow |= w << uHave;
            pNext += (63 - uHave) >> 3;
            uHave |= 56;
            return;
        }
        while (uHave <= 56 && pNext < pEnd) {
            uWindow |= u64(*pNext++) << uHave;
            uHave += 8;
        }
        // Past the end the window holds 64 zero bits, so reads go on returning zeros while uRead
        // counts past uLimit.
        if (pNext == pEnd) uHave = 64; // zeros from here on
    }
    // n from 0 to 32.
    u32 ReadBits(u32 n) {
        if (uHave < n) Refill();
        const u32 v = u32(uWindow & ((u64(1) << n) - 1));
        uWindow >>= n;
        uHave -= n;
        uRead += n;
        return v;
    }
    // True only once a read has gone past the end; reading exactly up to the last bit is not the
    // end of the packet.
    bool Eop() const { return uRead > uLimit; }
};

// What the length list holds, counted while it is read.
struct AuLengthCounts {
    // The longest length in use, and the number of entries that have a codeword.
    u32 maxLength = 0;
    u32 used = 0;
    // Indexed by codeword length 1 to 32; place 0 is not used.
    u32 byLength[33] = {};
    void Add(u32 len, u32 number) { byLength[len] += number; }
    void Finish() {
        for (u32 len = 1; len <= 32; ++len) {
            used += byLength[len];
            maxLength = byLength[len] ? len : maxLength;
        }
    }
};

// Codewords by the Vorbis rule: each entry takes the lowest free codeword of its length. Those
// longer than the fast table go to the slow list; the others fill the table by length (below).
// False for an over-specified tree, or an under-specified one with more than one entry.
bool BuildDecodeTables(AuVorbisCodebook& book, AuCarver& carver, const AuLengthCounts& counts) {
    // The table is no wider than the longest codeword, so a book whose codewords are at most 3
    // bits long gets 8 slots. A fast slot holds entry + 1, and 0 means the codeword is longer than
    // the table and is in the slow list.
    const u32 fastBits = counts.maxLength < kFastBits ? counts.maxLength : kFastBits;
    u32 slow = 0;
    for (u32 len = kFastBits + 1; len <= 32; ++len)
        slow += counts.byLength[len];
    book.uFastBits = fastBits;
    book.pFast = carver.Take<u16>(u64(1) << fastBits, false);
    // At least one slow slot, so a book with no long codewords still gets a non-null pointer,
    // which the check below relies on.
    book.pSlow = carver.Take<u32>(slow ? slow : 1, false);
    if (!book.pFast || !book.pSlow || counts.used == 0) return false;
    const u32 fastSize = 1u << fastBits;
    if (counts.used == 1) {
        // A single codeword matches whatever its bits are.
        u32 e = 0;
        // The entry with a codeword is found from its length; unused entries have length 0.
        while (!book.pLengths[e])
            ++e;
        book.pCodes[e] = 0;
        // Every slot names the single entry, so any bits decode to it, and the decoder still
        // consumes its length.
        for (u32 i = 0; i < fastSize; ++i)
            book.pFast[i] = u16(e + 1);
        return true;
    }
    // The short entries gathered by length; a tree that is not over-specified has no more of
    // them than the table has slots.
    u16 order[1u << kFastBits];
    // next[len] is where the entries of each length start in order, so order lists the short
    // entries grouped by length and, within a length, by entry number.
    u32 next[kFastBits + 1];
    u32 shortCount = 0;
    for (u32 len = 1; len <= fastBits; ++len) {
        next[len] = shortCount;
        shortCount += counts.byLength[len];
    }
    // More short codewords than slots cannot form a prefix code.
    if (shortCount > fastSize) return false;

    u32 e = 0;
    while (!book.pLengths[e])
        ++e;
    // The first codeword is all zeros; at every depth down to it the sibling is free.
    u32 available[33] = {1};
    {
        const u32 len = book.pLengths[e];
        for (u32 i = 1; i <= len; ++i)
            available[i] = 1u << (32 - i);
        book.pCodes[e] = 0;
        if (len > fastBits)
            book.pSlow[book.uSlowCount++] = e;
        else
            order[next[len]++] = u16(e);
    }
    for (++e; e < book.uEntries; ++e) {
        const u32 len = book.pLengths[e];
        if (!len) continue;
        // Mostly a codeword of this length is free; else the deepest shorter one is split.
        u32 res = available[len];
        available[len] = 0;
        if (!res) {
            u32 z = len - 1;
            while (!available[z]) // available[0] stops the search: nothing is free
                --z;
            if (z == 0) return false;
            res = available[z];
            available[z] = 0;
            // Splitting the free node at depth z frees, at each depth below it down to len, the
            // sibling of the path taken.
            for (u32 y = len; y > z; --y)
                available[y] = res + (1u << (32 - y));
        }
        if (len > fastBits) {
            book.pCodes[e] = ReverseTop(res, len);
            book.pSlow[book.uSlowCount++] = e;
            continue;
        }
        // The top ten bits hold the codeword followed by zeros: reversed, just the codeword.
        book.pCodes[e] = g_tables.reverse[res >> (32 - kFastBits)];
        order[next[len]++] = u16(e);
    }
    // A free codeword left at any depth means an under-specified tree with more than one entry,
    // and that is rejected.
    for (u32 i = 1; i <= 32; ++i)
        if (available[i]) return false;

    // The table grows one length at a time: doubling it repeats each shorter codeword at its next
    // index (its low bits are unchanged), then each codeword of the new length takes its own.
    u16* fast = book.pFast;
    // Example with codes A = 0, B = 10 and C = 11, reversed to indexes 0, 1 and 3. After length 1
    // the table is [A, 0]. Length 2 doubles it to [A, 0, A, 0] and then sets B and C, giving [A,
    // B, A, C].
    fast[0] = 0;
    u32 size = 1;
    u32 k = 0;
    for (u32 len = 1; len <= fastBits; ++len) {
        if (size < 16)
            for (u32 i = 0; i < size; ++i)
                fast[size + i] = fast[i];
        else
            std::memcpy(fast + size, fast, size * sizeof(u16));
        size <<= 1;
        for (const u32 end = k + counts.byLength[len]; k < end; ++k)
            fast[book.pCodes[order[k]]] = u16(order[k] + 1);
    }
    return true;
}

// Entry e's values: its digits in base `count`, lowest first, through `base`, each added to the one
// before (0 for the first, and for every one outside a sequence book).
void ExpandValues(f32* out, f32* base, u32 count, u32 entries, u32 dims, bool sequence) {
    if (sequence) {
        // An odometer of digits in base count, one digit per dimension; dims is at most 15, so 16
        // digits are enough.
        u32 digits[16] = {};
        for (u32 e = 0; e < entries; ++e, out += dims) {
            f32 last = 0;
            for (u32 d = 0; d < dims; ++d) {
                const f32 v = base[digits[d]] + last;
                out[d] = v;
                last = v;
            }
            for (u32 d = 0; d < dims && ++digits[d] == count; ++d)
                digits[d] = 0;
        }
        return;
    }
    // Adding +0.0 turns -0.0 into +0.0. The per-entry formula adds a zero last value, so without
    // this the copies below would keep a sign that the formula does not produce.
    for (u32 i = 0; i < count; ++i)
        base[i] = base[i] + 0.0f;
    // Rows 0 to count^(d+1) are count copies of rows 0 to count^d, digit d set in each copy; past
    // count^dims the digits wrap, so the table repeats.
    const u32 rowBytes = dims * u32(sizeof(f32));
    // Example with count 3, dims 2 and 9 entries: the rows start as (b0,b0), (b1,b0) and (b2,b0).
    // Dimension 1 then copies them to rows 3 to 5 with b1 and to rows 6 to 8 with b2. count^dims
    // is at most entries, so no copy goes past the table.
    const u32 first = count < entries ? count : entries;
    for (u32 e = 0; e < first; ++e) {
        out[e * dims] = base[e];
        for (u32 d = 1; d < dims; ++d)
            out[e * dims + d] = base[0];
    }
    u32 block = first;
    for (u32 d = 1; d < dims && block < entries; ++d) {
        const u32 next = block * count;
        for (u32 j = 1; j < count; ++j) {
            f32* copy = out + u64(j) * block * dims;
            std::memcpy(copy, out, u64(block) * rowBytes);
            for (u32 e = 0; e < block; ++e)
                copy[e * dims + d] = base[j];
        }
        block = next;
    }
    // Rows past count^dims repeat from row 0, because their digits wrap.
    for (u32 done = block; done < entries; done += block) {
        const u32 rows = entries - done < block ? entries - done : block;
        std::memcpy(out + u64(done) * dims, out, u64(rows) * rowBytes);
    }
}

bool UnpackInto(AuVorbisCodebook& book, const AuVorbisCodebookEntry& entry, AuCarver& carver) {
    AuBookReader r(entry.pBits, entry.uBytes);
    // The library form keeps the dimension count in 4 bits and the entry count in 14 bits; a zero
    // in either is rejected.
    book.uDims = r.ReadBits(4);
    book.uEntries = r.ReadBits(14);
    if (book.uDims == 0 || book.uEntries == 0) return false;
    // Both tables are zeroed, so an entry skipped in a sparse list keeps length 0, which marks it
    // unused.
    book.pLengths = carver.Take<u8>(book.uEntries);
    book.pCodes = carver.Take<u32>(book.uEntries);
    if (!book.pLengths || !book.pCodes) return false;
    AuLengthCounts counts;
    // Ordered lengths: runs of one length, each one longer than the last. Each run count is read
    // with ILog of the entries left as its width, so 8 entries left give a 4-bit count.
    if (r.ReadBits(1)) {
        u32 current = 0;
        u32 length = r.ReadBits(5) + 1;
        while (current < book.uEntries) {
            const u32 number = r.ReadBits(ILog(book.uEntries - current));
            // A run past the entries left, a length over 32, or the end of the packet rejects the
            // book.
            if (number > book.uEntries - current || length > 32 || r.Eop()) return false;
            std::memset(book.pLengths + current, int(length), number);
            if (number) counts.Add(length, number);
            current += number;
            ++length;
        }
    } else {
        // Unordered lengths take width + 1 bits, up to 8, and a sparse list has a flag for each
        // entry saying whether it is used.
        const u32 width = r.ReadBits(3);
        const bool sparse = r.ReadBits(1);
        for (u32 e = 0; e < book.uEntries; ++e) {
            if (sparse && !r.ReadBits(1)) continue;
            const u32 length = r.ReadBits(width) + 1;
            if (length > 32) return false;
            book.pLengths[e] = u8(length);
            counts.Add(length, 1);
        }
    }
    if (r.ReadBits(1)) {
        const f32 minimum = Float32Unpack(r.ReadBits(32));
        const f32 delta = Float32Unpack(r.ReadBits(32));
        const u32 valueBits = r.ReadBits(4) + 1;
        const bool sequence = r.ReadBits(1);
        const u32 count = Lookup1Values(book.uEntries, book.uDims);
        // The multiplicand table is then reused in place as the f32 base values, which are the
        // same size.
        u32* multiplicands = carver.Take<u32>(count ? count : 1, false);
        book.pValues = carver.Take<f32>(u64(book.uEntries) * book.uDims, false);
        if (!multiplicands || !book.pValues || count == 0) return false;
        // Each multiplicand's value once (the same float operations as per entry), then the
        // entries in order with their digits in base `count` counted up instead of divided out.
        f32* base = reinterpret_cast<f32*>(multiplicands);
        for (u32 i = 0; i < count; ++i)
            base[i] = f32(r.ReadBits(valueBits)) * delta + minimum;
        ExpandValues(book.pValues, base, count, book.uEntries, book.uDims, sequence);
    }
    // Any read past the library entry's bits rejects the book, even when the lengths and values
    // looked whole.
    if (r.Eop()) return false;
    counts.Finish();
    return BuildDecodeTables(book, carver, counts);
}

bool ParseFloor(AuVorbisFloor& f, AuVorbisBitReader& r, u32 books) {
    f.uPartitions = r.ReadBits(5);
    // Stays -1 when there are no partitions, so no class is read.
    i32 maxClass = -1;
    for (u32 i = 0; i < f.uPartitions; ++i) {
        f.classList[i] = u8(r.ReadBits(4));
        if (f.classList[i] > maxClass) maxClass = f.classList[i];
    }
    for (i32 c = 0; c <= maxClass; ++c) {
        f.classDims[c] = u8(r.ReadBits(3) + 1);
        // subs is up to 3 bits' worth of sub-book choice, so a class has 1 to 8 sub-books.
        f.classSubs[c] = u8(r.ReadBits(2));
        f.classMaster[c] = -1;
        if (f.classSubs[c]) {
            f.classMaster[c] = i16(r.ReadBits(8));
            if (u32(f.classMaster[c]) >= books) return false;
        }
        for (u32 s = 0; s < (1u << f.classSubs[c]); ++s) {
            // Stored less one, so a read of 0 becomes -1, meaning no book, and 1 to 256 become
            // book numbers that are checked against the count.
            f.subBooks[c][s] = i16(i32(r.ReadBits(8)) - 1);
            if (f.subBooks[c][s] >= 0 && u32(f.subBooks[c][s]) >= books) return false;
        }
    }
    f.uMultiplier = r.ReadBits(2) + 1;
    const u32 rangeBits = r.ReadBits(4);
    f.x[0] = 0;
    // Each further X is read with rangeBits bits, so it lies below x[1], and x[0] = 0 is the
    // lowest. Every point from 2 on therefore has a lower and a higher neighbour.
    f.x[1] = u16(1u << rangeBits);
    f.uValues = 2;
    for (u32 i = 0; i < f.uPartitions; ++i) {
        const u32 dims = f.classDims[f.classList[i]];
        for (u32 j = 0; j < dims; ++j) {
            if (f.uValues >= kMaxFloorValues) return false;
            f.x[f.uValues++] = u16(r.ReadBits(rangeBits));
        }
    }
    if (r.Eop()) return false;
    // Sorted order and neighbours once here, not per packet; repeated X values would divide by
    // zero when the curve is drawn.
    for (u32 i = 0; i < f.uValues; ++i)
        f.sorted[i] = u8(i);
    // An insertion sort of point indices by X, at most 65 of them.
    for (u32 i = 1; i < f.uValues; ++i)
        for (u32 j = i; j > 0 && f.x[f.sorted[j - 1]] > f.x[f.sorted[j]]; --j) {
            const u8 t = f.sorted[j];
            f.sorted[j] = f.sorted[j - 1];
            f.sorted[j - 1] = t;
        }
    for (u32 i = 1; i < f.uValues; ++i)
        if (f.x[f.sorted[i]] == f.x[f.sorted[i - 1]]) return false;
    // lo is the earlier point with the largest X below x[i], and hi the earlier point with the
    // smallest X above it. Both start at the end points 0 and 1.
    for (u32 i = 2; i < f.uValues; ++i) {
        u32 lo = 0, hi = 1;
        for (u32 j = 0; j < i; ++j) {
            if (f.x[j] < f.x[i] && f.x[j] > f.x[lo]) lo = j;
            if (f.x[j] > f.x[i] && f.x[j] < f.x[hi]) hi = j;
        }
        f.low[i] = u8(lo);
        f.high[i] = u8(hi);
    }
    return true;
}

bool ParseResidue(AuVorbisResidue& res, AuVorbisBitReader& r, u32 books, const AuVorbisCodebook* codebooks) {
    res.uType = r.ReadBits(2);
    // Begin, end and partition size are 24-bit values; DecodeResidueVectors clamps begin and end
    // to the block half.
    res.uBegin = r.ReadBits(24);
    res.uEnd = r.ReadBits(24);
    res.uPartSize = r.ReadBits(24) + 1;
    res.uClassifications = r.ReadBits(6) + 1;
    res.uClassBook = r.ReadBits(8);
    if (res.uClassBook >= books) return false;
    u32 cascade[kMaxClassifications];
    for (u32 i = 0; i < res.uClassifications; ++i) {
        // The low 3 bits of a class's pass mask, with an optional 5 more above them, mark which of
        // the eight passes have a book.
        cascade[i] = r.ReadBits(3);
        if (r.ReadBits(1)) cascade[i] |= r.ReadBits(5) << 3;
    }
    for (u32 i = 0; i < res.uClassifications; ++i)
        for (u32 j = 0; j < 8; ++j) {
            res.books[i][j] = -1;
            if (cascade[i] & (1u << j)) {
                const u32 book = r.ReadBits(8);
                // Residue books must have value tables, since DecodePartition adds their vectors.
                if (book >= books || !codebooks[book].pValues) return false;
                res.books[i][j] = i16(book);
            }
        }
    // The classification book's entries must spell classifications within range.
    const AuVorbisCodebook& cb = codebooks[res.uClassBook];
    u64 combos = 1;
    for (u32 d = 0; d < cb.uDims && combos <= cb.uEntries; ++d)
        combos *= res.uClassifications;
    return !r.Eop() && combos > 0;
}

bool ParseMapping(AuVorbisMapping& m, AuVorbisBitReader& r, u32 channels, const VorbisSetupInfo& s) {
    // Without the flag there is one submap, and every channel's mux stays 0.
    m.uSubmaps = r.ReadBits(1) ? r.ReadBits(4) + 1 : 1;
    m.uSteps = 0;
    if (r.ReadBits(1)) {
        m.uSteps = r.ReadBits(8) + 1;
        // Channel numbers take ILog(channels - 1) bits: 1 bit for 2 channels, 3 bits for 6. A mono
        // stream reads 0-bit numbers, which are equal, so any coupling step in it is rejected.
        const u32 bits = ILog(channels - 1);
        for (u32 i = 0; i < m.uSteps; ++i) {
            m.magnitude[i] = u8(r.ReadBits(bits));
            m.angle[i] = u8(r.ReadBits(bits));
            if (m.magnitude[i] == m.angle[i] || m.magnitude[i] >= channels || m.angle[i] >= channels)
                return false;
        }
    }
    // Two reserved bits that must be zero.
    if (r.ReadBits(2) != 0) return false;
    for (u32 c = 0; c < channels; ++c) {
        m.mux[c] = 0;
        if (m.uSubmaps > 1) {
            m.mux[c] = u8(r.ReadBits(4));
            if (m.mux[c] >= m.uSubmaps) return false;
        }
    }
    for (u32 i = 0; i < m.uSubmaps; ++i) {
        // An 8-bit field per submap that is read and dropped.
        r.ReadBits(8);
        m.submapFloor[i] = u8(r.ReadBits(8));
        m.submapResidue[i] = u8(r.ReadBits(8));
        if (m.submapFloor[i] >= s.uFloorCount || m.submapResidue[i] >= s.uResidueCount) return false;
    }
    return !r.Eop();
}

} // namespace

// Parses the set-up sections in packet order: codebooks, floors, residues, mappings, modes. Each
// section is checked against the earlier ones; residues need the unpacked codebooks, and mappings
// need the floor and residue counts. used reports the carved bytes only on success and stays 0
// otherwise.
bool ParseVorbisSetup(const AuVorbisSetupParams& params, u32 channels, AuVorbisBitReader& r, u8* block,
                      u32 capacity, u32& used) noexcept {
    used = 0;
    if (channels == 0 || channels > kVorbisMaxChannels) return false;
    if (params.uShortExp < kVorbisMinBlockExp || params.uLongExp > kVorbisMaxBlockExp ||
        params.uShortExp > params.uLongExp)
        return false;
    AuCarver carver{block, 0, capacity};
    auto* s = carver.Take<VorbisSetupInfo>(1);
    if (!s) return false;
    s->uShortSize = 1u << params.uShortExp;
    s->uLongSize = 1u << params.uLongExp;

    s->uCodebookCount = r.ReadBits(8) + 1;
    s->pCodebooks = carver.Take<AuVorbisCodebook>(s->uCodebookCount);
    if (!s->pCodebooks) return false;
    for (u32 i = 0; i < s->uCodebookCount; ++i) {
        // Each set-up codebook is a 10-bit index into the built-in library and is unpacked into
        // the same block.
        const u32 index = r.ReadBits(10);
        if (index >= g_uVorbisCodebookCount || r.Eop()) return false;
        if (!UnpackInto(s->pCodebooks[i], VorbisCodebookLibrary[index], carver)) return false;
    }
    s->uFloorCount = r.ReadBits(6) + 1;
    s->pFloors = carver.Take<AuVorbisFloor>(s->uFloorCount);
    if (!s->pFloors) return false;
    for (u32 i = 0; i < s->uFloorCount; ++i)
        if (!ParseFloor(s->pFloors[i], r, s->uCodebookCount)) return false;
    s->uResidueCount = r.ReadBits(6) + 1;
    s->pResidues = carver.Take<AuVorbisResidue>(s->uResidueCount);
    if (!s->pResidues) return false;
    for (u32 i = 0; i < s->uResidueCount; ++i)
        if (!ParseResidue(s->pResidues[i], r, s->uCodebookCount, s->pCodebooks)) return false;
    s->uMappingCount = r.ReadBits(6) + 1;
    s->pMappings = carver.Take<AuVorbisMapping>(s->uMappingCount);
    if (!s->pMappings) return false;
    for (u32 i = 0; i < s->uMappingCount; ++i)
        if (!ParseMapping(s->pMappings[i], r, channels, *s)) return false;
    s->uModeCount = r.ReadBits(6) + 1;
    s->pModes = carver.Take<AuVorbisMode>(s->uModeCount);
    if (!s->pModes) return false;
    // Audio packets carry a 1-bit mode number.
    if (s->uModeCount > 2) return false;
    for (u32 i = 0; i < s->uModeCount; ++i) {
        s->pModes[i].uBlockFlag = u8(r.ReadBits(1));
        s->pModes[i].uMapping = u8(r.ReadBits(8));
        if (s->pModes[i].uMapping >= s->uMappingCount) return false;
    }
    if (r.Eop()) return false;
    // The exact bytes the tables took, which is what VorbisSetupMemorySize returns and what the
    // cache's memory size must cover.
    used = carver.uUsed;
    return true;
}

u32 VorbisSetupMemorySize(const u8* packet, u32 size, u32 channels, u32 shortExp, u32 longExp) {
    const AuVorbisSetupParams params{0, 0, u8(shortExp), u8(longExp)};
    // Tries a scratch block of 1 MiB, doubling up to 256 MiB, and returns the bytes used by the
    // first parse that succeeds. A failed allocation, or a parse that fails at every size, gives
    // 0.
    for (u32 capacity = 1u << 20; capacity <= (1u << 28); capacity <<= 1) {
        u8* block = static_cast<u8*>(std::malloc(capacity));
        if (!block) return 0;
        AuVorbisBitReader r;
        r.Init(packet, size);
        u32 used = 0;
        const bool ok = ParseVorbisSetup(params, channels, r, block, capacity, used);
        std::free(block);
        if (ok) return used;
    }
    return 0;
}

bool UnpackVorbisCodebook(AuVorbisCodebook& book, const AuVorbisCodebookEntry& entry, u8* block, u32 capacity,
                          u32& used) noexcept {
    // The book is reset first, so fields the unpack does not set are zero; used reports the carved
    // bytes whether or not the unpack succeeds.
    book = AuVorbisCodebook{};
    AuCarver carver{block, 0, capacity};
    const bool ok = UnpackInto(book, entry, carver);
    used = carver.uUsed;
    return ok;
}

// ---- set-up cache ----

namespace {

// One cached set-up in a bucket's chain, together with the channel count and block exponents it
// was parsed for. iRefs counts Get calls not yet matched by Release.
struct AuSetupEntry {
    u32 uSetupId;
    AuSetupEntry* pNext;
    u8* pBlock;
    u32 uUsed;
    u32 uCapacity;
    i32 iRefs;
    u32 uChannels;
    u8 uShortExp;
    u8 uLongExp;
};

AuSetupEntry* g_buckets[kCacheBuckets];
u32 g_uEntries;

} // namespace

// A hit returns the shared tables and counts one more reference. It fails instead when the
// channels, block exponents or caller's memory size do not fit the cached layout. A miss allocates
// an entry and a 16-byte-aligned block of params.uMemorySize, parses into it and puts the entry at
// the head of its bucket with one reference. Every non-null result needs a matching Release.
const VorbisSetupInfo* VorbisSetupCache::Get(const AuVorbisSetupParams& params, u32 channels,
                                             const u8* packet, u32 size) noexcept {
    AuSetupEntry*& head = g_buckets[params.uSetupId % kCacheBuckets];
    for (AuSetupEntry* e = head; e; e = e->pNext)
        if (e->uSetupId == params.uSetupId) {
            // The decoded set-up is laid out for its channel count and block sizes: another
            // media under the same ID would index its tables out of range.
            if (e->uChannels != channels || e->uShortExp != params.uShortExp ||
                e->uLongExp != params.uLongExp || params.uMemorySize < e->uUsed)
                return nullptr;
            ++e->iRefs;
            return reinterpret_cast<const VorbisSetupInfo*>(e->pBlock);
        }
    auto* entry =
        static_cast<AuSetupEntry*>(AU::MemoryMgr::Malloc(g_LEngineDefaultPoolId, sizeof(AuSetupEntry)));
    if (!entry) return nullptr;
    u8* block = params.uMemorySize
                    ? static_cast<u8*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, params.uMemorySize, 16))
                    : nullptr;
    AuVorbisBitReader r;
    r.Init(packet, size);
    u32 used = 0;
    // A zero memory size, a null packet or a failed parse frees whatever was allocated and caches
    // nothing.
    if (!block || !packet || !ParseVorbisSetup(params, channels, r, block, params.uMemorySize, used)) {
        if (block) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, block);
        AU::MemoryMgr::Free(g_LEngineDefaultPoolId, entry);
        return nullptr;
    }
    *entry = {params.uSetupId,  head,           block, used, params.uMemorySize, 1, channels,
              params.uShortExp, params.uLongExp};
    head = entry;
    ++g_uEntries;
    return reinterpret_cast<const VorbisSetupInfo*>(block);
}

// Drops one reference; at zero it unlinks the entry and frees its block and itself. An ID not in
// the cache changes nothing.
void VorbisSetupCache::Release(u32 setupId) noexcept {
    AuSetupEntry** link = &g_buckets[setupId % kCacheBuckets];
    for (; *link; link = &(*link)->pNext)
        if ((*link)->uSetupId == setupId) {
            AuSetupEntry* e = *link;
            if (--e->iRefs > 0) return;
            *link = e->pNext;
            AU::MemoryMgr::Free(g_LEngineDefaultPoolId, e->pBlock);
            AU::MemoryMgr::Free(g_LEngineDefaultPoolId, e);
            --g_uEntries;
            return;
        }
}

u32 VorbisSetupCache::Count() noexcept {
    return g_uEntries;
}

// ---- packet decoder ----

i32 InitVorbisChannels(AuVorbisPacketDecoder& d, u32 channels) noexcept {
    // Any earlier block is freed first, so calling again with another channel count swaps the
    // buffers. d.pSetup must already be set, because the long block size fixes every length.
    FreeVorbisChannels(d);
    if (channels == 0 || channels > kVorbisMaxChannels || !d.pSetup) return -1;
    const u32 half = d.pSetup->uLongSize / 2;
    const u32 perChannel = half * u32(sizeof(f32));
    // Three half-long-block float arrays per channel (current, previous and interleaved), then one
    // class byte per spectral place per channel, rounded up to 16. Long 2048 and stereo give 24576
    // + 2048 = 26624 bytes.
    const u32 floats = perChannel * channels * 3;
    const u32 classes = half * channels;
    const u32 bytes = floats + ((classes + 15) & ~15u);
    u8* block = static_cast<u8*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, bytes, 16));
    if (!block) return -1;
    // Zeroed, so the first previous block is silence.
    std::memset(block, 0, bytes);
    d.pBlock = block;
    d.uChannels = channels;
    for (u32 c = 0; c < channels; ++c) {
        d.pCurrent[c] = reinterpret_cast<f32*>(block + c * perChannel);
        d.pPrevious[c] = reinterpret_cast<f32*>(block + (channels + c) * perChannel);
    }
    // channels × half floats are enough for the interleaved residue of count ≤ channels vectors of
    // n ≤ half values. The classes need j × n + p, under half × channels.
    d.pInterleaved = reinterpret_cast<f32*>(block + 2 * channels * perChannel);
    d.pClasses = block + floats;
    ResetVorbisDecoder(d, 0, 0);
    return 0;
}

void FreeVorbisChannels(AuVorbisPacketDecoder& d) noexcept {
    if (d.pBlock) AU::MemoryMgr::Free(g_LEngineDefaultPoolId, d.pBlock);
    d.pBlock = nullptr;
    for (u32 c = 0; c < kVorbisMaxChannels; ++c)
        d.pCurrent[c] = d.pPrevious[c] = nullptr;
    d.pInterleaved = nullptr;
    d.pClasses = nullptr;
}

void ResetVorbisDecoder(AuVorbisPacketDecoder& d, u16 skip, u16 trim) noexcept {
    d.uSkip = skip;
    d.uTrim = trim;
    // -1 marks that no packet has been decoded since the reset, so the next packet only primes the
    // overlap. skip frames are dropped from the front and trim frames from the end of the last
    // packet.
    d.iStart = d.iEnd = -1;
}

namespace {

i32 DecodeScalarSlow(const AuVorbisCodebook& book, AuVorbisBitReader& r);

// The entry of the next codeword, or -1 at the end of the packet. Away from the end a short
// codeword takes one load, one look-up and no end checks (it cannot reach the end).
inline i32 DecodeScalar(const AuVorbisCodebook& book, AuVorbisBitReader& r) {
    // With 8 bytes left, the 64-bit load holds at least 56 bits past the bit offset, enough for
    // any fast codeword. A fast entry of 0 means a long codeword, which goes to the slow path.
    if (r.iBytesLeft >= 8) {
        u64 window;
        std::memcpy(&window, r.pData, 8);
        const u32 entry = book.pFast[u32(window >> r.uBitOffset) & ((1u << book.uFastBits) - 1)];
        if (entry) {
            const u32 total = r.uBitOffset + book.pLengths[entry - 1];
            // Advances the reader's byte pointer, byte count and bit offset directly, in the
            // reader's own representation.
            r.pData += total >> 3;
            r.iBytesLeft -= i32(total >> 3);
            r.uBitOffset = total & 7;
            return i32(entry - 1);
        }
    }
    return DecodeScalarSlow(book, r);
}

i32 DecodeScalarSlow(const AuVorbisCodebook& book, AuVorbisBitReader& r) {
    const u32 peek = r.PeekBits(32);
    // The slow path tries the fast table again, since near the end of a packet short codewords
    // also come here; on a miss it searches the slow list.
    u32 entry = book.pFast[peek & ((1u << book.uFastBits) - 1)];
    u32 len;
    if (entry) {
        --entry;
        len = book.pLengths[entry];
    } else {
        u32 i = 0;
        for (; i < book.uSlowCount; ++i) {
            const u32 e = book.pSlow[i];
            const u32 l = book.pLengths[e];
            // A slow entry matches when the low l bits of the peek equal its reversed codeword; a
            // 32-bit codeword compares all 32 bits.
            if ((peek & (l == 32 ? 0xFFFFFFFFu : (1u << l) - 1)) == book.pCodes[e]) break;
        }
        if (i == book.uSlowCount) {
            // No codeword matches: the byte count goes negative and the caller gets -1.
            r.iBytesLeft = -1;
            return -1;
        }
        entry = book.pSlow[i];
        len = book.pLengths[entry];
    }
    // A single-codeword book still consumes its one bit.
    r.SkipBits(len);
    return r.Eop() ? -1 : i32(entry);
}

// The integer Y at x on the line from (x0,y0) to (x1,y1), with the offset truncated toward y0.
// From (0,10) to (8,2) at x = 3: ady = 8, off = 3, giving 7. x1 > x0 always holds here, because
// ParseFloor rejects repeated X values.
i32 RenderPoint(i32 x0, i32 y0, i32 x1, i32 y1, i32 x) {
    const i32 dy = y1 - y0;
    const i32 adx = x1 - x0;
    const i32 ady = dy < 0 ? -dy : dy;
    const i32 off = ady * (x - x0) / adx;
    return dy < 0 ? y0 - off : y0 + off;
}

// Draws a line with integer steps: y moves by base, the whole-number slope, and by one step more
// whenever the error passes adx. From (0,0) to (4,6): base 1, ady 2, giving y = 0, 1, 3, 4 at x =
// 0 to 3. x1 itself is not drawn; the next segment starts there. Each value is clamped to 0 to 255
// to index the inverse-dB table.
void RenderLine(i32 x0, i32 y0, i32 x1, i32 y1, u8* v, i32 n) {
    const i32 dy = y1 - y0;
    const i32 adx = x1 - x0;
    i32 ady = dy < 0 ? -dy : dy;
    const i32 base = dy / adx;
    const i32 sy = dy < 0 ? base - 1 : base + 1;
    ady -= (base < 0 ? -base : base) * adx;
    i32 y = y0;
    i32 err = 0;
    const auto put = [v](i32 x, i32 value) { v[x] = u8(value < 0 ? 0 : value > 255 ? 255 : value); };
    if (x0 < n) put(x0, y);
    const i32 end = x1 < n ? x1 : n; // the curve stops at the block's half
    for (i32 x = x0 + 1; x < end; ++x) {
        err += ady;
        if (err >= adx) {
            err -= adx;
            y += sy;
        } else {
            y += base;
        }
        put(x, y);
    }
}

// False when the channel's floor is unused (or the packet ended inside it).
bool DecodeFloor(const AuVorbisFloor& f, const VorbisSetupInfo& s, AuVorbisBitReader& r, i32* y) {
    if (!r.ReadBits(1)) return false;
    // The amplitude range for multipliers 1 to 4. Y values are read with ILog(range - 1) bits: 8,
    // 7, 7 and 6.
    static constexpr i32 kRanges[4] = {256, 128, 86, 64};
    const i32 range = kRanges[f.uMultiplier - 1];
    const u32 bits = ILog(u32(range - 1));
    // The two end points' Y values are read raw; the rest come from the partitions' books.
    y[0] = i32(r.ReadBits(bits));
    y[1] = i32(r.ReadBits(bits));
    u32 offset = 2;
    for (u32 i = 0; i < f.uPartitions; ++i) {
        const u32 c = f.classList[i];
        const u32 cdim = f.classDims[c];
        const u32 cbits = f.classSubs[c];
        const u32 csub = (1u << cbits) - 1;
        u32 cval = 0;
        // One master codeword packs the sub-book choices of all of a class's dimensions, cbits
        // each, lowest first. With cbits = 2 and cval = 0b1101, dimension 0 uses sub-book 1 and
        // dimension 1 uses sub-book 3.
        if (cbits) {
            const i32 e = DecodeScalar(s.pCodebooks[f.classMaster[c]], r);
            if (e < 0) return false;
            cval = u32(e);
        }
        for (u32 j = 0; j < cdim; ++j) {
            const i32 book = f.subBooks[c][cval & csub];
            cval >>= cbits;
            y[offset + j] = 0;
            if (book >= 0) {
                const i32 e = DecodeScalar(s.pCodebooks[book], r);
                if (e < 0) return false;
                y[offset + j] = e;
            }
        }
        offset += cdim;
    }
    return !r.Eop();
}

// Recovers each point's amplitude from its predicted value, then draws straight segments between
// the points that are kept, in rising X, and multiplies the n spectral values by the inverse-dB
// value of the curve.
void ApplyFloor(const AuVorbisFloor& f, const i32* y, f32* v, u32 n) {
    static constexpr i32 kRanges[4] = {256, 128, 86, 64};
    const i32 range = kRanges[f.uMultiplier - 1];
    bool step2[kMaxFloorValues];
    i32 fy[kMaxFloorValues];
    step2[0] = step2[1] = true;
    fy[0] = y[0];
    fy[1] = y[1];
    for (u32 i = 2; i < f.uValues; ++i) {
        const u32 lo = f.low[i], hi = f.high[i];
        const i32 predicted = RenderPoint(f.x[lo], fy[lo], f.x[hi], fy[hi], f.x[i]);
        const i32 val = y[i];
        const i32 highroom = range - predicted;
        const i32 lowroom = predicted;
        const i32 room = (highroom < lowroom ? highroom : lowroom) * 2;
        if (val) {
            // A non-zero value keeps the point and both its neighbours in the drawing.
            step2[lo] = step2[hi] = step2[i] = true;
            // Example with range 256 and predicted 40: room = min(216, 40) × 2 = 80. A value of 5
            // gives 40 - 3 = 37, 6 gives 40 + 3 = 43, and 100 (at least the room, with more room
            // above) gives 100 - 40 + 40 = 100.
            if (val >= room)
                fy[i] = highroom > lowroom ? val - lowroom + predicted : predicted - val + highroom - 1;
            else
                fy[i] = (val & 1) ? predicted - (val + 1) / 2 : predicted + val / 2;
        } else {
            step2[i] = false;
            fy[i] = predicted;
        }
    }
    u8 curve[2048];
    const i32 mult = i32(f.uMultiplier);
    // sorted[0] is point 0 at X = 0, so the curve starts at the first spectral place.
    i32 lx = 0, ly = fy[f.sorted[0]] * mult, hx = 0, hy = ly;
    for (u32 i = 1; i < f.uValues; ++i) {
        const u32 k = f.sorted[i];
        if (!step2[k]) continue;
        hy = fy[k] * mult;
        hx = f.x[k];
        RenderLine(lx, ly, hx, hy, curve, i32(n));
        lx = hx;
        ly = hy;
    }
    // After the last kept point the curve stays flat up to n.
    if (hx < i32(n)) RenderLine(hx, hy, i32(n), hy, curve, i32(n));
    for (u32 i = 0; i < n; ++i)
        v[i] *= g_tables.inverseDb[curve[i]];
}

// Adds the partition's vectors into `v`; false at the end of the packet.
bool DecodePartition(const AuVorbisCodebook& book, AuVorbisBitReader& r, f32* v, u32 size) {
    // Adds the whole vector of each decoded entry. A vector that runs past the partition's end has
    // only its part inside the partition added.
    const u32 dims = book.uDims;
    // Whole vectors of the common sizes with the same additions unrolled.
    if (size % dims == 0 && (dims == 2 || dims == 4 || dims == 8)) {
        for (u32 i = 0; i < size; i += dims) {
            const i32 e = DecodeScalar(book, r);
            if (e < 0) return false;
            const f32* values = book.pValues + u32(e) * dims;
            // With dims 4 or 8, the k loop takes one or two four-wide additions.
            if (dims == 2) {
                v[i] += values[0];
                v[i + 1] += values[1];
            } else {
                for (u32 k = 0; k < dims; k += 4)
                    _mm_storeu_ps(v + i + k, _mm_add_ps(_mm_loadu_ps(v + i + k), _mm_loadu_ps(values + k)));
            }
        }
        return true;
    }
    for (u32 i = 0; i < size;) {
        const i32 e = DecodeScalar(book, r);
        if (e < 0) return false;
        const f32* values = book.pValues + u32(e) * dims;
        for (u32 k = 0; k < dims && i < size; ++k)
            v[i++] += values[k];
    }
    return true;
}

// Format 0 and 1 (type 0 decoded as type 1) over `count` vectors of `n` values.
void DecodeResidueVectors(const AuVorbisResidue& res, const VorbisSetupInfo& s, AuVorbisBitReader& r,
                          f32** vectors, const bool* skip, u32 count, u32 n, u8* classes) {
    // Begin and end are clamped to the vector length, and partitions past a whole multiple of the
    // partition size are not decoded.
    const u32 begin = res.uBegin < n ? res.uBegin : n;
    const u32 end = res.uEnd < n ? res.uEnd : n;
    if (end <= begin) return;
    const u32 partitions = (end - begin) / res.uPartSize;
    const AuVorbisCodebook& classBook = s.pCodebooks[res.uClassBook];
    const u32 perWord = classBook.uDims;
    for (u32 pass = 0; pass < 8; ++pass) {
        u32 p = 0;
        while (p < partitions) {
            // On the first pass, one classification word per vector spells perWord classes in base
            // uClassifications, the last digit for the last partition. With 3 classes and perWord
            // 2, the word 5 gives partition p class 1 and partition p + 1 class 2.
            if (pass == 0)
                for (u32 j = 0; j < count; ++j) {
                    if (skip[j]) continue;
                    i32 temp = DecodeScalar(classBook, r);
                    // The end of the packet stops the residue; values added so far stay in the
                    // vectors.
                    if (temp < 0) return;
                    for (i32 i = i32(perWord) - 1; i >= 0; --i) {
                        if (p + u32(i) < partitions)
                            classes[j * n + p + u32(i)] = u8(u32(temp) % res.uClassifications);
                        temp = i32(u32(temp) / res.uClassifications);
                    }
                }
            // Each class word covers perWord partitions, so the next word is read only after those
            // partitions have been decoded for this pass.
            for (u32 i = 0; i < perWord && p < partitions; ++i, ++p)
                for (u32 j = 0; j < count; ++j) {
                    if (skip[j]) continue;
                    const i32 book = res.books[classes[j * n + p]][pass];
                    if (book < 0) continue;
                    if (!DecodePartition(s.pCodebooks[book], r, vectors[j] + begin + p * res.uPartSize,
                                         res.uPartSize))
                        return;
                }
        }
    }
}

void DecodeResidue(const AuVorbisResidue& res, const VorbisSetupInfo& s, AuVorbisPacketDecoder& d,
                   f32** vectors, const bool* skip, u32 count, u32 n) {
    if (res.uType < 2) {
        DecodeResidueVectors(res, s, d.reader, vectors, skip, count, n, d.pClasses);
        return;
    }
    // Type 2 decodes every vector when any of them is in use, so even skipped channels then
    // receive values.
    bool any = false;
    for (u32 j = 0; j < count; ++j)
        any |= !skip[j];
    if (!any) return;
    f32* inter = d.pInterleaved;
    // All vectors decode as one interleaved vector of n × count values with no skip. Value i of
    // vector j is then inter[i × count + j].
    std::memset(inter, 0, sizeof(f32) * n * count);
    const bool none = false;
    DecodeResidueVectors(res, s, d.reader, &inter, &none, 1, n * count, d.pClasses);
    if (count == 2) {
        f32* left = vectors[0];
        f32* right = vectors[1];
        for (u32 i = 0; i + 4 <= n; i += 4) {
            // Each pair of loads holds four stereo pairs; the shuffles take the even places as
            // left and the odd places as right.
            const __m128 a = _mm_loadu_ps(inter + 2 * i), b = _mm_loadu_ps(inter + 2 * i + 4);
            _mm_storeu_ps(left + i,
                          _mm_add_ps(_mm_loadu_ps(left + i), _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
            _mm_storeu_ps(right + i,
                          _mm_add_ps(_mm_loadu_ps(right + i), _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
        }
        return; // n is a multiple of 64
    }
    for (u32 i = 0; i < n; ++i)
        for (u32 j = 0; j < count; ++j)
            vectors[j][i] += inter[i * count + j];
}

} // namespace

// Undoes square-polar coupling. m = 3 with a = 1 gives (3, 2), and with a = -1 gives (2, 3). m =
// -3 with a = 1 gives (-3, -2), and with a = -1 gives (-2, -3), as (magnitude, angle).
void VorbisUncouplePlain(f32* mag, f32* ang, u32 n) noexcept {
    for (u32 k = 0; k < n; ++k) {
        const f32 m = mag[k], a = ang[k];
        if (m > 0) {
            if (a > 0) {
                ang[k] = m - a;
            } else {
                ang[k] = m;
                mag[k] = m + a;
            }
        } else {
            if (a > 0) {
                ang[k] = m + a;
            } else {
                ang[k] = m;
                mag[k] = m - a;
            }
        }
    }
}

// The plain form without branches, four at a time: with d = a for a positive magnitude and -a
// otherwise, a positive angle gives (m, m - d) and any other (m + d, m); m + (-a) is m - a exactly.
void VorbisUncouple(f32* mag, f32* ang, u32 n) noexcept {
    u32 k = 0;
    const __m128 zero = _mm_setzero_ps();
    const __m128 sign = _mm_set1_ps(-0.0f);
    for (; k + 4 <= n; k += 4) {
        const __m128 m = _mm_loadu_ps(mag + k), a = _mm_loadu_ps(ang + k);
        const __m128 mPositive = _mm_cmpgt_ps(m, zero);
        const __m128 aPositive = _mm_cmpgt_ps(a, zero);
        // XORing with the sign mask where m is not positive gives d = -a there, as the comment
        // above describes.
        const __m128 dd = _mm_xor_ps(a, _mm_andnot_ps(mPositive, sign));
        const __m128 newAng =
            _mm_or_ps(_mm_and_ps(aPositive, _mm_sub_ps(m, dd)), _mm_andnot_ps(aPositive, m));
        const __m128 newMag =
            _mm_or_ps(_mm_and_ps(aPositive, m), _mm_andnot_ps(aPositive, _mm_add_ps(m, dd)));
        _mm_storeu_ps(mag + k, newMag);
        _mm_storeu_ps(ang + k, newAng);
    }
    // The last n mod 4 places go through the plain form.
    VorbisUncouplePlain(mag + k, ang + k, n - k);
}

void DecodeVorbisPacket(AuVorbisPacketDecoder& d, const AuVorbisPacket& packet) noexcept {
    const VorbisSetupInfo& s = *d.pSetup;
    d.reader.Init(packet.pData, packet.uSize);
    u32 modeNumber = d.reader.ReadBits(1);
    // A mode number past the table falls back to mode 0.
    if (modeNumber >= s.uModeCount) modeNumber = 0;
    const AuVorbisMode& mode = s.pModes[modeNumber];
    d.uPrevFlag = d.uCurFlag;
    d.uCurFlag = mode.uBlockFlag;
    const u32 prevSize = d.uPrevFlag ? s.uLongSize : s.uShortSize;
    const u32 curSize = d.uCurFlag ? s.uLongSize : s.uShortSize;
    const u32 longHalf = s.uLongSize / 2;
    // Swapping the pointers makes the last decoded block the previous one without copying, and its
    // buffer becomes free for this block.
    for (u32 c = 0; c < d.uChannels; ++c) {
        f32* t = d.pPrevious[c];
        d.pPrevious[c] = d.pCurrent[c];
        d.pCurrent[c] = t;
    }

    bool synthesise = true;
    // The first packet after a reset yields no frames; it only fills the current block for the
    // next overlap. Its spectrum is still needed unless the skip alone outlasts the next pair.
    if (d.iStart < 0) {
        d.iStart = d.iEnd = 0;
        if (d.uSkip >= longHalf) synthesise = false;
    } else {
        // A pair yields a quarter of each block. A long block of 2048 after a short one of 256
        // gives 64 + 512 = 576 frames.
        const u32 count = prevSize / 4 + curSize / 4;
        d.iStart = 0;
        d.iEnd = i32(count);
        if (d.uSkip <= count) {
            d.iStart = d.uSkip;
            d.uSkip = 0;
        } else {
            d.iStart = d.iEnd;
            d.uSkip = u16(d.uSkip - count);
            // No pair yields more than longHalf frames, so a skip that still reaches longHalf
            // drops the next pair too. This block would never be heard, and its stale buffer is
            // never read.
            if (d.uSkip >= longHalf) synthesise = false;
        }
    }
    // The last packet loses uTrim frames from its end, but never more than leaves start at end.
    if (packet.bLast) d.iEnd = d.iEnd - i32(d.uTrim) > d.iStart ? d.iEnd - i32(d.uTrim) : d.iStart;
    if (!synthesise) return;

    const AuVorbisMapping& map = s.pMappings[mode.uMapping];
    const u32 n = curSize / 2;
    bool used[kVorbisMaxChannels];
    i32 y[kVorbisMaxChannels][kMaxFloorValues];
    for (u32 c = 0; c < d.uChannels; ++c) {
        const AuVorbisFloor& f = s.pFloors[map.submapFloor[map.mux[c]]];
        used[c] = DecodeFloor(f, s, d.reader, y[c]);
    }
    bool zero[kVorbisMaxChannels];
    for (u32 c = 0; c < d.uChannels; ++c)
        zero[c] = !used[c];
    // A coupled pair needs both residues when either channel has a floor, because uncoupling mixes
    // the two.
    for (u32 i = 0; i < map.uSteps; ++i)
        if (!zero[map.magnitude[i]] || !zero[map.angle[i]])
            zero[map.magnitude[i]] = zero[map.angle[i]] = false;
    // The residue adds into these places, so they start at zero.
    for (u32 c = 0; c < d.uChannels; ++c)
        std::memset(d.pCurrent[c], 0, sizeof(f32) * n);
    for (u32 sm = 0; sm < map.uSubmaps; ++sm) {
        f32* vectors[kVorbisMaxChannels];
        bool skip[kVorbisMaxChannels];
        u32 count = 0;
        for (u32 c = 0; c < d.uChannels; ++c)
            if (map.mux[c] == sm) {
                vectors[count] = d.pCurrent[c];
                skip[count++] = zero[c];
            }
        DecodeResidue(s.pResidues[map.submapResidue[sm]], s, d, vectors, skip, count, n);
    }
    // Steps run in reverse, undoing the encoder's coupling from the last step back to the first.
    for (i32 i = i32(map.uSteps) - 1; i >= 0; --i)
        VorbisUncouple(d.pCurrent[map.magnitude[i]], d.pCurrent[map.angle[i]], n);
    for (u32 c = 0; c < d.uChannels; ++c) {
        // A channel with no floor is silent, even when coupling decoded residue into it.
        if (!used[c]) {
            std::memset(d.pCurrent[c], 0, sizeof(f32) * n);
            continue;
        }
        ApplyFloor(s.pFloors[map.submapFloor[map.mux[c]]], y[c], d.pCurrent[c], n);
        // The current buffer now holds n time-domain values, which OutputVorbisFrames unfolds into
        // both halves of the block.
        VorbisDctIv(d.pCurrent[c], n);
    }
}

namespace {

// The 16-bit sample of an overlap-added value: full scale is 1, clipped, truncated toward zero.
i16 ToSample(f32 v) {
    // 0.5 gives 16384, 1.0 clips to 32767, and -1.0 gives -32768.
    const f32 scaled = v * 32768.0f;
    return scaled >= 32767.0f ? i16(32767) : scaled <= -32768.0f ? i16(-32768) : i16(i32(scaled));
}

// Four values scaled, clipped and truncated as ToSample does, in four 32-bit lanes.
__m128i ToSamples4(__m128 v) {
    const __m128 scaled = _mm_mul_ps(v, _mm_set1_ps(32768.0f));
    const __m128 clipped = _mm_min_ps(_mm_max_ps(scaled, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f));
    // Truncating conversion, like the integer cast in ToSample. The clip keeps each lane inside
    // the 16-bit range, so the later saturating pack changes nothing.
    return _mm_cvttps_epi32(clipped);
}

} // namespace

u32 OutputVorbisFrames(AuVorbisPacketDecoder& d, i16* output, u32 wanted) noexcept {
    // With a null output, only the number of frames still pending from the last pair is reported.
    const u32 pending = d.iStart >= 0 && d.iStart < d.iEnd ? u32(d.iEnd - d.iStart) : 0;
    if (!output) return pending;
    const u32 count = wanted < pending ? wanted : pending;
    if (!count) return 0;
    const VorbisSetupInfo& s = *d.pSetup;
    const i32 p = i32(d.uPrevFlag ? s.uLongSize : s.uShortSize);
    const i32 c = i32(d.uCurFlag ? s.uLongSize : s.uShortSize);
    // Example with a long previous block of 2048 and a short current one of 256: w = 128,
    // slopeStart = 448 and curOffset = 448, so the previous block is flat up to 448 and fades over
    // 448 to 576, where the current one rises. Two long blocks give w = 1024 and both offsets 0.
    const i32 w = (p < c ? p : c) / 2; // the slope where the two blocks overlap
    const i32 slopeStart = p / 4 - w / 2;
    // Negative when the current block is the longer one: a short previous block of 256 with a long
    // current one gives -448, so frame 0 reads the current block at place 448.
    const i32 curOffset = p / 4 - c / 4; // output index of the current block's first sample
    const f32* slope = g_tables.slope[SizeIndex(u32(w))];
    const i32 pm = p / 2, cm = c / 2; // DCT-IV lengths
    // A chunk at a time: the channels' values side by side, then interleaved to samples.
    constexpr i32 kChunk = 512;
    for (i32 first = d.iStart; first < d.iStart + i32(count); first += kChunk) {
        const i32 last = first + kChunk < d.iStart + i32(count) ? first + kChunk : d.iStart + i32(count);
        const u32 frames = u32(last - first);
        // Where the formula of a sample changes; between two of these every sample has the same one.
        i32 cuts[8] = {first, last, pm / 2, pm, slopeStart, slopeStart + w, curOffset, curOffset + cm / 2};
        for (u32 i = 1; i < 8; ++i)
            for (u32 j = i; j > 0 && cuts[j - 1] > cuts[j]; --j) {
                const i32 t = cuts[j];
                cuts[j] = cuts[j - 1];
                cuts[j - 1] = t;
            }
        // Up to 8 channels × 512 floats, 16 KB of stack per call, aligned so the conversion can
        // use aligned loads.
        alignas(16) f32 mixed[kVorbisMaxChannels][kChunk];
        for (u32 ch = 0; ch < d.uChannels; ++ch) {
            const f32* prev = d.pPrevious[ch];
            const f32* cur = d.pCurrent[ch];
            f32* v = mixed[ch];
            for (u32 k = 0; k < 7; ++k) {
                const i32 a = cuts[k] < first ? first : cuts[k];
                const i32 b = cuts[k + 1] > last ? last : cuts[k + 1];
                if (a >= b) continue;
                // The previous block's right half: y[pm + j] = -u[pm/2 - 1 - j] or -u[j - pm/2].
                if (a < pm && a < slopeStart + w) {
                    const bool sloped = a >= slopeStart;
                    if (a < pm / 2) {
                        for (i32 o = a; o < b; ++o)
                            v[o - first] = -prev[pm / 2 - 1 - o];
                    } else {
                        for (i32 o = a; o < b; ++o)
                            v[o - first] = -prev[o - pm / 2];
                    }
                    if (sloped)
                        for (i32 o = a; o < b; ++o)
                            v[o - first] = v[o - first] * slope[w - 1 - (o - slopeStart)];
                } else {
                    for (i32 o = a; o < b; ++o)
                        v[o - first] = 0;
                }
                // The current block's left half: y[j] = u[j + cm/2] or -u[3cm/2 - 1 - j].
                if (a - curOffset >= 0 && a >= slopeStart) {
                    const bool sloped = a < slopeStart + w;
                    const bool low = a - curOffset < cm / 2;
                    if (sloped && low) {
                        for (i32 o = a; o < b; ++o)
                            v[o - first] += cur[o - curOffset + cm / 2] * slope[o - slopeStart];
                    } else if (sloped) {
                        for (i32 o = a; o < b; ++o)
                            v[o - first] += -cur[3 * cm / 2 - 1 - (o - curOffset)] * slope[o - slopeStart];
                    } else if (low) {
                        for (i32 o = a; o < b; ++o)
                            v[o - first] += cur[o - curOffset + cm / 2];
                    } else {
                        for (i32 o = a; o < b; ++o)
                            v[o - first] += -cur[3 * cm / 2 - 1 - (o - curOffset)];
                    }
                }
            }
        }
        u32 f = 0;
        if (d.uChannels == 1) {
            // Mono: eight values become eight samples per store.
            for (; f + 8 <= frames; f += 8) {
                const __m128i lo = ToSamples4(_mm_load_ps(mixed[0] + f));
                const __m128i hi = ToSamples4(_mm_load_ps(mixed[0] + f + 4));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + f), _mm_packs_epi32(lo, hi));
            }
        } else if (d.uChannels == 2) {
            for (; f + 4 <= frames; f += 4) {
                const __m128i l = ToSamples4(_mm_load_ps(mixed[0] + f));
                const __m128i r = ToSamples4(_mm_load_ps(mixed[1] + f));
                // The saturating pack puts four left and four right samples in one register.
                // Unpacking the low half against the high half interleaves them as l0 r0 l1 r1.
                const __m128i lr = _mm_packs_epi32(l, r); // l0..l3 r0..r3
                _mm_storeu_si128(reinterpret_cast<__m128i*>(output + 2 * f),
                                 _mm_unpacklo_epi16(lr, _mm_srli_si128(lr, 8)));
            }
        }
        // The rest of the chunk, and every chunk for other channel counts, is converted one sample
        // at a time.
        for (; f < frames; ++f)
            for (u32 ch = 0; ch < d.uChannels; ++ch)
                output[f * d.uChannels + ch] = ToSample(mixed[ch][f]);
        output += frames * d.uChannels;
    }
    // Only the pending frames were output, so iStart never passes iEnd.
    d.iStart += i32(count);
    return count;
}

void DecodeVorbisPackets(AuVorbisDecodeState& st, u32 maxPacketSize, const u8* data, i16* output) noexcept {
    u32 left = st.uFramesWanted;
    u32 consumed = 0;
    AuVorbisPacketDecoder& d = st.decoder;
    // Pending frames are written before another packet is decoded, so a packet is decoded only
    // when the last pair has been drained and frames are still wanted.
    while (left > 0) {
        const u32 n = OutputVorbisFrames(d, output, left);
        if (n > 0) {
            output += n * d.uChannels;
            left -= n;
            continue;
        }
        // Stops when the last packet has been decoded, or when fewer than 2 bytes remain for a
        // size prefix.
        if (st.uStage == kVorbisStageLastDecoded || st.uBytesAvailable - consumed < 2) break;
        // Each packet is prefixed with its size as 2 bytes, low byte first.
        const u32 size = u32(data[consumed]) | u32(data[consumed + 1]) << 8;
        if (size > maxPacketSize) {
            // An oversized packet fails the call and reports 0 frames produced, even when frames
            // were already written.
            st.uFramesProduced = 0;
            st.uBytesConsumed = consumed;
            st.eStatus = AuResultFail;
            return;
        }
        // An incomplete packet is left for a later call, with consumed pointing at its size
        // prefix.
        if (st.uBytesAvailable - consumed - 2 < size) break;
        // A packet counts as last only when all data is present and it ends exactly at the last
        // available byte; only then is the trim applied.
        const bool last = st.bAllDataPresent && consumed + 2 + size == st.uBytesAvailable;
        if (last) st.uStage = kVorbisStageLastDecoded;
        DecodeVorbisPacket(d, {data + consumed + 2, size, last});
        consumed += 2 + size;
    }
    st.uFramesProduced = st.uFramesWanted - left;
    st.uBytesConsumed = consumed;
    // NoMoreData once the last packet has been decoded and its frames drained. Otherwise the
    // result is DataReady if any frames were produced, else NoDataReady.
    if (st.uStage == kVorbisStageLastDecoded && OutputVorbisFrames(d, nullptr, 0) == 0)
        st.eStatus = AuResultNoMoreData;
    else
        st.eStatus = st.uFramesProduced ? AuResultDataReady : AuResultNoDataReady;
}
