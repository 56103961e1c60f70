// The user interface's blend of one colour through a table, sixteen pixels at a time by byte permutes:
// a file of its own, as the processors with AVX-512 that lack these permutes (VBMI) run the
// sixteen-pixel scene kernel all the same.
#include "kernels.h"

#include <immintrin.h>

namespace d3d11sw {

D3D11SW_TARGET_BEGIN(D3D11SW_BYTE_PERMUTE_TARGET)

int BlendRowSixteen(const uint8_t table[4][256], uint32_t* row, int count) {
    // Each channel's 256 entries in four registers: a permute looks up 128 of them by the low seven bits
    // of each byte, the byte's top bit picks between the two halves.
    __m512i t[4][4];
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k)
            t[c][k] = _mm512_loadu_si512(table[c] + 64 * k);
    constexpr __mmask64 kChannel = 0x1111111111111111ull; // the first byte of every pixel
    int x = 0;
    for (; x + 16 <= count; x += 16) {
        const __m512i old = _mm512_loadu_si512(row + x);
        const __mmask64 high = _mm512_movepi8_mask(old);
        __m512i out = _mm512_setzero_si512();
        for (int c = 0; c < 4; ++c) {
            const __m512i low = _mm512_permutex2var_epi8(t[c][0], old, t[c][1]);
            const __m512i up = _mm512_permutex2var_epi8(t[c][2], old, t[c][3]);
            out = _mm512_mask_mov_epi8(out, kChannel << c, _mm512_mask_blend_epi8(high, low, up));
        }
        _mm512_storeu_si512(row + x, out);
    }
    return x;
}

D3D11SW_TARGET_END

} // namespace d3d11sw
