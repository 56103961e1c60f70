/*
 * Emulates a fixed set of vertex and pixel programs in software. PrepareVs and PreparePs copy
 * matrices, skinning data, materials and lights out of constant blocks into uniform structs. RunVs
 * then turns each vertex into a clip position plus a flat float array of varyings, and
 * ScenePs::Shade lights the interpolated varyings per pixel. RequiredSemantics, VaryingCount,
 * LastVaryingFlat and Compatible describe each program's inputs, its varying layout and which
 * vertex and pixel programs may pair. Texture reads go through MakeTextureRef, which captures a
 * view's pixels and sampler settings once, and Sample, which does point or bilinear filtering
 * under wrap, mirror, clamp or border addressing.
 */
#include "programs.h"

#include "kernels.h"

#include <algorithm>

namespace d3d11sw {

namespace {

// out = mul(v, M) for a row vector: column c of M dotted with v.
inline void MulRow(const float v[4], const float m[16], float out[4]) {
    // Matrices store element (r, c) at m[4*c + r], so the four floats from 4*c form column c; e.g.
    // out[1] dots v with m[4..7].
    for (int c = 0; c < 4; ++c)
        out[c] = v[0] * m[4 * c] + v[1] * m[4 * c + 1] + v[2] * m[4 * c + 2] + v[3] * m[4 * c + 3];
}
// out = mul(M, v) for a column vector.
inline void MulCol(const float m[16], const float v[4], float out[4]) {
    for (int r = 0; r < 4; ++r)
        out[r] = m[r] * v[0] + m[4 + r] * v[1] + m[8 + r] * v[2] + m[12 + r] * v[3];
}
// Element-wise m = a x b as HLSL mul(a, b).
inline void MulMat(const float a[16], const float b[16], float out[16]) {
    // With the same column-major layout, entry (r, c) sums a(r,k) x b(k,c), so applying the result
    // to a column vector applies b first, then a.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int k = 0; k < 4; ++k)
                s += a[4 * k + r] * b[4 * c + k];
            out[4 * c + r] = s;
        }
}

inline float Dot3(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
inline bool Normalise(float* v) {
    const float len2 = Dot3(v, v);
    // Vectors with squared length at or below 1e-20 are left untouched and reported as false, so
    // callers can handle zero normals or coincident points instead of dividing by zero.
    if (len2 <= 1e-20f) return false;
    const float inv = 1.0f / std::sqrt(len2);
    v[0] *= inv, v[1] *= inv, v[2] *= inv;
    return true;
}

// Each Semantic value must be below 32 for the shift to give a distinct bit.
constexpr unsigned Bit(Semantic s) {
    return 1u << s;
}

} // namespace

// Returns one bit per vertex attribute the program reads; a program value outside the switch gets
// 0.
unsigned RequiredSemantics(VsProgram program) {
    switch (program) {
    case VsProgram::Scene:
        return Bit(kPosition) | Bit(kColor) | Bit(kNormal) | Bit(kTexcoord) | Bit(kTextureIndex);
    case VsProgram::Skinned:
        return Bit(kPosition) | Bit(kColor) | Bit(kNormal) | Bit(kTexcoord) | Bit(kTextureIndex) |
               Bit(kBlendIndices) | Bit(kBlendWeight);
    case VsProgram::Camera:
        return Bit(kPosition) | Bit(kTexcoord);
    case VsProgram::Gui:
        return Bit(kPosition) | Bit(kTexcoord) | Bit(kColor);
    }
    return 0;
}

// Scene varyings: world position 0-2, world normal 3-5, uv 6-7, colour 8-11, vector to the camera 12-14,
// material index 15. Camera: uv 0-1. GUI: colour 0-3, uv 4-5.
int VaryingCount(VsProgram program) {
    switch (program) {
    case VsProgram::Scene:
    case VsProgram::Skinned:
        return 16;
    case VsProgram::Camera:
        return 2;
    case VsProgram::Gui:
        return 6;
    }
    return 0;
}

// True only for the two scene programs, whose last varying is the material index at slot 15, a
// whole number that should not be blended between vertices.
bool LastVaryingFlat(VsProgram program) {
    return program == VsProgram::Scene || program == VsProgram::Skinned;
}

// Scene and Textured both read the 16 scene varyings, so either scene vertex program can feed
// them; Camera and Gui pair only with their namesakes.
bool Compatible(VsProgram vs, PsProgram ps) {
    switch (ps) {
    case PsProgram::Scene:
    case PsProgram::Textured:
        return vs == VsProgram::Scene || vs == VsProgram::Skinned;
    case PsProgram::Camera:
        return vs == VsProgram::Camera;
    case PsProgram::Gui:
        return vs == VsProgram::Gui;
    }
    return false;
}

// Reads matrices from slot0 at byte offsets 0, 64 and 128 and the camera position from 320. Gui
// only needs its projection at offset 0 and leaves every other field as it was. slot3 is kept in
// u.skin so RunVs can fetch bone matrices per vertex.
void PrepareVs(VsUniforms& u, VsProgram program, const ConstantBlock& slot0, const ConstantBlock& slot3) {
    u.program = program;
    if (program == VsProgram::Gui) {
        slot0.Matrix(0, u.guiProjection);
        return;
    }
    slot0.Matrix(0, u.combined);
    slot0.Matrix(64, u.world);
    slot0.Matrix(128, u.invWorld);
    for (int i = 0; i < 3; ++i)
        u.cameraPos[i] = slot0.F(320 + size_t(i) * 4);
    u.skin = slot3;
}

// Fills clip and the first VaryingCount(u.program) floats of v, so v must have room for that many.
// Gui and Camera return early; the scene programs fall through to the shared skinning and lighting
// setup.
void RunVs(const VsUniforms& u, const VSInput& in, float clip[4], float* v) {
    switch (u.program) {
    case VsProgram::Gui: {
        // Gui positions are 2D: z is forced to 0 and w to 1, and the projection is applied as
        // mul(M, v), whereas Camera and the scene programs use mul(v, M).
        const float p[4] = {in.a[kPosition].f[0], in.a[kPosition].f[1], 0.0f, 1.0f};
        MulCol(u.guiProjection, p, clip);
        for (int i = 0; i < 4; ++i)
            v[i] = in.a[kColor].f[i];
        v[4] = in.a[kTexcoord].f[0];
        v[5] = in.a[kTexcoord].f[1];
        return;
    }
    case VsProgram::Camera:
        MulRow(in.a[kPosition].f, u.combined, clip);
        v[0] = in.a[kTexcoord].f[0];
        v[1] = in.a[kTexcoord].f[1];
        return;
    case VsProgram::Scene:
    case VsProgram::Skinned:
        break;
    }

    float pos[4], nrm[4];
    std::memcpy(pos, in.a[kPosition].f, sizeof pos);
    // w = 0 makes the normal ignore the translation part of every matrix it passes through.
    nrm[0] = in.a[kNormal].f[0], nrm[1] = in.a[kNormal].f[1], nrm[2] = in.a[kNormal].f[2], nrm[3] = 0;
    if (u.program == VsProgram::Skinned) {
        // Sum of w_k x (bone[i_k] x inverse bind[i_k]); bones past the 100 of the buffer are skipped.
        float skin[16] = {};
        float weightSum = 0;
        for (int k = 0; k < 4; ++k) {
            const uint32_t index = in.a[kBlendIndices].u[k];
            const float w = in.a[kBlendWeight].f[k];
            // If all four entries are skipped, weightSum stays 0 and the vertex keeps its
            // unskinned position and normal.
            if (w == 0.0f || index >= 100) continue;
            float bone[16], bind[16], m[16];
            u.skin.Matrix(size_t(index) * 64, bone);
            // Inverse bind matrices start right after the bone table, at 6400 = 100 x 64 bytes, so
            // both tables are indexed the same way.
            u.skin.Matrix(6400 + size_t(index) * 64, bind);
            // The product bone x bind applies the bind matrix to the vertex first, then the bone.
            MulMat(bone, bind, m);
            for (int i = 0; i < 16; ++i)
                skin[i] += w * m[i];
            weightSum += w;
        }
        if (weightSum > 0) {
            float p2[4], n2[4];
            MulCol(skin, pos, p2);
            MulCol(skin, nrm, n2);
            std::memcpy(pos, p2, sizeof pos);
            std::memcpy(nrm, n2, sizeof nrm);
        }
    }
    // The clip position comes from combined alone, while world and invWorld below feed only the
    // varyings.
    MulRow(pos, u.combined, clip);
    float wp[4], wn[4];
    MulCol(u.world, pos, wp);
    // The normal goes through invWorld rather than world and is not normalised here; Shade
    // normalises it per pixel.
    MulCol(u.invWorld, nrm, wn);
    v[0] = wp[0], v[1] = wp[1], v[2] = wp[2];
    v[3] = wn[0], v[4] = wn[1], v[5] = wn[2];
    v[6] = in.a[kTexcoord].f[0], v[7] = in.a[kTexcoord].f[1];
    for (int i = 0; i < 4; ++i)
        v[8 + i] = in.a[kColor].f[i];
    for (int i = 0; i < 3; ++i)
        v[12 + i] = u.cameraPos[i] - wp[i];
    // The material index travels as a float, and Shade turns it back into an index with
    // MaterialIndex.
    v[15] = float(in.a[kTextureIndex].u[0]);
}

// Program and texture are always recorded, but material, colour, ambient and light data are read
// only for Scene and Textured. textured follows only whether view0 is non-null, not whether
// MakeTextureRef found usable pixels.
void PreparePs(PsUniforms& u, PsProgram program, const ConstantBlock& slot1, const ConstantBlock& slot2,
               ShaderResourceView* view0, SamplerState* sampler0) {
    u.program = program;
    u.texture = MakeTextureRef(view0, sampler0);
    u.textured = view0 != nullptr;
    if (program != PsProgram::Scene && program != PsProgram::Textured) return;
    // Four materials of 12 floats (48 bytes) each. Shade uses floats 0-3 with ambient, floats 4-7
    // with diffuse, and floats 8-11 with specular, where float 11 is the exponent.
    for (int m = 0; m < 4; ++m)
        for (int i = 0; i < 12; ++i)
            u.material[m][i] = slot1.F(size_t(m) * 48 + size_t(i) * 4);
    for (int i = 0; i < 4; ++i)
        u.objectColour[i] = slot1.F(192 + size_t(i) * 4);
    for (int i = 0; i < 3; ++i)
        u.ambient[i] = slot2.F(10240 + size_t(i) * 4);
    // The count is capped at 128. Light records are 64 bytes from offset 0, so 128 of them end
    // exactly at 8192, where the 16-byte positions begin; those end at 10240, where ambient sits.
    const uint32_t count = std::min<uint32_t>(slot2.U(10252), 128);
    u.lights.resize(count);
    constexpr float kDegrees = 3.14159265f / 180.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t b = size_t(i) * 64;
        Light& l = u.lights[i];
        for (int k = 0; k < 3; ++k) {
            l.diffuse[k] = slot2.F(b + size_t(k) * 4);
            l.specular[k] = slot2.F(b + 16 + size_t(k) * 4);
            l.direction[k] = slot2.F(b + 32 + size_t(k) * 4);
            l.position[k] = slot2.F(8192 + size_t(i) * 16 + size_t(k) * 4);
        }
        l.type = int(slot2.U(b + 12));
        l.intensity = slot2.F(b + 28);
        l.range = slot2.F(b + 44);
        l.falloff = slot2.F(b + 48);
        // Cone angles arrive in degrees and are stored as cosines so Shade can compare dot
        // products directly; e.g. 60 degrees gives 0.5.
        l.cosInner = std::cos(slot2.F(b + 52) * kDegrees);
        l.cosOuter = std::cos(slot2.F(b + 56) * kDegrees);
        // A zero direction fails Normalise and stays zero.
        Normalise(l.direction);
    }
    MakeLightTerms(u, u.lightTerms);
}

// Needs u to point at uniforms filled by PreparePs. The result is base x (ambient x A plus, per
// light, intensity x attenuation x (B x diffuse x N.L + C x specular x (N.H)^C[3])).
void ScenePs::Shade(const float* v, float out[4]) const {
    float base[4] = {1, 1, 1, 1};
    if (u->textured) Sample(u->texture, v[6], v[7], base);
    for (int i = 0; i < 4; ++i)
        base[i] *= u->objectColour[i] * (vertexColour ? v[8 + i] : 1.0f);

    float n[3] = {v[3], v[4], v[5]};
    // Geometry without normals (procedural cubes, debug shapes) is shown unlit.
    if (!Normalise(n)) {
        std::memcpy(out, base, sizeof(float) * 4);
        return;
    }
    const int m = MaterialIndex(v[15]);
    const float* A = u->material[m];
    const float* B = A + 4;
    const float* C = A + 8;
    float lit[3] = {u->ambient[0] * A[0], u->ambient[1] * A[1], u->ambient[2] * A[2]};
    float toEye[3] = {v[12], v[13], v[14]};
    Normalise(toEye);
    for (const Light& l : u->lights) {
        float L[3];
        float att = 1.0f;
        // Type 0 is directional, with the light vector being the negated direction and no
        // attenuation. Every other type is positional with range falloff, and type 2 adds a cone.
        if (l.type == 0) {
            L[0] = -l.direction[0], L[1] = -l.direction[1], L[2] = -l.direction[2];
        } else {
            L[0] = l.position[0] - v[0], L[1] = l.position[1] - v[1], L[2] = l.position[2] - v[2];
            const float dist = std::sqrt(Dot3(L, L));
            if (dist >= l.range || dist <= 1e-6f) continue;
            L[0] /= dist, L[1] /= dist, L[2] /= dist;
            // Linear fade to zero at the range, shaped by the falloff exponent: dist = range/2
            // with falloff 2 gives att = 0.25.
            att = 1.0f - dist / l.range;
            if (l.falloff != 1.0f) att = std::pow(att, l.falloff);
            if (l.type == 2) {
                const float c = -Dot3(L, l.direction);
                if (c <= l.cosOuter) continue;
                // Between the two cosines the factor ramps linearly: with cosInner 0.9, cosOuter
                // 0.7 and c = 0.8, att is halved.
                if (c < l.cosInner) att *= (c - l.cosOuter) / (l.cosInner - l.cosOuter);
            }
        }
        const float ndl = Dot3(n, L);
        if (ndl <= 0) continue;
        float h[3] = {L[0] + toEye[0], L[1] + toEye[1], L[2] + toEye[2]};
        float spec = 0;
        // The half vector and pow are skipped when every channel's specular product is zero, since
        // spec would be multiplied by zero anyway.
        const bool specular =
            (C[0] * l.specular[0] != 0) | (C[1] * l.specular[1] != 0) | (C[2] * l.specular[2] != 0);
        if (specular && Normalise(h)) {
            const float ndh = Dot3(n, h);
            if (ndh > 0) spec = std::pow(ndh, C[3]);
        }
        const float k = l.intensity * att;
        for (int i = 0; i < 3; ++i)
            lit[i] += k * (B[i] * l.diffuse[i] * ndl + C[i] * l.specular[i] * spec);
    }
    for (int i = 0; i < 3; ++i)
        out[i] = base[i] * lit[i];
    // Alpha comes from the base alone; lighting only changes RGB.
    out[3] = base[3];
}

// ---- sampling --------------------------------------------------------------------------------------

TextureRef MakeTextureRef(ShaderResourceView* view, SamplerState* sampler) {
    TextureRef t;
    // A null view or a depth texture returns t as default-constructed, and without a sampler the
    // TextureRef defaults for filtering and addressing stay.
    if (!view) return t;
    Texture2D* tex = view->Texture();
    if (tex->IsDepth()) return t;
    t.pixels = tex->Colour();
    t.width = tex->Width();
    t.height = tex->Height();
    if (sampler) {
        // Only the exact MIN_MAG_MIP_POINT filter counts as point sampling; every other filter,
        // mixed ones included, is treated as bilinear.
        t.linear = sampler->desc.Filter != D3D11_FILTER_MIN_MAG_MIP_POINT;
        t.addressU = sampler->desc.AddressU;
        t.addressV = sampler->desc.AddressV;
        std::memcpy(t.border, sampler->desc.BorderColor, sizeof t.border);
    }
    return t;
}

namespace {
// Texel index along one axis; -1 stands for the border colour.
inline int Address(int i, int n, D3D11_TEXTURE_ADDRESS_MODE mode) {
    // In-range indices return at once, whatever the mode.
    if (i >= 0 && i < n) return i;
    switch (mode) {
    case D3D11_TEXTURE_ADDRESS_WRAP: {
        const int r = i % n;
        return r < 0 ? r + n : r;
    }
    case D3D11_TEXTURE_ADDRESS_MIRROR: {
        const int period = 2 * n;
        int r = i % period;
        if (r < 0) r += period;
        // Every other period is reflected: with n = 4, i = 5 gives r = 5 and returns 2, and i = -1
        // gives r = 7 and returns 0.
        return r < n ? r : period - 1 - r;
    }
    case D3D11_TEXTURE_ADDRESS_BORDER:
        return -1;
    case D3D11_TEXTURE_ADDRESS_CLAMP:
        break;
    }
    // Clamp, and any mode outside the switch, falls back to the nearest edge texel.
    return i < 0 ? 0 : n - 1;
}

inline void Texel(const TextureRef& t, int x, int y, float out[4]) {
    x = Address(x, t.width, t.addressU);
    y = Address(y, t.height, t.addressV);
    if (x < 0 || y < 0) {
        std::memcpy(out, t.border, sizeof t.border);
        return;
    }
    // Pixels are row-major 32-bit words with width as the stride, red in the low byte and alpha in
    // the top byte.
    const uint32_t p = t.pixels[size_t(y) * size_t(t.width) + size_t(x)];
    constexpr float k = 1.0f / 255.0f;
    out[0] = float(p & 0xFF) * k;
    out[1] = float((p >> 8) & 0xFF) * k;
    out[2] = float((p >> 16) & 0xFF) * k;
    out[3] = float(p >> 24) * k;
}
} // namespace

namespace {
// Bilinear blend of four packed texels with 8-bit weights, two channels per 32-bit lane.
inline void Blend4(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t wx, uint32_t wy, float out[4]) {
    // The weights sum to 256: wx = wy = 128 gives 64 for each corner. Red and blue share one
    // 32-bit sum, and green and alpha the other. Each channel stays at most 255 x 256, so it fits
    // in 16 bits without spilling into its neighbour.
    const uint32_t w11 = (wx * wy) >> 8, w10 = wx - w11, w01 = wy - w11, w00 = 256 - wx - wy + w11;
    const uint32_t rb = ((a & 0x00FF00FFu) * w00 + (b & 0x00FF00FFu) * w10 + (c & 0x00FF00FFu) * w01 +
                         (d & 0x00FF00FFu) * w11);
    const uint32_t ga = (((a >> 8) & 0x00FF00FFu) * w00 + ((b >> 8) & 0x00FF00FFu) * w10 +
                         ((c >> 8) & 0x00FF00FFu) * w01 + ((d >> 8) & 0x00FF00FFu) * w11);
    // Dividing by 255 x 256 removes both the weight scale and the byte range.
    constexpr float k = 1.0f / (255.0f * 256.0f);
    out[0] = float(rb & 0xFFFFu) * k;
    out[1] = float(ga & 0xFFFFu) * k;
    out[2] = float(rb >> 16) * k;
    out[3] = float(ga >> 16) * k;
}
} // namespace

void Sample(const TextureRef& t, float u, float v, float out[4]) {
    // A missing texture or NaN or infinite coordinates give transparent black.
    if (!t.pixels || !std::isfinite(u) || !std::isfinite(v)) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    // Keep coordinates in a range where the integer conversion below is exact.
    u = std::clamp(u, -4096.0f, 4096.0f);
    v = std::clamp(v, -4096.0f, 4096.0f);
    auto floorInt = [](float f) {
        const int i = int(f);
        // Casting truncates toward zero, so 1 is subtracted for negative non-integers: -0.5 gives
        // 0 - 1 = -1.
        return i - (f < float(i));
    };
    // Wrapping drops whole periods first, so most samples stay on the fast path below.
    if (t.addressU == D3D11_TEXTURE_ADDRESS_WRAP) u -= float(floorInt(u));
    if (t.addressV == D3D11_TEXTURE_ADDRESS_WRAP) v -= float(floorInt(v));
    const float x = u * float(t.width), y = v * float(t.height);
    if (!t.linear) {
        // Point sampling picks the texel containing the coordinate, with no half-texel shift.
        Texel(t, floorInt(x), floorInt(y), out);
        return;
    }
    // Weights in 1/256 steps, the coordinate rounded to the nearest step as texture hardware does: a
    // target drawn at its own size then lands on its texel centres and is copied, where rounding down
    // would mix in 1/256 of a neighbour wherever the interpolated coordinate falls a hair short.
    // (x - 0.5) x 256 + 0.5 in one rounding: below 2^15 texels both steps are exact.
    const int fx = floorInt(x * 256.0f - 127.5f), fy = floorInt(y * 256.0f - 127.5f);
    // The shift and mask split the fixed-point value into texel and fraction even when negative:
    // fx = -64 gives x0 = -1 and wx = 192. For x = 1.0, fx = floor(128.5) = 128, giving x0 = 0 and
    // wx = 128, halfway between texels 0 and 1.
    const int x0 = fx >> 8, y0 = fy >> 8;
    const uint32_t wx = uint32_t(fx & 255), wy = uint32_t(fy & 255);
    const int w = t.width, h = t.height;
    // Fast path when all four neighbours lie inside the texture, so no addressing is needed;
    // row[w] is the texel directly below.
    if (x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) {
        const uint32_t* row = t.pixels + size_t(y0) * size_t(w) + size_t(x0);
        Blend4(row[0], row[1], row[w], row[w + 1], wx, wy, out);
        return;
    }
    // Edge path: each neighbour is addressed separately, and a border hit sets the flag instead of
    // producing a colour.
    auto at = [&](int xi, int yi, bool& border) -> uint32_t {
        xi = Address(xi, w, t.addressU);
        yi = Address(yi, h, t.addressV);
        if (xi < 0 || yi < 0) {
            border = true;
            return 0;
        }
        return t.pixels[size_t(yi) * size_t(w) + size_t(xi)];
    };
    bool border = false;
    const uint32_t a = at(x0, y0, border), b = at(x0 + 1, y0, border), c = at(x0, y0 + 1, border),
                   d = at(x0 + 1, y0 + 1, border);
    if (!border) {
        Blend4(a, b, c, d, wx, wy, out);
        return;
    }
    // Border addressing mixes in a float colour: blend in floats.
    float q[4][4];
    // Texel re-addresses each corner and substitutes the border colour where needed, using the
    // same 1/256 weights as the fixed-point path.
    Texel(t, x0, y0, q[0]);
    Texel(t, x0 + 1, y0, q[1]);
    Texel(t, x0, y0 + 1, q[2]);
    Texel(t, x0 + 1, y0 + 1, q[3]);
    const float ax = float(wx) / 256.0f, ay = float(wy) / 256.0f;
    for (int i = 0; i < 4; ++i) {
        const float top = q[0][i] + (q[1][i] - q[0][i]) * ax;
        const float bottom = q[2][i] + (q[3][i] - q[2][i]) * ax;
        out[i] = top + (bottom - top) * ay;
    }
}

} // namespace d3d11sw
