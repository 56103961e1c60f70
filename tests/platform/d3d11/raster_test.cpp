/*
 * Checks the rasteriser's output pixel by pixel on a target bound by the DeviceTest fixture. Each
 * test binds a target, sets up state, draws through the fixture's DrawFlat or DrawCamera or
 * through hand-bound shaders and buffers, then reads colour and depth back through d3d11test. The
 * Raster fixture adds helpers that turn pixel rectangles into clip-space quads, build rasterizer
 * and blend states, and count pixels of one exact colour. The cases cover coverage and edge rules,
 * depth, blending, scissor, lines, culling, perspective, depth clip and viewports, and they check
 * that queued or multi-threaded work gives the same picture and the state of its own call.
 */
#include "fixture.h"

#include <cstring>

using namespace d3d11fixture;
using d3d11test::Rgba;

namespace {

// Every state object, buffer and view a test creates here is released by that same test.
class Raster : public DeviceTest {
protected:
    // Pixel-space rectangle as clip-space vertices of a target of w x h.
    static std::vector<Vertex> Rect(float x0, float y0, float x1, float y1, int w, int h, float z = 0.5f) {
        // Maps a pixel column to clip x: 0 goes to -1 and w goes to 1, so with w = 64, x = 16
        // gives -0.5.
        auto cx = [&](float x) { return x / float(w) * 2.0f - 1.0f; };
        // Flips y, because pixel rows grow downward and clip y grows upward: row 0 goes to 1 and
        // row h goes to -1.
        auto cy = [&](float y) { return 1.0f - y / float(h) * 2.0f; };
        // Corners in the order top-left, top-right, bottom-right, bottom-left, which is clockwise
        // on screen and matches kQuadCw. The last two arguments run 0 to 1 across the corners.
        return {MakeVertex(cx(x0), cy(y0), z, 1, 0, 0), MakeVertex(cx(x1), cy(y0), z, 1, 1, 0),
                MakeVertex(cx(x1), cy(y1), z, 1, 1, 1), MakeVertex(cx(x0), cy(y1), z, 1, 0, 1)};
    }
    // Depth clipping is always off and multisampling and line antialiasing are off. Only the cull
    // mode, the front winding and the scissor switch vary.
    ID3D11RasterizerState* State(D3D11_CULL_MODE cull, BOOL frontCCW, BOOL scissor = FALSE) {
        D3D11_RASTERIZER_DESC d{D3D11_FILL_SOLID, cull, frontCCW, 0, 0, 0, FALSE, scissor, FALSE, FALSE};
        ID3D11RasterizerState* s = nullptr;
        EXPECT_EQ(device_->CreateRasterizerState(&d, &s), S_OK);
        return s;
    }
    // The colour channels blend with the given factors, and alpha always takes the source alpha
    // (ONE x source + ZERO x destination). This is why the alpha test expects 64 in the alpha
    // channel.
    ID3D11BlendState* Blend(D3D11_BLEND src, D3D11_BLEND dst) {
        D3D11_BLEND_DESC d{};
        d.RenderTarget[0] = {TRUE,
                             src,
                             dst,
                             D3D11_BLEND_OP_ADD,
                             D3D11_BLEND_ONE,
                             D3D11_BLEND_ZERO,
                             D3D11_BLEND_OP_ADD,
                             D3D11_COLOR_WRITE_ENABLE_ALL};
        ID3D11BlendState* b = nullptr;
        EXPECT_EQ(device_->CreateBlendState(&d, &b), S_OK);
        return b;
    }
    // Compares whole packed pixels, so a colour that is off by one in any channel, alpha included,
    // is not counted.
    int Count(uint32_t colour) {
        int n = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                n += Pixel(x, y) == colour;
        return n;
    }
};

// Clockwise on screen: drawn with the default rasterizer state (back faces culled, front clockwise).
const std::vector<uint32_t> kQuadCw = {0, 1, 2, 0, 2, 3};

TEST_F(Raster, CoversPixelCentresInsideTheTriangleOnly) {
    BindTarget(kWidth, kHeight);
    // Pixels are covered when their centre lies inside. Centres sit at x + 0.5, so columns 2 to 9
    // and rows 3 to 6 are covered: 8 x 4 pixels.
    DrawFlat(Rect(2, 3, 10, 7, kWidth, kHeight), kQuadCw, Rgba(255, 255, 255));
    EXPECT_EQ(Count(Rgba(255, 255, 255)), 8 * 4);
    EXPECT_EQ(Pixel(2, 3), Rgba(255, 255, 255));
    EXPECT_EQ(Pixel(9, 6), Rgba(255, 255, 255));
    // Column 10's centre, at 10.5, lies past the right edge at 10. Row 7 falls outside in the same
    // way.
    EXPECT_EQ(Pixel(10, 6), Rgba(0, 0, 0));
    EXPECT_EQ(Pixel(9, 7), Rgba(0, 0, 0));
    EXPECT_EQ(Pixel(1, 3), Rgba(0, 0, 0));
    EXPECT_EQ(d3d11test::DrawCount() > 0, true);
}

TEST_F(Raster, SharedEdgesAreDrawnOnceByTheTopLeftRule) {
    BindTarget(kWidth, kHeight);
    // With additive ONE/ONE blending, a pixel covered by two triangles would read 128 in red
    // instead of 64.
    ID3D11BlendState* add = Blend(D3D11_BLEND_ONE, D3D11_BLEND_ONE);
    context_->OMSetBlendState(add, nullptr, 0xffffffff);
    // A fan of triangles around a centre that sits exactly on a pixel corner; every edge is shared.
    auto cx = [](float x) { return x / float(kWidth) * 2.0f - 1.0f; };
    auto cy = [](float y) { return 1.0f - y / float(kHeight) * 2.0f; };
    // The centre at pixel corner (20, 20) puts pixel centres at equal distances on both sides of
    // the edges that run through it.
    std::vector<Vertex> v = {MakeVertex(cx(20), cy(20), 0.5f, 1, 0, 0)};
    const float ring[][2] = {{10, 10}, {20, 8}, {33, 10}, {33, 20}, {33, 33}, {20, 31}, {10, 33}, {8, 20}};
    for (const auto& p : ring)
        v.push_back(MakeVertex(cx(p[0]), cy(p[1]), 0.5f, 1, 0, 0));
    std::vector<uint32_t> idx;
    // For i = 8 the triangle is 0, 8, 1, which closes the ring so that every edge is shared by two
    // triangles.
    for (uint32_t i = 1; i <= 8; ++i)
        idx.insert(idx.end(), {0, i, i % 8 + 1});
    DrawFlat(v, idx, Rgba(64, 0, 0));
    int once = 0, twice = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const int r = Channel(Pixel(x, y), 0);
            once += r == 64;
            // Any red above 64 means a pixel was written more than once.
            twice += r > 64;
        }
    EXPECT_EQ(twice, 0);
    // Demands that most of the fan area is drawn, so that drawing nothing cannot pass the test.
    EXPECT_GT(once, 400);
    add->Release();
}

// Also when the depth is cleared right after the draws, which the rasteriser then need not keep.
TEST_F(Raster, NearerSurfacesWinWhicheverIsDrawnFirst) {
    // The near red rect (z 0.25) and the far green rect (z 0.75) overlap in columns 16 to 31.
    // Column 20 lies in the overlap and column 40 only in the far rect.
    for (const auto& [nearFirst, clearAfter] :
         {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
        BindTarget(kWidth, kHeight);
        const auto nearRect = Rect(0, 0, 32, 48, kWidth, kHeight, 0.25f);
        const auto farRect = Rect(16, 0, 64, 48, kWidth, kHeight, 0.75f);
        if (nearFirst) {
            DrawFlat(nearRect, kQuadCw, Rgba(255, 0, 0));
            DrawFlat(farRect, kQuadCw, Rgba(0, 255, 0));
        } else {
            DrawFlat(farRect, kQuadCw, Rgba(0, 255, 0));
            DrawFlat(nearRect, kQuadCw, Rgba(255, 0, 0));
        }
        if (clearAfter) {
            // Clears depth and then unbinds it, so nothing is drawn after the clear. The colours
            // must keep the draws, while the depth reads must give the cleared 0.5.
            context_->ClearDepthStencilView(dsv_, D3D11_CLEAR_DEPTH, 0.5f, 0);
            context_->OMSetRenderTargets(1, &rtv_, nullptr);
        }
        EXPECT_EQ(Pixel(20, 20), Rgba(255, 0, 0)) << nearFirst << clearAfter;
        EXPECT_EQ(Pixel(40, 20), Rgba(0, 255, 0)) << nearFirst << clearAfter;
        EXPECT_NEAR(d3d11test::ReadDepth(dsv_, 20, 20), clearAfter ? 0.5f : 0.25f, 1e-6f);
        EXPECT_NEAR(d3d11test::ReadDepth(dsv_, 40, 20), clearAfter ? 0.5f : 0.75f, 1e-6f);
        // Row 47 is the last row the rect covers, because its bottom edge at 48 is exclusive.
        EXPECT_EQ(d3d11test::ReadDepth(dsv_, 40, 47), clearAfter ? 0.5f : 0.75f);
    }
}

// The draws after a depth clear test against the cleared depth only, also with draws that bind no depth
// between them and the clear.
TEST_F(Raster, DrawsAfterADepthClearSeeOnlyTheClearedDepth) {
    for (bool depthlessBetween : {false, true}) {
        BindTarget(kWidth, kHeight);
        // Red fills the whole rect at 0.25, and the clear to 1.0 that follows must erase that
        // depth for the later tests.
        DrawFlat(Rect(0, 0, 64, 48, kWidth, kHeight, 0.25f), kQuadCw, Rgba(255, 0, 0));
        context_->ClearDepthStencilView(dsv_, D3D11_CLEAR_DEPTH, 1.0f, 0);
        if (depthlessBetween) {
            context_->OMSetRenderTargets(1, &rtv_, nullptr);
            // With no depth bound, blue at 0.9 is drawn even though red was nearer, and it writes
            // no depth. So column 8 still reads 1.0.
            DrawFlat(Rect(0, 0, 16, 48, kWidth, kHeight, 0.9f), kQuadCw, Rgba(0, 0, 255));
            context_->OMSetRenderTargets(1, &rtv_, dsv_);
        }
        DrawFlat(Rect(32, 0, 64, 48, kWidth, kHeight, 0.5f), kQuadCw, Rgba(0, 255, 0));
        EXPECT_EQ(Pixel(40, 20), Rgba(0, 255, 0)) << depthlessBetween;
        EXPECT_EQ(Pixel(20, 20), Rgba(255, 0, 0)) << depthlessBetween;
        // Column 20 is touched by nothing after the red, so it stays red with depth 1.0.
        EXPECT_EQ(Pixel(8, 20), depthlessBetween ? Rgba(0, 0, 255) : Rgba(255, 0, 0)) << depthlessBetween;
        EXPECT_NEAR(d3d11test::ReadDepth(dsv_, 40, 20), 0.5f, 1e-6f) << depthlessBetween;
        // Green at 0.5 passes only because the clear replaced red's 0.25. It then writes 0.5,
        // which is read at column 40.
        EXPECT_EQ(d3d11test::ReadDepth(dsv_, 20, 20), 1.0f) << depthlessBetween;
        EXPECT_EQ(d3d11test::ReadDepth(dsv_, 8, 20), 1.0f) << depthlessBetween;
    }
}

TEST_F(Raster, AlphaBlendsAsTheBlendStateAsks) {
    BindTarget(kWidth, kHeight);
    const float blue[4] = {0, 0, 1, 1};
    context_->ClearRenderTargetView(rtv_, blue);
    // Alpha 64 gives the source weight 64/255 ≈ 0.25. Red becomes 255 x 0.25 ≈ 64, and the blue
    // clear keeps 255 x 0.75 ≈ 191.
    ID3D11BlendState* alpha = Blend(D3D11_BLEND_SRC_ALPHA, D3D11_BLEND_INV_SRC_ALPHA);
    const float factors[4] = {0, 0, 0, 0};
    context_->OMSetBlendState(alpha, factors, 0xffffffff);
    DrawFlat(Rect(0, 0, 32, 48, kWidth, kHeight), kQuadCw, Rgba(255, 0, 0, 64));
    const uint32_t p = Pixel(10, 10);
    EXPECT_NEAR(Channel(p, 0), 64, 1);
    EXPECT_NEAR(Channel(p, 2), 191, 1);
    // Alpha: ONE x source + ZERO x destination.
    EXPECT_NEAR(Channel(p, 3), 64, 1);
    // Column 40 lies outside the rect, so the cleared blue stays untouched.
    EXPECT_EQ(Pixel(40, 10), Rgba(0, 0, 255));
    context_->OMSetBlendState(nullptr, nullptr, 0xffffffff);
    // A null blend state turns blending off, so the source colour, alpha included, is written as
    // it is. The rect is placed nearer than the first one's 0.5 so that depth cannot reject it.
    DrawFlat(Rect(0, 0, 32, 48, kWidth, kHeight, 0.1f), kQuadCw, Rgba(255, 0, 0, 64));
    EXPECT_EQ(Pixel(10, 10), Rgba(255, 0, 0, 64));
    alpha->Release();
}

TEST_F(Raster, ScissorLimitsDrawingOnlyWhenEnabled) {
    for (BOOL enabled : {TRUE, FALSE}) {
        BindTarget(kWidth, kHeight);
        ID3D11RasterizerState* s = State(D3D11_CULL_NONE, FALSE, enabled);
        context_->RSSetState(s);
        // The scissor spans columns 10 to 19 and rows 5 to 14, 10 x 10 = 100 pixels, because the
        // right and bottom edges are exclusive.
        const D3D11_RECT rect{10, 5, 20, 15};
        context_->RSSetScissorRects(1, &rect);
        DrawFlat(Rect(0, 0, 64, 48, kWidth, kHeight), kQuadCw, Rgba(255, 255, 255));
        // The expected count when the scissor is off shows that the 64 by 48 rect covers the whole
        // target.
        EXPECT_EQ(Count(Rgba(255, 255, 255)), enabled ? 100 : kWidth * kHeight);
        EXPECT_EQ(Pixel(10, 5), Rgba(255, 255, 255));
        EXPECT_EQ(Pixel(20, 5) == Rgba(255, 255, 255), !enabled);
        context_->RSSetState(nullptr);
        s->Release();
    }
}

TEST_F(Raster, LineListDrawsOnePixelPerColumn) {
    BindTarget(kWidth, kHeight);
    // Stays set for the rest of this test only, because BindTarget runs once here.
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_LINELIST);
    auto cx = [](float x) { return x / float(kWidth) * 2.0f - 1.0f; };
    auto cy = [](float y) { return 1.0f - y / float(kHeight) * 2.0f; };
    // Horizontal at row 10 from x 4 to 40, and a diagonal.
    std::vector<Vertex> v = {
        MakeVertex(cx(4), cy(10.5f), 0.5f, 1, 0, 0), MakeVertex(cx(40), cy(10.5f), 0.5f, 1, 0, 0),
        MakeVertex(cx(0), cy(20), 0.5f, 1, 0, 0), MakeVertex(cx(20), cy(40), 0.5f, 1, 0, 0)};
    // The horizontal line runs along row 10's pixel centres (y 10.5), from x 4 to x 40. The end
    // pixel is left out, so 36 pixels are drawn.
    DrawFlat(v, {0, 1, 2, 3}, Rgba(0, 255, 0));
    int row10 = 0;
    for (int x = 0; x < kWidth; ++x)
        row10 += Pixel(x, 10) == Rgba(0, 255, 0);
    EXPECT_EQ(row10, 36);
    EXPECT_EQ(Pixel(4, 10), Rgba(0, 255, 0));
    EXPECT_EQ(Pixel(40, 10), Rgba(0, 0, 0));
    EXPECT_EQ(Pixel(10, 9), Rgba(0, 0, 0));
    // The diagonal from (0, 20) to (20, 40) has a slope of exactly 1, so it draws one pixel per
    // column for 20 columns. Column 10 lands on row 30.
    EXPECT_EQ(Pixel(10, 30), Rgba(0, 255, 0));
    EXPECT_EQ(Pixel(10, 20), Rgba(0, 0, 0));
    EXPECT_EQ(Count(Rgba(0, 255, 0)), 36 + 20);
}

// The composition quad as the passes build it: positions (1,-1), (-1,-1), (-1,1), (1,1) and the
// indices 0 3 2, 0 2 1, drawn with back faces culled and counter-clockwise fronts.
TEST_F(Raster, CompositionQuadSurvivesCullingWithCounterClockwiseFronts) {
    // On screen the corners are bottom-right, bottom-left, top-left and top-right. Triangle 0 3 2
    // (bottom-right, top-right, top-left) therefore winds counter-clockwise.
    const std::vector<Vertex> quad = {MakeVertex(1, -1, 0.5f, 1, 1, 1), MakeVertex(-1, -1, 0.5f, 1, 0, 1),
                                      MakeVertex(-1, 1, 0.5f, 1, 0, 0), MakeVertex(1, 1, 0.5f, 1, 1, 0)};
    for (BOOL ccw : {TRUE, FALSE}) {
        BindTarget(kWidth, kHeight);
        ID3D11RasterizerState* s = State(D3D11_CULL_BACK, ccw);
        context_->RSSetState(s);
        DrawFlat(quad, {0, 3, 2, 0, 2, 1}, Rgba(255, 255, 0));
        // When fronts are clockwise, both triangles face back and are culled, so nothing at all is
        // drawn.
        EXPECT_EQ(Count(Rgba(255, 255, 0)), ccw ? kWidth * kHeight : 0);
        s->Release();
    }
}

TEST_F(Raster, AttributesArePerspectiveCorrect) {
    BindTarget(kWidth, kHeight);
    // Left edge at w 1, right edge at w 3 (clip coordinates already multiplied by w); u runs 0 to 1.
    std::vector<Vertex> v = {MakeVertex(-1, 1, 0.5f, 1, 0, 0), MakeVertex(3, 3, 1.5f, 3, 1, 0),
                             MakeVertex(3, -3, 1.5f, 3, 1, 1), MakeVertex(-1, -1, 0.5f, 1, 0, 1)};
    // The clip positions divided by w give a quad that fills the view, with z/w = 0.5 at every
    // corner. Only w differs, 1 on the left and 3 on the right.
    ID3D11Buffer* vb = MakeBuffer(D3D11_BIND_VERTEX_BUFFER, v.data(), UINT(v.size() * sizeof(Vertex)));
    ID3D11Buffer* ib = MakeBuffer(D3D11_BIND_INDEX_BUFFER, kQuadCw.data(), 24);
    // A point-sampled two-texel texture: u below 0.5 samples black and u from 0.5 up samples
    // white.
    ID3D11ShaderResourceView* tex = MakeTexture(2, 1, {Rgba(0, 0, 0), Rgba(255, 255, 255)});
    D3D11_SAMPLER_DESC sd{D3D11_FILTER_MIN_MAG_MIP_POINT,
                          D3D11_TEXTURE_ADDRESS_CLAMP,
                          D3D11_TEXTURE_ADDRESS_CLAMP,
                          D3D11_TEXTURE_ADDRESS_CLAMP,
                          0,
                          0,
                          D3D11_COMPARISON_NEVER,
                          {0, 0, 0, 0},
                          0,
                          D3D11_FLOAT32_MAX};
    ID3D11SamplerState* point = nullptr;
    ASSERT_EQ(device_->CreateSamplerState(&sd, &point), S_OK);
    const UINT stride = sizeof(Vertex), offset = 0;
    context_->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context_->IASetIndexBuffer(ib, DXGI_FORMAT_R32_UINT, 0);
    context_->IASetInputLayout(camera_.layout);
    context_->VSSetShader(camera_.vs, nullptr, 0);
    context_->PSSetShader(camera_.ps, nullptr, 0);
    // The object buffer gets the identity matrix in its first 64 bytes and zeros after it, so the
    // vertices reach the rasteriser as given.
    const Matrix id = Identity();
    float object[88] = {};
    std::memcpy(object, id.data(), 64);
    context_->UpdateSubresource(objectBuffer_, 0, nullptr, object, 0, 0);
    context_->VSSetConstantBuffers(0, 1, &objectBuffer_);
    context_->PSSetShaderResources(0, 1, &tex);
    context_->PSSetSamplers(0, 1, &point);
    context_->DrawIndexed(6, 0, 0);
    // At 70 % of the width the screen-linear u would be 0.7; the perspective-correct u is 0.44.
    EXPECT_EQ(Pixel(int(kWidth * 0.70f), 24), Rgba(0, 0, 0));
    // Perspective-correct u at screen fraction s is (s/3) / ((1 - s) + s/3). At s = 0.70 this
    // gives 0.233 / 0.533 ≈ 0.44, which is black. At s = 0.85 it gives ≈ 0.65, which is white. The
    // switch sits at s = 0.75.
    EXPECT_EQ(Pixel(int(kWidth * 0.85f), 24), Rgba(255, 255, 255));
    point->Release();
    tex->Release();
    vb->Release();
    ib->Release();
}

// The right half of the quad lies in front of the near plane (z below 0): clipped away when depth
// clipping is on, drawn with its depth clamped to 0 when it is off.
TEST_F(Raster, DepthClipRemovesWhatLiesBeforeTheNearPlane) {
    // z runs linearly from 0.5 on the left to -0.5 on the right, with w 1, so it crosses 0 at the
    // centre column.
    const std::vector<Vertex> v = {MakeVertex(-1, 1, 0.5f, 1, 0, 0), MakeVertex(1, 1, -0.5f, 1, 0, 0),
                                   MakeVertex(1, -1, -0.5f, 1, 0, 0), MakeVertex(-1, -1, 0.5f, 1, 0, 0)};
    for (BOOL clip : {TRUE, FALSE}) {
        BindTarget(kWidth, kHeight);
        // This desc is built in the test rather than through State, because State always turns
        // depth clip off.
        D3D11_RASTERIZER_DESC d{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, clip, FALSE, FALSE, FALSE};
        ID3D11RasterizerState* s = nullptr;
        ASSERT_EQ(device_->CreateRasterizerState(&d, &s), S_OK);
        context_->RSSetState(s);
        DrawFlat(v, kQuadCw, Rgba(0, 0, 255));
        EXPECT_EQ(Pixel(1, 24), Rgba(0, 0, 255));
        EXPECT_EQ(Pixel(kWidth / 2 - 2, 24), Rgba(0, 0, 255));
        // Just right of the centre z is below 0. That part is dropped when clipping is on and
        // drawn when clipping is off.
        EXPECT_EQ(Pixel(kWidth / 2 + 2, 24), clip ? Rgba(0, 0, 0) : Rgba(0, 0, 255));
        if (!clip) {
            // With clipping off, the stored depth is clamped to the viewport's minimum of 0.
            EXPECT_EQ(d3d11test::ReadDepth(dsv_, kWidth - 2, 24), 0.0f);
        }
        context_->RSSetState(nullptr);
        s->Release();
    }
}

TEST_F(Raster, ZeroSizedViewportDrawsNothing) {
    BindTarget(kWidth, kHeight);
    // A viewport of zero width and height has no pixels to cover.
    const D3D11_VIEWPORT empty{0, 0, 0, 0, 0, 1};
    context_->RSSetViewports(1, &empty);
    d3d11test::ResetDrawCount();
    DrawFlat(Rect(0, 0, 64, 48, kWidth, kHeight), kQuadCw, Rgba(255, 255, 255));
    EXPECT_EQ(Count(Rgba(255, 255, 255)), 0);
    // The count was reset just before the draw, so 0 shows that the draw produced no rasteriser
    // work, not merely no visible pixels.
    EXPECT_EQ(d3d11test::DrawCount(), 0u);
}

TEST_F(Raster, ViewportPlacesTheImage) {
    BindTarget(kWidth, kHeight);
    // The quarter viewport starts at (32, 24) and is 32 x 24 in size. The full-view rect is
    // squeezed into it.
    const D3D11_VIEWPORT quarter{32, 24, 32, 24, 0, 1};
    context_->RSSetViewports(1, &quarter);
    DrawFlat(Rect(0, 0, 64, 48, kWidth, kHeight), kQuadCw, Rgba(255, 255, 255));
    EXPECT_EQ(Count(Rgba(255, 255, 255)), 32 * 24);
    EXPECT_EQ(Pixel(32, 24), Rgba(255, 255, 255));
    EXPECT_EQ(Pixel(31, 24), Rgba(0, 0, 0));
}

TEST_F(Raster, BandsOnManyThreadsGiveTheSamePicture) {
    std::vector<Vertex> v;
    std::vector<uint32_t> idx;
    uint32_t seed = 7;
    // Each seed value gives a number in [-1.2, 1.2), taken from the top 24 bits of a linear
    // congruential step. Triangles therefore reach past the view edges and are clipped. Depth is
    // rnd x 0.4 + 0.5.
    auto rnd = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(seed >> 8) / float(1u << 24) * 2.4f - 1.2f;
    };
    for (uint32_t t = 0; t < 300; ++t) {
        for (int k = 0; k < 3; ++k)
            v.push_back(MakeVertex(rnd(), rnd(), rnd() * 0.4f + 0.5f, 1, rnd(), rnd()));
        idx.insert(idx.end(), {3 * t, 3 * t + 1, 3 * t + 2});
    }
    // Culling is off, so every one of the 300 triangles is drawn whatever its winding.
    ID3D11RasterizerState* s = State(D3D11_CULL_NONE, FALSE);
    std::vector<uint32_t> pictures[2];
    // 1 runs a single raster thread. 0 restores the pool's full size, which pool_test checks
    // against the allowed CPUs.
    for (unsigned threads : {1u, 0u}) {
        d3d11test::SetRasterThreads(threads);
        BindTarget(kWidth, kHeight);
        context_->RSSetState(s);
        DrawFlat(v, idx, Rgba(10, 200, 30));
        ID3D11Resource* r = nullptr;
        rtv_->GetResource(&r);
        int w, h;
        // Slot 0 holds the one-thread picture and slot 1 holds the full pool's picture.
        ASSERT_TRUE(d3d11test::ReadPixels(r, pictures[threads == 0], w, h));
        r->Release();
    }
    EXPECT_TRUE(pictures[0] == pictures[1]);
    s->Release();
}

// Draws wait in a queue until their result is needed; each must still see the state of its own call:
// a texture updated or released after the draw, a clear after it, and a read-back right away.
TEST_F(Raster, QueuedDrawsKeepTheStateOfTheirCall) {
    BindTarget(kWidth, kHeight);
    ID3D11ShaderResourceView* tex = MakeTexture(1, 1, {Rgba(255, 0, 0)});
    ID3D11Resource* texResource = nullptr;
    tex->GetResource(&texResource);
    // The lambda captures tex by reference, so the reassignment to blueTex below changes the
    // texture the third draw uses.
    auto draw = [&](const std::vector<Vertex>& v) { DrawCamera(v, kQuadCw, tex, nullptr); };
    draw(Rect(0, 0, 16, 48, kWidth, kHeight));
    const uint32_t green = Rgba(0, 255, 0);
    // The new value must not reach the first draw, even if that draw is still queued. The pitch of
    // 4 bytes is one texel's row.
    context_->UpdateSubresource(texResource, 0, nullptr, &green, 4, 0);
    draw(Rect(16, 0, 32, 48, kWidth, kHeight));
    // The last user of the texture lets go while the draw may still be queued.
    texResource->Release();
    ID3D11ShaderResourceView* none = nullptr;
    context_->PSSetShaderResources(0, 1, &none);
    // This drops the last reference the test holds to the red/green view while the draws that
    // sampled it may still wait.
    tex->Release();
    ID3D11ShaderResourceView* blueTex = MakeTexture(1, 1, {Rgba(0, 0, 255)});
    tex = blueTex;
    draw(Rect(32, 0, 48, 48, kWidth, kHeight));
    // Released right after its draw, before any read forces the queued work.
    blueTex->Release();
    EXPECT_EQ(Pixel(8, 10), Rgba(255, 0, 0));
    EXPECT_EQ(Pixel(24, 10), green);
    EXPECT_EQ(Pixel(40, 10), Rgba(0, 0, 255));
    // A clear after draws replaces them; draws after it land on top.
    const float white[4] = {1, 1, 1, 1};
    // Depth is cleared together with colour so that the later small rect is not rejected by the
    // strips' depth.
    context_->ClearRenderTargetView(rtv_, white);
    context_->ClearDepthStencilView(dsv_, D3D11_CLEAR_DEPTH, 1.0f, 0);
    DrawFlat(Rect(0, 0, 8, 8, kWidth, kHeight), kQuadCw, Rgba(10, 20, 30));
    EXPECT_EQ(Pixel(4, 4), Rgba(10, 20, 30));
    // The earlier green strip must not reappear after the white clear, whether or not it was still
    // queued.
    EXPECT_EQ(Pixel(24, 10), Rgba(255, 255, 255));
    EXPECT_EQ(d3d11test::ReadDepth(dsv_, 24, 10), 1.0f);
}

// The user-interface path: a dynamic vertex buffer filled through Map with discard, 20-byte vertices
// with 8-bit colours, an orthographic matrix in pixels, drawn without indices.
TEST_F(Raster, NonIndexedDrawFromAMappedDynamicBuffer) {
    BindTarget(kWidth, kHeight);
    const std::wstring file = Wide(ShaderPath("imguishader"));
    ID3D10Blob *vsBlob = nullptr, *psBlob = nullptr;
    // The same file gives both stages, VS and PS. The flags value is passed through unchanged.
    ASSERT_EQ(D3DX11CompileFromFileW(file.c_str(), nullptr, nullptr, "VS", "vs_5_0", 0x48010, 0, nullptr,
                                     &vsBlob, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(D3DX11CompileFromFileW(file.c_str(), nullptr, nullptr, "PS", "ps_5_0", 0x48010, 0, nullptr,
                                     &psBlob, nullptr, nullptr),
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
    // The scene layout does not feed this shader's inputs.
    const D3D11_INPUT_ELEMENT_DESC positionOnly[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    ID3D11InputLayout* bad = nullptr;
    // A layout that gives only POSITION leaves the shader's TEXCOORD and COLOR inputs unfed, and
    // creation must fail.
    EXPECT_EQ(device_->CreateInputLayout(positionOnly, 1, vsBlob->GetBufferPointer(), vsBlob->GetBufferSize(),
                                         &bad),
              E_INVALIDARG);
    // The vertex buffer is dynamic and CPU-writable, so Map with WRITE_DISCARD is allowed. The
    // constant buffer holds exactly one 4 x 4 float matrix.
    D3D11_BUFFER_DESC vbd{600000, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0,
                          0};
    D3D11_BUFFER_DESC cbd{64, D3D11_USAGE_DYNAMIC, D3D11_BIND_CONSTANT_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *vb = nullptr, *cb = nullptr;
    ASSERT_EQ(device_->CreateBuffer(&vbd, nullptr, &vb), S_OK);
    ASSERT_EQ(device_->CreateBuffer(&cbd, nullptr, &cb), S_OK);
    struct GuiVertex {
        float x, y, u, v;
        uint32_t colour;
    };
    // Two floats of position, two of texcoord and one packed 8-bit colour, matching the offsets 0,
    // 8 and 16 in the layout.
    static_assert(sizeof(GuiVertex) == 20);
    const uint32_t c = Rgba(255, 128, 0);
    // Two triangles that cover pixels 8 to 24 across and 4 to 12 down: 16 x 8 = 128 pixels, with
    // the right and bottom edges exclusive.
    const GuiVertex quad[6] = {{8, 4, 0, 0, c}, {24, 4, 0, 0, c},  {24, 12, 0, 0, c},
                               {8, 4, 0, 0, c}, {24, 12, 0, 0, c}, {8, 12, 0, 0, c}};
    D3D11_MAPPED_SUBRESOURCE m{};
    ASSERT_EQ(context_->Map(vb, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), S_OK);
    std::memcpy(m.pData, quad, sizeof quad);
    context_->Unmap(vb, 0);
    const float W = kWidth, H = kHeight;
    // Built to map pixel x to 2x/W - 1 and pixel y to 1 - 2y/H, with z 0.5. Drawing at pixel
    // coordinates then lands on the matching pixels.
    const float ortho[16] = {2 / W, 0, 0, 0, 0, -2 / H, 0, 0, 0, 0, 0.5f, 0, -1, 1, 0.5f, 1};
    ASSERT_EQ(context_->Map(cb, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), S_OK);
    std::memcpy(m.pData, ortho, sizeof ortho);
    context_->Unmap(cb, 0);
    // The test expects the fixture's object buffer, which other tests fill through
    // UpdateSubresource, to refuse Map with discard.
    EXPECT_EQ(context_->Map(objectBuffer_, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), E_INVALIDARG);
    ID3D11ShaderResourceView* white = MakeTexture(1, 1, {Rgba(255, 255, 255)});
    const UINT stride = 20, offset = 0;
    context_->IASetInputLayout(layout);
    context_->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
    context_->VSSetShader(vs, nullptr, 0);
    context_->VSSetConstantBuffers(0, 1, &cb);
    context_->PSSetShader(ps, nullptr, 0);
    context_->PSSetShaderResources(0, 1, &white);
    ID3D11RasterizerState* s = State(D3D11_CULL_NONE, FALSE);
    context_->RSSetState(s);
    // No depth is bound, so the draw is neither depth-tested nor limited by earlier depth.
    context_->OMSetRenderTargets(1, &rtv_, nullptr);
    context_->Draw(6, 0);
    EXPECT_EQ(Count(Rgba(255, 128, 0)), 16 * 8);
    EXPECT_EQ(Pixel(8, 4), Rgba(255, 128, 0));
    // The quad's right edge at x 24 is exclusive, so column 24 stays black.
    EXPECT_EQ(Pixel(24, 4), Rgba(0, 0, 0));
    s->Release();
    white->Release();
    vb->Release();
    cb->Release();
    layout->Release();
    vs->Release();
    ps->Release();
    vsBlob->Release();
    psBlob->Release();
}

} // namespace

namespace {

// A depth clear with nothing drawn after it waits on its texture until the target is used again; it
// must still hold for the next triangles, lines and reads, happen once only, and give way to a later
// clear.
TEST_F(Raster, ADepthClearLeftWaitingHoldsForTheNextDrawsLinesAndReads) {
    BindTarget(kWidth, kHeight);
    const uint32_t black = Rgba(0, 0, 0), red = Rgba(255, 0, 0), green = Rgba(0, 255, 0);
    // Clears depth while it is unbound, leaving nothing waiting from earlier steps.
    auto now = [&](float depth) {
        context_->OMSetRenderTargets(1, &rtv_, nullptr);
        context_->ClearDepthStencilView(dsv_, D3D11_CLEAR_DEPTH, depth, 0);
    };
    // The clear is issued while depth is bound, and the bindings are then toggled without drawing.
    // The clear is left with no draws after it when the next draw arrives.
    auto leaveWaiting = [&](float depth) {
        context_->OMSetRenderTargets(1, &rtv_, dsv_);
        context_->ClearDepthStencilView(dsv_, D3D11_CLEAR_DEPTH, depth, 0);
        context_->OMSetRenderTargets(1, &rtv_, nullptr);
        context_->OMSetRenderTargets(1, &rtv_, dsv_);
    };
    // Triangles: behind the waiting clear they fail, in front they pass.
    now(1.0f);
    leaveWaiting(0.25f);
    // Red at 0.5 lies behind the waiting clear to 0.25 and fails. Green at 0.1 lies in front and
    // passes.
    DrawFlat(Rect(0, 0, 32, 48, kWidth, kHeight, 0.5f), kQuadCw, red);
    DrawFlat(Rect(32, 0, 64, 48, kWidth, kHeight, 0.1f), kQuadCw, green);
    EXPECT_EQ(Pixel(10, 10), black);
    EXPECT_EQ(Pixel(40, 10), green);
    // Taken once: drawn at 0.5 after the clear to 0.6, a later draw at 0.55 is behind it.
    now(1.0f);
    leaveWaiting(0.6f);
    // Red at 0.5 passes against the clear to 0.6 and writes 0.5 in its place.
    DrawFlat(Rect(0, 0, 32, 48, kWidth, kHeight, 0.5f), kQuadCw, red);
    context_->OMSetRenderTargets(1, &rtv_, nullptr);
    // Rebinding must not apply the clear again. Otherwise depth would be back at 0.6, and green at
    // 0.55 would wrongly pass.
    context_->OMSetRenderTargets(1, &rtv_, dsv_);
    DrawFlat(Rect(0, 0, 32, 48, kWidth, kHeight, 0.55f), kQuadCw, green);
    EXPECT_EQ(Pixel(10, 10), red);
    // Lines: drawn at once, after the waiting clear.
    now(1.0f);
    leaveWaiting(0.25f);
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_LINELIST);
    // A zero-height rect gives the two ends of a horizontal line along row 20's pixel centres.
    const auto row = Rect(4, 20.5f, 40, 20.5f, kWidth, kHeight, 0.5f);
    DrawFlat({row[0], row[1]}, {0, 1}, green);
    // Column 10 keeps the red from the section before, because green at 0.55 failed there. The
    // green line at 0.5 must fail against the waiting 0.25.
    EXPECT_EQ(Pixel(10, 20), red);
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // Reads, and later clears bound or not.
    struct Case {
        float waiting;
        bool boundLater;
        float later;
        float read;
    };
    // Each case gives the waiting clear, whether a later clear happens with depth bound, the later
    // depth (-1 for none), and the depth a read must give.
    const Case cases[] = {{0.6f, false, -1, 0.6f}, {0.6f, false, 0.75f, 0.75f}, {0.6f, true, 0.3f, 0.3f}};
    for (const Case& c : cases) {
        leaveWaiting(c.waiting);
        if (c.later >= 0) {
            // The later clear is issued with depth either unbound or bound, and in both cases it
            // must replace the waiting one.
            if (!c.boundLater) context_->OMSetRenderTargets(1, &rtv_, nullptr);
            context_->ClearDepthStencilView(dsv_, D3D11_CLEAR_DEPTH, c.later, 0);
        }
        EXPECT_EQ(d3d11test::ReadDepth(dsv_, 5, 5), c.read) << c.waiting << " then " << c.later;
    }
}

} // namespace
