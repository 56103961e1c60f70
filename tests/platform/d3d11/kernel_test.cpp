// The vector kernels against the plain per-pixel path on random scenes: the same coverage and depth,
// and colours that differ at most by one 8-bit step (the lighting is approximated) and rarely at all.
// The sixteen-pixel scene kernel against the eight-pixel one: the same pictures, bit for bit.
#include "fixture.h"
#include "kernels.h"

#include <cmath>
#include <cstring>
#include <sstream>

using namespace d3d11fixture;
using d3d11test::Rgba;

namespace {

// Blend states of the scene cases: none, the usual "over", and the other factors, operations and
// write masks.
constexpr D3D11_RENDER_TARGET_BLEND_DESC kSceneBlends[] = {
    {FALSE, D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ZERO,
     D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL},
    {TRUE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE,
     D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL},
    {TRUE, D3D11_BLEND_SRC_COLOR, D3D11_BLEND_INV_DEST_COLOR, D3D11_BLEND_OP_SUBTRACT, D3D11_BLEND_DEST_ALPHA,
     D3D11_BLEND_INV_DEST_ALPHA, D3D11_BLEND_OP_REV_SUBTRACT, 0x0B},
    {TRUE, D3D11_BLEND_SRC_ALPHA_SAT, D3D11_BLEND_BLEND_FACTOR, D3D11_BLEND_OP_MIN,
     D3D11_BLEND_INV_BLEND_FACTOR, D3D11_BLEND_SRC_ALPHA_SAT, D3D11_BLEND_OP_MAX, 0x0F},
    {FALSE, D3D11_BLEND_ONE, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_BLEND_ONE, D3D11_BLEND_ZERO,
     D3D11_BLEND_OP_ADD, 0x05},
};

struct SceneCase {
    const char* shader;
    D3D11_TEXTURE_ADDRESS_MODE address;
    int blend; // into kSceneBlends
    bool textured;
    float shininess;
    float falloff;
    // Lights (the first directional, then point and spot), their ranges, and how far apart they stand.
    int lights = 4;
    float minRange = 1.5f, maxRange = 6.0f, spread = 1.0f;
    // A NaN in the object colour's red: packed as 0.
    bool nanRed = false;
    // How far a triangle's corners lie from its centre, in clip units: 0.5 gives triangles of a few
    // dozen pixels, 2 ones wider than the target (rasterised row span by row span).
    float size = 0.5f;
    // Normals all but facing the viewer, and so the lights' highlights: the specular term of the
    // whole target lies on the slope of its power.
    bool facing = false;
    // False: no depth target bound, every covered pixel drawn in submission order.
    bool depthTarget = true;
};

std::string Describe(const SceneCase& c) {
    return std::string(c.shader) + " blend " + std::to_string(c.blend) +
           (c.address == D3D11_TEXTURE_ADDRESS_WRAP ? " wrap" : " clamp") + " shininess " +
           std::to_string(c.shininess) + " falloff " + std::to_string(c.falloff) + " " +
           std::to_string(c.lights) + " lights" + (c.nanRed ? ", red NaN" : "") + ", size " +
           std::to_string(c.size);
}

class Kernels : public DeviceTest {
protected:
    static constexpr int kW = 101, kH = 67; // odd sizes: rows end inside an eight-pixel group

    uint32_t Next() {
        seed_ = seed_ * 1664525u + 1013904223u;
        return seed_ >> 8;
    }
    float Uniform(float lo, float hi) { return lo + (hi - lo) * float(Next() & 0xFFFF) / 65535.0f; }

    struct Picture {
        std::vector<uint32_t> colour;
        std::vector<float> depth;
    };

    // The colours, and the depths (slow: pixel by pixel) of a kW x kH target.
    Picture Read(bool depth = true) {
        Picture p;
        ID3D11Resource* r = nullptr;
        rtv_->GetResource(&r);
        int w = 0, h = 0;
        EXPECT_TRUE(d3d11test::ReadPixels(r, p.colour, w, h));
        r->Release();
        for (int y = 0; y < kH && depth; ++y)
            for (int x = 0; x < kW; ++x)
                p.depth.push_back(d3d11test::ReadDepth(dsv_, x, y));
        return p;
    }

    // Same picture, or one whose channels differ by at most `tolerance`, in at most `share` of the pixels.
    static void ExpectClose(const Picture& plain, const Picture& vector, int tolerance, double share,
                            const std::string& what) {
        ASSERT_EQ(plain.colour.size(), vector.colour.size());
        EXPECT_TRUE(plain.depth == vector.depth) << what;
        int differing = 0, worst = 0, covered = 0;
        for (size_t i = 0; i < plain.colour.size(); ++i) {
            covered += plain.depth[i] < 1.0f;
            int d = 0;
            for (int c = 0; c < 4; ++c)
                d = std::max(d, std::abs(Channel(plain.colour[i], c) - Channel(vector.colour[i], c)));
            differing += d > 0;
            worst = std::max(worst, d);
        }
        EXPECT_LE(worst, tolerance) << what;
        EXPECT_LE(differing, int(share * double(plain.colour.size()))) << what;
        // The scene must cover enough of the target for the comparison to mean something.
        EXPECT_GT(covered, int(plain.colour.size() / 4)) << what;
    }

    // The scene of `c` (random triangles of every material under its lights) drawn on each path, into a
    // kW x kH target, or a larger one whose depths are not read; or, with a corner, into a viewport of
    // kW x kH at that corner of a larger target, whose pixels and depths are read there.
    std::vector<Picture> Scene(const SceneCase& c, std::initializer_list<d3d11test::KernelPath> paths,
                               int width = kW, int height = kH, int cornerX = 0, int cornerY = 0) {
        Shader shader;
        LoadShader(c.shader, shader);
        // Random triangles in clip space, some reaching behind the near plane and past the edges.
        std::vector<Vertex> v;
        std::vector<uint32_t> idx;
        for (uint32_t t = 0; t < 90; ++t) {
            const float w = Uniform(0.6f, 3.0f);
            const float cx = Uniform(-1.2f, 1.2f), cy = Uniform(-1.2f, 1.2f);
            const uint32_t material = Next() % 5;
            for (int k = 0; k < 3; ++k) {
                const float vw = w * Uniform(0.8f, 1.25f);
                Vertex x =
                    MakeVertex((cx + Uniform(-c.size, c.size)) * vw, (cy + Uniform(-c.size, c.size)) * vw,
                               Uniform(-0.1f, 1.0f) * vw, vw, Uniform(-2.0f, 3.0f), Uniform(-2.0f, 3.0f));
                for (float& col : x.color)
                    col = Uniform(0.2f, 1.0f);
                const float tilt = c.facing ? 0.05f : 1.0f;
                x.normal[0] = Uniform(-tilt, tilt), x.normal[1] = Uniform(-tilt, tilt),
                x.normal[2] = c.facing ? 1.0f : Uniform(0.2f, 1);
                // A few triangles without normals are shown unlit.
                if (t % 17 == 0) x.normal[0] = x.normal[1] = x.normal[2] = 0;
                x.textureIndex = material;
                v.push_back(x);
            }
            idx.insert(idx.end(), {3 * t, 3 * t + 1, 3 * t + 2});
        }
        ID3D11Buffer* vb = MakeBuffer(D3D11_BIND_VERTEX_BUFFER, v.data(), UINT(v.size() * sizeof(Vertex)));
        ID3D11Buffer* ib = MakeBuffer(D3D11_BIND_INDEX_BUFFER, idx.data(), UINT(idx.size() * 4));

        std::vector<float> materials(52, 1.0f);
        for (int m = 0; m < 4; ++m) {
            for (int i = 0; i < 3; ++i) {
                materials[size_t(m) * 12 + size_t(i)] = Uniform(0.2f, 1.0f);
                materials[size_t(m) * 12 + 4 + size_t(i)] = Uniform(0.2f, 1.0f);
                materials[size_t(m) * 12 + 8 + size_t(i)] = m == 3 ? 0.0f : Uniform(0.2f, 1.0f);
            }
            materials[size_t(m) * 12 + 11] = c.shininess + float(m);
        }
        materials[48] = c.nanRed ? std::nanf("") : 0.9f, materials[49] = 1.0f, materials[50] = 0.8f,
        materials[51] = 0.7f;
        ID3D11Buffer* matrix = MakeBuffer(D3D11_BIND_CONSTANT_BUFFER, materials.data(), 208);
        // Directional, point and spot lights around the scene.
        std::vector<float> l(10256 / 4, 0.0f);
        const uint32_t types[] = {0, 1, 2, 1};
        for (int i = 0; i < c.lights; ++i) {
            float* r = &l[size_t(i) * 16];
            for (int k = 0; k < 3; ++k)
                r[k] = Uniform(0.3f, 1.0f), r[4 + k] = Uniform(0.2f, 0.8f);
            std::memcpy(&r[3], &types[i == 0 ? 0 : 1 + (i - 1) % 3], 4);
            r[7] = Uniform(0.5f, 2.0f);
            r[8] = Uniform(-0.5f, 0.5f), r[9] = Uniform(-0.5f, 0.5f), r[10] = -1.0f;
            r[11] = Uniform(c.minRange, c.maxRange);
            r[12] = c.falloff;
            r[13] = 20.0f, r[14] = 40.0f;
            float* p = &l[2048 + size_t(i) * 4];
            p[0] = Uniform(-1, 1) * c.spread, p[1] = Uniform(-1, 1) * c.spread, p[2] = Uniform(1.0f, 2.5f),
            p[3] = 1;
        }
        l[2560] = 0.05f, l[2561] = 0.04f, l[2562] = 0.03f;
        const uint32_t count = uint32_t(c.lights);
        std::memcpy(&l[2563], &count, 4);
        ID3D11Buffer* lighting = MakeBuffer(D3D11_BIND_CONSTANT_BUFFER, l.data(), 10256);

        std::vector<uint32_t> texels(16 * 8);
        for (uint32_t& p : texels)
            p = Next() | 0xFF000000u;
        texels[5] &= 0x80FFFFFFu; // some translucency for the blended case
        ID3D11ShaderResourceView* texture = MakeTexture(16, 8, texels);
        D3D11_SAMPLER_DESC sd{
            D3D11_FILTER_MIN_MAG_MIP_LINEAR, c.address,    c.address, c.address,        0, 0,
            D3D11_COMPARISON_NEVER,          {0, 0, 0, 0}, 0,         D3D11_FLOAT32_MAX};
        ID3D11SamplerState* sampler = nullptr;
        EXPECT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
        D3D11_BLEND_DESC bd{};
        bd.RenderTarget[0] = kSceneBlends[c.blend];
        ID3D11BlendState* blend = nullptr;
        EXPECT_EQ(device_->CreateBlendState(&bd, &blend), S_OK);
        D3D11_RASTERIZER_DESC rd{
            D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
        ID3D11RasterizerState* noCull = nullptr;
        EXPECT_EQ(device_->CreateRasterizerState(&rd, &noCull), S_OK);

        float object[88] = {};
        const Matrix id = Identity();
        for (int m = 0; m < 3; ++m)
            std::memcpy(object + 16 * m, id.data(), 64);
        object[80] = 0.2f, object[81] = -0.1f, object[82] = 4.0f;

        std::vector<Picture> pictures;
        for (d3d11test::KernelPath path : paths) {
            d3d11test::SetKernelPath(path);
            const bool placed = cornerX > 0 || cornerY > 0;
            BindTarget(placed ? cornerX + width + 7 : width, placed ? cornerY + height + 5 : height);
            const D3D11_VIEWPORT view{float(cornerX), float(cornerY), float(width), float(height), 0, 1};
            context_->RSSetViewports(1, &view);
            if (!c.depthTarget) context_->OMSetRenderTargets(1, &rtv_, nullptr);
            const float grey[4] = {0.3f, 0.4f, 0.5f, 1.0f};
            context_->ClearRenderTargetView(rtv_, grey);
            const UINT stride = sizeof(Vertex), offset = 0;
            context_->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
            context_->IASetIndexBuffer(ib, DXGI_FORMAT_R32_UINT, 0);
            context_->IASetInputLayout(shader.layout);
            context_->VSSetShader(shader.vs, nullptr, 0);
            context_->PSSetShader(shader.ps, nullptr, 0);
            context_->UpdateSubresource(objectBuffer_, 0, nullptr, object, 0, 0);
            context_->VSSetConstantBuffers(0, 1, &objectBuffer_);
            context_->PSSetConstantBuffers(1, 1, &matrix);
            context_->PSSetConstantBuffers(2, 1, &lighting);
            ID3D11ShaderResourceView* none = nullptr;
            context_->PSSetShaderResources(0, 1, c.textured ? &texture : &none);
            context_->PSSetSamplers(0, 1, &sampler);
            context_->RSSetState(noCull);
            const float factor[4] = {0.25f, 0.5f, 0.75f, 0.4f};
            context_->OMSetBlendState(blend, factor, 0xffffffff);
            context_->DrawIndexed(UINT(idx.size()), 0, 0);
            if (placed) {
                const Picture whole = Read(false);
                Picture p;
                for (int y = 0; y < height; ++y)
                    for (int x = 0; x < width; ++x) {
                        p.colour.push_back(whole.colour[size_t(cornerY + y) * size_t(cornerX + width + 7) +
                                                        size_t(cornerX + x)]);
                        if (c.depthTarget)
                            p.depth.push_back(d3d11test::ReadDepth(dsv_, cornerX + x, cornerY + y));
                    }
                pictures.push_back(p);
            } else {
                pictures.push_back(Read(width == kW && height == kH && c.depthTarget));
            }
            context_->OMSetBlendState(nullptr, nullptr, 0xffffffff);
            context_->RSSetState(nullptr);
        }
        d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
        for (IUnknown* o :
             std::initializer_list<IUnknown*>{noCull, blend, sampler, texture, lighting, matrix, vb, ib})
            if (o) o->Release();
        return pictures;
    }

    uint32_t seed_ = 12345;
};

const SceneCase kSceneCases[] = {
    {"textureshader", D3D11_TEXTURE_ADDRESS_WRAP, 0, true, 32.0f, 1.0f},
    {"textureshader", D3D11_TEXTURE_ADDRESS_CLAMP, 0, true, 7.5f, 2.0f},
    {"defaultshader", D3D11_TEXTURE_ADDRESS_WRAP, 1, true, 12.0f, 0.6f},
    {"defaultshader", D3D11_TEXTURE_ADDRESS_CLAMP, 0, false, 0.0f, 1.0f},
    // Many short lights: each reaches some triangles, or some of a triangle's rows, and not others.
    {"textureshader", D3D11_TEXTURE_ADDRESS_WRAP, 0, true, 32.0f, 1.0f, 24, 0.4f, 1.5f, 3.0f},
    {"textureshader", D3D11_TEXTURE_ADDRESS_WRAP, 0, true, 32.0f, 1.0f, 4, 1.5f, 6.0f, 1.0f, true},
    {"textureshader", D3D11_TEXTURE_ADDRESS_WRAP, 2, true, 32.0f, 1.0f, 4, 1.5f, 6.0f, 1.0f, false, 2.0f},
    {"defaultshader", D3D11_TEXTURE_ADDRESS_CLAMP, 3, true, 12.0f, 0.6f, 4, 1.5f, 6.0f, 1.0f, false, 2.0f},
    {"textureshader", D3D11_TEXTURE_ADDRESS_CLAMP, 4, true, 7.5f, 2.0f},
    {"textureshader", D3D11_TEXTURE_ADDRESS_CLAMP, 0, true, 7.5f, 2.0f, 4, 1.5f, 6.0f, 1.0f, false, 2.0f},
};

TEST_F(Kernels, SceneProgramsMatchThePlainPath) {
    if (!d3d11test::VectorKernels()) GTEST_SKIP() << "this processor has no AVX2: only the plain path runs";
    for (const SceneCase& c : kSceneCases) {
        const std::vector<Picture> pictures =
            Scene(c, {d3d11test::KernelPath::Plain, d3d11test::KernelPath::EightPixels});
        ExpectClose(pictures[0], pictures[1], 1, 0.02, Describe(c));
    }
}

// Identical, on the same cases. A difference in the last bit of a step (the reciprocal square root's
// estimate, a fused multiply-add) seldom moves an 8-bit colour; a high exponent magnifies it where the
// highlights lie on the slope of the power, and a larger target has more such pixels.
TEST_F(Kernels, SixteenPixelSceneKernelMatchesTheEightPixelOneExactly) {
    if (!d3d11test::SixteenPixelKernels())
        GTEST_SKIP() << "this processor has no AVX-512: the sixteen-pixel kernel does not run";
    const auto paths = {d3d11test::KernelPath::EightPixels, d3d11test::KernelPath::Widest};
    for (const SceneCase& c : kSceneCases) {
        const std::vector<Picture> pictures = Scene(c, paths);
        ExpectClose(pictures[0], pictures[1], 0, 0.0, Describe(c));
    }
    // Compared by colour alone: high exponents on a larger target, and triangles drawn without a
    // depth target.
    std::vector<SceneCase> colourCases;
    for (float shininess : {1000.0f, 700.5f}) {
        colourCases.push_back({"textureshader", D3D11_TEXTURE_ADDRESS_WRAP, 0, true, shininess, 40.5f});
        colourCases.back().facing = true;
    }
    colourCases.push_back(kSceneCases[0]);
    colourCases.back().depthTarget = false;
    for (const SceneCase& c : colourCases) {
        constexpr int kWidth = 509, kHeight = 283;
        const std::vector<Picture> pictures = Scene(c, paths, kWidth, kHeight);
        ASSERT_EQ(pictures[0].colour.size(), size_t(kWidth) * kHeight);
        int differing = 0, drawn = 0;
        for (size_t i = 0; i < pictures[0].colour.size(); ++i) {
            differing += pictures[0].colour[i] != pictures[1].colour[i];
            drawn += pictures[0].colour[i] != pictures[0].colour[0];
        }
        EXPECT_EQ(differing, 0) << Describe(c);
        EXPECT_GT(drawn, int(pictures[0].colour.size() / 4)) << Describe(c);
    }
}

// Views side by side in one window are drawn as in targets of their own: the same pixels and depths,
// bit for bit, on every path; a corner far from the target's origin would round positions otherwise.
TEST_F(Kernels, AViewAtAWholePixelCornerIsThePictureOfATargetOfItsOwn) {
    std::vector<d3d11test::KernelPath> paths = {d3d11test::KernelPath::Plain};
    if (d3d11test::VectorKernels()) paths.push_back(d3d11test::KernelPath::EightPixels);
    if (d3d11test::SixteenPixelKernels()) paths.push_back(d3d11test::KernelPath::Widest);
    // Textured with wrap, blended, many short lights, triangles wider than the target.
    for (d3d11test::KernelPath path : paths)
        for (const SceneCase& c : {kSceneCases[0], kSceneCases[2], kSceneCases[4], kSceneCases[7]}) {
            const std::string what = Describe(c) + ", path " + std::to_string(int(path));
            const uint32_t seed = seed_;
            const Picture alone = Scene(c, {path})[0];
            seed_ = seed;
            const Picture placed = Scene(c, {path}, kW, kH, 1003, 701)[0];
            EXPECT_TRUE(alone.colour == placed.colour) << what;
            EXPECT_TRUE(alone.depth == placed.depth) << what;
        }
}

// Composition: no pow on this path, so the pictures must be identical, at any scale and placement.
TEST_F(Kernels, CameraProgramMatchesThePlainPathExactly) {
    if (!d3d11test::VectorKernels()) GTEST_SKIP() << "this processor has no AVX2: only the plain path runs";
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* noCull = nullptr;
    ASSERT_EQ(device_->CreateRasterizerState(&rd, &noCull), S_OK);
    // Any size, and power-of-two sizes, which wrap by masks.
    const int sizes[][2] = {{37, 23}, {32, 16}};
    for (const auto& size : sizes) {
        std::vector<uint32_t> texels(size_t(size[0]) * size_t(size[1]));
        for (uint32_t& p : texels)
            p = Next();
        ID3D11ShaderResourceView* texture = MakeTexture(size[0], size[1], texels);
        for (D3D11_TEXTURE_ADDRESS_MODE address : {D3D11_TEXTURE_ADDRESS_WRAP, D3D11_TEXTURE_ADDRESS_CLAMP}) {
            D3D11_SAMPLER_DESC sd{
                D3D11_FILTER_MIN_MAG_MIP_LINEAR, address,      address, address,          0, 0,
                D3D11_COMPARISON_NEVER,          {0, 0, 0, 0}, 0,       D3D11_FLOAT32_MAX};
            ID3D11SamplerState* sampler = nullptr;
            ASSERT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
            // A quad with perspective and coordinates well outside [0, 1], one covering the target, and
            // one whose coordinates cross 4096 texture widths, beyond which they are held.
            const std::vector<Vertex> quads = {MakeVertex(-1.1f, 1.2f, 0.3f, 1, -1.5f, -0.7f),
                                               MakeVertex(2.4f, 2.0f, 1.0f, 2, 2.5f, -0.2f),
                                               MakeVertex(2.6f, -2.2f, 1.1f, 2.2f, 3.1f, 2.2f),
                                               MakeVertex(-0.9f, -1.0f, 0.2f, 1, -1.1f, 1.9f),
                                               MakeVertex(-1, 1, 0.7f, 1, 0, 0),
                                               MakeVertex(1, 1, 0.7f, 1, 1, 0),
                                               MakeVertex(1, -1, 0.7f, 1, 1, 1),
                                               MakeVertex(-1, -1, 0.7f, 1, 0, 1),
                                               MakeVertex(-1, 1, 0.7f, 1, 4095.5f, -4095.8f),
                                               MakeVertex(1, 1, 0.7f, 1, 4096.4f, -4095.8f),
                                               MakeVertex(1, -1, 0.7f, 1, 4096.4f, -4096.3f),
                                               MakeVertex(-1, -1, 0.7f, 1, 4095.5f, -4096.3f)};
            for (uint32_t first : {0u, 4u, 8u}) {
                const std::vector<uint32_t> idx = {first, first + 1, first + 2, first, first + 2, first + 3};
                Picture pictures[2];
                for (bool plain : {true, false}) {
                    d3d11test::SetKernelPath(plain ? d3d11test::KernelPath::Plain
                                                   : d3d11test::KernelPath::Widest);
                    BindTarget(kW, kH);
                    context_->RSSetState(noCull);
                    DrawCamera(quads, idx, texture, sampler);
                    pictures[plain ? 0 : 1] = Read();
                    context_->RSSetState(nullptr);
                }
                d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
                ExpectClose(pictures[0], pictures[1], 0, 0.0,
                            "camera quad " + std::to_string(first) + " on " + std::to_string(size[0]) +
                                " x " + std::to_string(size[1]) +
                                (address == D3D11_TEXTURE_ADDRESS_WRAP ? " wrapped" : " clamped"));
            }
            sampler->Release();
        }
        texture->Release();
    }
    noCull->Release();
}

// A magnified texture turned a quarter, so that v runs along each group of eight pixels: across the
// centre of an edge row, clamping gives the lanes on either side of it different second rows though
// they share their first. Each row its own grey, so a row taken for another shows.
TEST_F(Kernels, ClampedEdgeRowsAcrossAGroupMatchThePlainPathExactly) {
    if (!d3d11test::VectorKernels()) GTEST_SKIP() << "this processor has no AVX2: only the plain path runs";
    constexpr int kTexW = 32, kTexH = 8;
    std::vector<uint32_t> texels(size_t(kTexW) * kTexH);
    for (int y = 0; y < kTexH; ++y)
        for (int x = 0; x < kTexW; ++x)
            texels[size_t(y) * kTexW + size_t(x)] = y % 2 ? 0xFFFFFFFFu : Rgba(uint32_t(20 * y), 0, 0);
    ID3D11ShaderResourceView* texture = MakeTexture(kTexW, kTexH, texels);
    const D3D11_SAMPLER_DESC sd = d3d11scene::LinearSampler(D3D11_TEXTURE_ADDRESS_CLAMP);
    ID3D11SamplerState* sampler = nullptr;
    ASSERT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* noCull = nullptr;
    ASSERT_EQ(device_->CreateRasterizerState(&rd, &noCull), S_OK);
    // v across the centre of the first row (1/16) and of the last (15/16), a little beyond the edge.
    struct Edge {
        const char* what;
        float v0, v1;
    };
    for (const Edge& edge : {Edge{"first row", -0.1f, 0.25f}, Edge{"last row", 0.75f, 1.1f}}) {
        const std::vector<Vertex> quad = {
            MakeVertex(-1, 1, 0.5f, 1, 0.2f, edge.v0), MakeVertex(1, 1, 0.5f, 1, 0.2f, edge.v1),
            MakeVertex(1, -1, 0.5f, 1, 0.5f, edge.v1), MakeVertex(-1, -1, 0.5f, 1, 0.5f, edge.v0)};
        const std::vector<uint32_t> idx = {0, 1, 2, 0, 2, 3};
        Picture pictures[2];
        for (bool plain : {true, false}) {
            d3d11test::SetKernelPath(plain ? d3d11test::KernelPath::Plain : d3d11test::KernelPath::Widest);
            BindTarget(kW, kH);
            context_->RSSetState(noCull);
            DrawCamera(quad, idx, texture, sampler);
            pictures[plain ? 0 : 1] = Read();
            context_->RSSetState(nullptr);
        }
        d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
        ExpectClose(pictures[0], pictures[1], 0, 0.0, edge.what);
    }
    noCull->Release();
    sampler->Release();
    texture->Release();
}

// Composition at the target's own size, as the split screen does it: whole rows of neighbouring texel
// pairs, filling the viewport or placed inside the target; identical to the plain path.
TEST_F(Kernels, CompositionAtTheTargetsOwnSizeMatchesThePlainPathExactly) {
    if (!d3d11test::VectorKernels()) GTEST_SKIP() << "this processor has no AVX2: only the plain path runs";
    struct Placement {
        float x, y;
        int w, h;
    };
    for (const Placement& at : {Placement{0, 0, kW, kH}, Placement{3, 2, kW - 5, kH - 3}}) {
        std::vector<uint32_t> texels(size_t(at.w) * size_t(at.h));
        for (uint32_t& p : texels)
            p = Next();
        ID3D11ShaderResourceView* texture = MakeTexture(at.w, at.h, texels);
        for (D3D11_TEXTURE_ADDRESS_MODE address : {D3D11_TEXTURE_ADDRESS_WRAP, D3D11_TEXTURE_ADDRESS_CLAMP}) {
            const D3D11_SAMPLER_DESC sd = d3d11scene::LinearSampler(address);
            ID3D11SamplerState* sampler = nullptr;
            ASSERT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
            const std::vector<Vertex> quad = {
                MakeVertex(-1, 1, 0.5f, 1, 0, 0), MakeVertex(1, 1, 0.5f, 1, 1, 0),
                MakeVertex(1, -1, 0.5f, 1, 1, 1), MakeVertex(-1, -1, 0.5f, 1, 0, 1)};
            const std::vector<uint32_t> idx = {0, 1, 2, 0, 2, 3};
            Picture pictures[2];
            for (bool plain : {true, false}) {
                d3d11test::SetKernelPath(plain ? d3d11test::KernelPath::Plain
                                               : d3d11test::KernelPath::Widest);
                BindTarget(kW, kH);
                const D3D11_VIEWPORT vp{at.x, at.y, float(at.w), float(at.h), 0, 1};
                context_->RSSetViewports(1, &vp);
                DrawCamera(quad, idx, texture, sampler);
                pictures[plain ? 0 : 1] = Read();
            }
            d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
            ExpectClose(pictures[0], pictures[1], 0, 0.0,
                        "composition at " + std::to_string(int(at.x)) + "," + std::to_string(int(at.y)));
            sampler->Release();
        }
        texture->Release();
    }
}

// A texture one column narrower than its quad, laid on its texel centres: the last column lies past
// the texture's edge and takes its clamped or wrapped value, not the texel after the row.
TEST_F(Kernels, CompositionOneColumnPastItsTextureMatchesThePlainPathExactly) {
    if (!d3d11test::VectorKernels()) GTEST_SKIP() << "this processor has no AVX2: only the plain path runs";
    constexpr int kColumns = 64;
    std::vector<uint32_t> texels(size_t(kColumns) * size_t(kH));
    for (uint32_t& p : texels)
        p = Next();
    ID3D11ShaderResourceView* texture = MakeTexture(kColumns, kH, texels);
    const float right = float(kColumns + 1) / float(kColumns);
    const std::vector<Vertex> quad = {MakeVertex(-1, 1, 0.5f, 1, 0, 0), MakeVertex(1, 1, 0.5f, 1, right, 0),
                                      MakeVertex(1, -1, 0.5f, 1, right, 1),
                                      MakeVertex(-1, -1, 0.5f, 1, 0, 1)};
    const std::vector<uint32_t> idx = {0, 1, 2, 0, 2, 3};
    for (D3D11_TEXTURE_ADDRESS_MODE address : {D3D11_TEXTURE_ADDRESS_WRAP, D3D11_TEXTURE_ADDRESS_CLAMP}) {
        const D3D11_SAMPLER_DESC sd = d3d11scene::LinearSampler(address);
        ID3D11SamplerState* sampler = nullptr;
        ASSERT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
        Picture pictures[2];
        for (bool plain : {true, false}) {
            d3d11test::SetKernelPath(plain ? d3d11test::KernelPath::Plain : d3d11test::KernelPath::Widest);
            BindTarget(kW, kH);
            context_->OMSetRenderTargets(1, &rtv_, nullptr);
            const D3D11_VIEWPORT vp{0, 0, float(kColumns + 1), float(kH), 0, 1};
            context_->RSSetViewports(1, &vp);
            DrawCamera(quad, idx, texture, sampler);
            pictures[plain ? 0 : 1] = Read();
        }
        d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
        EXPECT_TRUE(pictures[0].colour == pictures[1].colour)
            << (address == D3D11_TEXTURE_ADDRESS_WRAP ? "wrapped" : "clamped");
        sampler->Release();
    }
    texture->Release();
}

// The split screen's composition: each view's target drawn through the game's quad into a viewport of
// its own size, at the sizes a 1600 x 900 window gives (a quadrant of 798 x 449 at both of its
// corners, the whole window), is its texels copied, on both paths. Interpolated coordinates fall a
// hair either side of the texel centres; rounded down, those a hair short mixed in 1/256 of the texel
// to their left.
TEST_F(Kernels, CompositionAtTheTargetsOwnSizeCopiesItsTexels) {
    struct Placement {
        int x, y, w, h;
    };
    constexpr int kWindowW = 1600, kWindowH = 900;
    const std::vector<Vertex> quad = {MakeVertex(1, -1, 0.5f, 1, 1, 1), MakeVertex(-1, -1, 0.5f, 1, 0, 1),
                                      MakeVertex(-1, 1, 0.5f, 1, 0, 0), MakeVertex(1, 1, 0.5f, 1, 1, 0)};
    const std::vector<uint32_t> idx = {0, 3, 2, 0, 2, 1};
    // The game's state for it: counter-clockwise faces to the front, back faces culled.
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_BACK, TRUE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* cull = nullptr;
    ASSERT_EQ(device_->CreateRasterizerState(&rd, &cull), S_OK);
    for (const Placement& at :
         {Placement{0, 0, 798, 449}, Placement{802, 451, 798, 449}, Placement{0, 0, kWindowW, kWindowH}}) {
        std::vector<uint32_t> texels(size_t(at.w) * size_t(at.h));
        for (uint32_t& p : texels)
            p = Next();
        ID3D11ShaderResourceView* texture = MakeTexture(at.w, at.h, texels);
        const D3D11_SAMPLER_DESC sd = d3d11scene::LinearSampler(D3D11_TEXTURE_ADDRESS_CLAMP);
        ID3D11SamplerState* sampler = nullptr;
        ASSERT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
        // With a depth target and without one (as the game composes), which spares the depth test.
        for (bool plain : {true, false})
            for (bool depth : {true, false}) {
                if (!plain && !d3d11test::VectorKernels()) continue;
                d3d11test::SetKernelPath(plain ? d3d11test::KernelPath::Plain
                                               : d3d11test::KernelPath::Widest);
                BindTarget(kWindowW, kWindowH);
                if (!depth) context_->OMSetRenderTargets(1, &rtv_, nullptr);
                const D3D11_VIEWPORT vp{float(at.x), float(at.y), float(at.w), float(at.h), 0, 1};
                context_->RSSetViewports(1, &vp);
                context_->RSSetState(cull);
                DrawCamera(quad, idx, texture, sampler);
                context_->RSSetState(nullptr);
                ID3D11Resource* r = nullptr;
                rtv_->GetResource(&r);
                std::vector<uint32_t> out;
                int w = 0, h = 0;
                ASSERT_TRUE(d3d11test::ReadPixels(r, out, w, h));
                r->Release();
                // Inside the viewport its texel, outside it the clear's opaque black.
                int differing = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const bool inside = x >= at.x && x < at.x + at.w && y >= at.y && y < at.y + at.h;
                        const uint32_t want =
                            inside ? texels[size_t(y - at.y) * size_t(at.w) + size_t(x - at.x)] : 0xFF000000u;
                        differing += out[size_t(y) * size_t(w) + size_t(x)] != want;
                    }
                EXPECT_EQ(differing, 0)
                    << (plain ? "plain" : "vector") << " path, " << at.w << " x " << at.h << " at " << at.x
                    << "," << at.y << (depth ? "" : ", no depth target");
            }
        d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
        sampler->Release();
        texture->Release();
    }
    cull->Release();
}

// The user-interface program over a busy background: solid rectangles on one texel (sampled once per
// triangle), textured quads as glyphs are, colour gradients, coordinates that wrap or clamp, under
// the GUI's own blend state and others; identical to the plain path.
struct GuiBlendCase {
    const char* what;
    D3D11_RENDER_TARGET_BLEND_DESC desc;
};

TEST_F(Kernels, GuiProgramMatchesThePlainPathExactly) {
    if (!d3d11test::VectorKernels()) GTEST_SKIP() << "this processor has no AVX2: only the plain path runs";
    const std::wstring file = Wide(ShaderPath("imguishader"));
    ID3D10Blob *vsBlob = nullptr, *psBlob = nullptr;
    ASSERT_EQ(D3DX11CompileFromFileW(file.c_str(), nullptr, nullptr, "VS", "vs_5_0", 0, 0, nullptr, &vsBlob,
                                     nullptr, nullptr),
              S_OK);
    ASSERT_EQ(D3DX11CompileFromFileW(file.c_str(), nullptr, nullptr, "PS", "ps_5_0", 0, 0, nullptr, &psBlob,
                                     nullptr, nullptr),
              S_OK);
    ID3D11VertexShader* vs = nullptr;
    ID3D11PixelShader* ps = nullptr;
    ID3D11InputLayout* layout = nullptr;
    ASSERT_EQ(device_->CreateVertexShader(vsBlob->GetBufferPointer(), vsBlob->GetBufferSize(), nullptr, &vs),
              S_OK);
    ASSERT_EQ(device_->CreatePixelShader(psBlob->GetBufferPointer(), psBlob->GetBufferSize(), nullptr, &ps),
              S_OK);
    const D3D11_INPUT_ELEMENT_DESC elements[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    ASSERT_EQ(
        device_->CreateInputLayout(elements, 3, vsBlob->GetBufferPointer(), vsBlob->GetBufferSize(), &layout),
        S_OK);

    struct GuiVertex {
        float x, y, u, v;
        uint32_t colour;
    };
    // Next() gives 24 bits: these take all 32, alpha included.
    auto rgba = [&] { return Next() ^ (Next() << 8); };
    std::vector<GuiVertex> v;
    auto quad = [&](float x0, float y0, float x1, float y1, float u0, float v0, float u1, float v1,
                    const uint32_t colour[4]) {
        const GuiVertex c[4] = {{x0, y0, u0, v0, colour[0]},
                                {x1, y0, u1, v0, colour[1]},
                                {x1, y1, u1, v1, colour[2]},
                                {x0, y1, u0, v1, colour[3]}};
        v.insert(v.end(), {c[0], c[1], c[2], c[0], c[2], c[3]});
    };
    // Translucent panels over the whole target first, as menus draw them: one colour each.
    for (int q = 0; q < 3; ++q) {
        uint32_t colour[4];
        colour[0] = colour[1] = colour[2] = colour[3] = rgba();
        const float u = Uniform(0.0f, 1.0f), t = Uniform(0.0f, 1.0f);
        quad(Uniform(-9.0f, 0.0f), Uniform(-9.0f, 0.0f), Uniform(float(kW), float(kW) + 9.0f),
             Uniform(float(kH), float(kH) + 9.0f), u, t, u, t, colour);
    }
    for (int q = 0; q < 60; ++q) {
        const float x0 = Uniform(-10.0f, float(kW)), y0 = Uniform(-10.0f, float(kH));
        const float x1 = x0 + Uniform(1.0f, 60.0f), y1 = y0 + Uniform(1.0f, 40.0f);
        uint32_t colour[4];
        colour[0] = rgba() | (q % 5 == 0 ? 0xFF000000u : 0u);
        for (int k = 1; k < 4; ++k)
            colour[k] = q % 3 == 0 ? rgba() : colour[0];
        if (q % 2 == 0) {
            // Solid: every vertex on one texel.
            const float u = Uniform(0.0f, 1.0f), t = Uniform(0.0f, 1.0f);
            quad(x0, y0, x1, y1, u, t, u, t, colour);
        } else {
            quad(x0, y0, x1, y1, Uniform(-1.5f, 1.0f), Uniform(-1.5f, 1.0f), Uniform(0.0f, 2.5f),
                 Uniform(0.0f, 2.5f), colour);
        }
    }
    ID3D11Buffer* vb = MakeBuffer(D3D11_BIND_VERTEX_BUFFER, v.data(), UINT(v.size() * sizeof(GuiVertex)));
    const float W = kW, H = kH;
    const float ortho[16] = {2 / W, 0, 0, 0, 0, -2 / H, 0, 0, 0, 0, 0.5f, 0, -1, 1, 0.5f, 1};
    ID3D11Buffer* cb = MakeBuffer(D3D11_BIND_CONSTANT_BUFFER, ortho, sizeof ortho);
    std::vector<uint32_t> texels(13 * 9);
    for (uint32_t& p : texels)
        p = rgba();
    ID3D11ShaderResourceView* texture = MakeTexture(13, 9, texels);
    std::vector<uint32_t> background(size_t(kW) * kH);
    for (uint32_t& p : background)
        p = rgba();
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE};
    ID3D11RasterizerState* noCull = nullptr;
    ASSERT_EQ(device_->CreateRasterizerState(&rd, &noCull), S_OK);

    using B = D3D11_BLEND;
    const GuiBlendCase cases[] = {
        {"the GUI's blend",
         {TRUE, D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_OP_ADD,
          D3D11_BLEND_INV_SRC_ALPHA, D3D11_BLEND_ZERO, D3D11_BLEND_OP_ADD, D3D11_COLOR_WRITE_ENABLE_ALL}},
        {"no blend", {FALSE, B(1), B(2), D3D11_BLEND_OP_ADD, B(1), B(2), D3D11_BLEND_OP_ADD, 0x0F}},
        {"no blend, red and blue only",
         {FALSE, B(1), B(2), D3D11_BLEND_OP_ADD, B(1), B(2), D3D11_BLEND_OP_ADD, 0x05}},
        {"colours and destination",
         {TRUE, D3D11_BLEND_SRC_COLOR, D3D11_BLEND_INV_DEST_COLOR, D3D11_BLEND_OP_SUBTRACT,
          D3D11_BLEND_DEST_ALPHA, D3D11_BLEND_INV_DEST_ALPHA, D3D11_BLEND_OP_REV_SUBTRACT, 0x0B}},
        {"factor, saturation, min and max",
         {TRUE, D3D11_BLEND_SRC_ALPHA_SAT, D3D11_BLEND_BLEND_FACTOR, D3D11_BLEND_OP_MIN,
          D3D11_BLEND_INV_BLEND_FACTOR, D3D11_BLEND_SRC_ALPHA_SAT, D3D11_BLEND_OP_MAX, 0x0F}},
        {"inverse source and destination colour",
         {TRUE, D3D11_BLEND_INV_SRC_COLOR, D3D11_BLEND_DEST_COLOR, D3D11_BLEND_OP_MAX, D3D11_BLEND_ONE,
          D3D11_BLEND_ONE, D3D11_BLEND_OP_ADD, 0x0F}},
    };
    const float factor[4] = {0.25f, 0.5f, 0.75f, 0.4f};
    for (const GuiBlendCase& c : cases)
        for (D3D11_TEXTURE_ADDRESS_MODE address : {D3D11_TEXTURE_ADDRESS_WRAP, D3D11_TEXTURE_ADDRESS_CLAMP}) {
            D3D11_BLEND_DESC bd{};
            bd.RenderTarget[0] = c.desc;
            ID3D11BlendState* blend = nullptr;
            ASSERT_EQ(device_->CreateBlendState(&bd, &blend), S_OK);
            const D3D11_SAMPLER_DESC sd = d3d11scene::LinearSampler(address);
            ID3D11SamplerState* sampler = nullptr;
            ASSERT_EQ(device_->CreateSamplerState(&sd, &sampler), S_OK);
            // The plain path, the eight-pixel kernels, and the sixteen-pixel blend of rows where it runs.
            const d3d11test::KernelPath paths[] = {d3d11test::KernelPath::Plain,
                                                   d3d11test::KernelPath::EightPixels,
                                                   d3d11test::KernelPath::Widest};
            std::vector<uint32_t> pictures[3];
            for (int path = 0; path < 3; ++path) {
                d3d11test::SetKernelPath(paths[path]);
                BindTarget(kW, kH);
                ID3D11Resource* target = nullptr;
                rtv_->GetResource(&target);
                context_->UpdateSubresource(target, 0, nullptr, background.data(), kW * 4, 0);
                context_->OMSetRenderTargets(1, &rtv_, nullptr);
                const UINT stride = sizeof(GuiVertex), offset = 0;
                context_->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
                context_->IASetInputLayout(layout);
                context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
                context_->VSSetShader(vs, nullptr, 0);
                context_->VSSetConstantBuffers(0, 1, &cb);
                context_->PSSetShader(ps, nullptr, 0);
                context_->PSSetShaderResources(0, 1, &texture);
                context_->PSSetSamplers(0, 1, &sampler);
                context_->RSSetState(noCull);
                context_->OMSetBlendState(blend, factor, 0xffffffff);
                context_->Draw(UINT(v.size()), 0);
                int w = 0, h = 0;
                EXPECT_TRUE(d3d11test::ReadPixels(target, pictures[path], w, h));
                target->Release();
                context_->OMSetBlendState(nullptr, nullptr, 0xffffffff);
                context_->RSSetState(nullptr);
            }
            d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
            const std::string what =
                std::string(c.what) + (address == D3D11_TEXTURE_ADDRESS_WRAP ? ", wrap" : ", clamp");
            ASSERT_EQ(pictures[0].size(), background.size()) << what;
            int differing[3] = {}, drawn = 0;
            for (size_t i = 0; i < background.size(); ++i) {
                for (int path = 1; path < 3; ++path)
                    differing[path] += pictures[0][i] != pictures[path][i];
                drawn += pictures[0][i] != background[i];
            }
            EXPECT_EQ(differing[1], 0) << what << ", eight pixels";
            EXPECT_EQ(differing[2], 0) << what << ", widest";
            // The quads must cover enough of the target for the comparison to mean something.
            EXPECT_GT(drawn, int(background.size() / 2)) << what;
            sampler->Release();
            blend->Release();
        }
    for (IUnknown* o :
         std::initializer_list<IUnknown*>{noCull, texture, cb, vb, layout, ps, vs, vsBlob, psBlob})
        o->Release();
}

// Presentation's conversion into the window's layout, pixel by pixel, for every length of a row's
// tail and with and without an alpha mask.
TEST(Presentation, SwapsRedAndBlueOfEachPixelAndSetsTheAlphaMask) {
    uint32_t seed = 99;
    std::vector<uint32_t> in(40);
    for (uint32_t& p : in)
        p = (seed = seed * 1664525u + 1013904223u);
    for (uint32_t alpha : {0u, 0xFF000000u})
        for (int count = 0; count <= 40; ++count) {
            std::vector<uint32_t> out(41, 0xDEADBEEFu);
            d3d11sw::SwapRedBlue(in.data(), out.data(), count, alpha);
            for (int x = 0; x < count; ++x) {
                const uint32_t p = in[size_t(x)];
                const uint32_t want = (p >> 16 & 0xFF) | (p & 0xFF00) | (p & 0xFF) << 16 | alpha;
                ASSERT_EQ(out[size_t(x)], want) << "pixel " << x << " of " << count;
            }
            EXPECT_EQ(out[size_t(count)], 0xDEADBEEFu) << "written past " << count;
        }
}

// Each vector file is compiled for its list of extensions, and the compiler may use any of them
// anywhere in it: a kernel is chosen where every extension of the files its code lies in is present,
// and not when any one of them is missing.
TEST(KernelChoice, RequiresEveryTargetExtension) {
    struct Choice {
        const char* kernel;
        d3d11sw::PsProgram program;
        std::string extensions;
    };
    const Choice choices[] = {
        {"eight-pixel scene", d3d11sw::PsProgram::Scene, D3D11SW_EIGHT_PIXEL_TARGET},
        {"sixteen-pixel scene", d3d11sw::PsProgram::Scene, D3D11SW_SIXTEEN_PIXEL_TARGET},
        {"eight-pixel composition", d3d11sw::PsProgram::Camera, D3D11SW_EIGHT_PIXEL_TARGET},
        {"eight-pixel panels", d3d11sw::PsProgram::Gui, D3D11SW_EIGHT_PIXEL_TARGET},
        {"panels blended by byte permutes", d3d11sw::PsProgram::Gui,
         D3D11SW_EIGHT_PIXEL_TARGET "," D3D11SW_BYTE_PERMUTE_TARGET},
    };
    d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
    d3d11sw::PsUniforms u;
    d3d11sw::RasterJob job;
    job.ps = &u;
    job.varyings = d3d11sw::kMaxVaryings;
    job.lastFlat = true;
    for (const Choice& c : choices) {
        job.program = u.program = c.program;
        d3d11test::SetProcessorExtensions(c.extensions.c_str());
        const d3d11sw::BandKernel chosen = d3d11sw::PickBandKernel(job);
        EXPECT_NE(chosen, nullptr) << c.kernel;
        std::vector<std::string> names;
        std::istringstream list(c.extensions);
        for (std::string name; std::getline(list, name, ',');)
            names.push_back(name);
        for (const std::string& missing : names) {
            std::string others;
            for (const std::string& name : names)
                if (name != missing) others += name + ",";
            d3d11test::SetProcessorExtensions(others.c_str());
            EXPECT_NE(d3d11sw::PickBandKernel(job), chosen) << c.kernel << " without " << missing;
        }
    }
    d3d11test::SetProcessorExtensions(nullptr);
}

} // namespace
