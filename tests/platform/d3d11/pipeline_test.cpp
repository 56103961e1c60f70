// Work queued for one target is drawn by the rasteriser's threads while the caller goes on to the next
// target. A target sampled by a later draw must be finished before that draw's pixels are shaded, and a
// target redrawn after others sampled it must wait for them: the pictures are those of one thread.
#include "fixture.h"

#include <vector>

using d3d11scene::MakeVertex;
using d3d11scene::Vertex;

namespace {

constexpr int kW = 160, kH = 192; // six bands of rows
constexpr int kLinks = 5;

// Targets drawn in turn, each over a copy of the one before it (a quad through "camerashader" at the
// target's own size), then random triangles of its own colour.
class Chain {
public:
    Chain() : dev_("d3d11 chain", kW, kH) {
        EXPECT_NE(dev_.noCull, nullptr) << SDL_GetError();
        if (!dev_.noCull) return;
        for (int i = 0; i < kLinks + 1; ++i)
            colours_[i] = d3d11scene::MakeTexture(
                dev_.device, 1, 1, {d3d11test::Rgba(uint32_t(40 * i + 20), uint32_t(200 - 30 * i), 90)});
        uint32_t seed = 12345;
        auto rnd = [&] {
            seed = seed * 1664525u + 1013904223u;
            return float(seed >> 8) / float(1u << 24) * 2.4f - 1.2f;
        };
        std::vector<Vertex> v;
        std::vector<uint32_t> idx;
        for (uint32_t t = 0; t < 300; ++t) {
            for (int k = 0; k < 3; ++k)
                v.push_back(MakeVertex(rnd(), rnd(), rnd() * 0.4f + 0.5f, 1, 0.5f, 0.5f));
            idx.insert(idx.end(), {3 * t, 3 * t + 1, 3 * t + 2});
        }
        // The copy: the whole view, texel for texel, in front of half the triangles.
        const uint32_t q = uint32_t(v.size());
        v.push_back(MakeVertex(1, -1, 0.5f, 1, 1, 1));
        v.push_back(MakeVertex(-1, -1, 0.5f, 1, 0, 1));
        v.push_back(MakeVertex(-1, 1, 0.5f, 1, 0, 0));
        v.push_back(MakeVertex(1, 1, 0.5f, 1, 1, 0));
        idx.insert(idx.end(), {q, q + 3, q + 2, q, q + 2, q + 1});
        // A small quad in the middle, too little work to be worth handing out.
        const uint32_t m = uint32_t(v.size());
        v.push_back(MakeVertex(0.25f, -0.25f, 0.5f, 1, 1, 1));
        v.push_back(MakeVertex(-0.25f, -0.25f, 0.5f, 1, 0, 1));
        v.push_back(MakeVertex(-0.25f, 0.25f, 0.5f, 1, 0, 0));
        v.push_back(MakeVertex(0.25f, 0.25f, 0.5f, 1, 1, 0));
        idx.insert(idx.end(), {m, m + 3, m + 2, m, m + 2, m + 1});
        triangles_ = UINT(idx.size() - 12);
        vertices_ = d3d11scene::MakeBuffer(dev_.device, D3D11_BIND_VERTEX_BUFFER, v.data(),
                                           UINT(v.size() * sizeof v[0]));
        indices_ =
            d3d11scene::MakeBuffer(dev_.device, D3D11_BIND_INDEX_BUFFER, idx.data(), UINT(idx.size() * 4));
        for (d3d11scene::Target& t : targets_)
            EXPECT_EQ(d3d11scene::MakeTarget(dev_.device, kW, kH, t), S_OK);
    }
    ~Chain() {
        for (d3d11scene::Target& t : targets_)
            d3d11scene::ReleaseTarget(t);
        for (ID3D11ShaderResourceView* c : colours_)
            if (c) c->Release();
        for (IUnknown* u : {static_cast<IUnknown*>(indices_), static_cast<IUnknown*>(vertices_)})
            if (u) u->Release();
    }

    // Every link in turn; then the first target is drawn again in the last colour, after the second
    // has copied it. Leaves the last target bound (its work queued) unless `unbind`.
    void Draw(bool unbind) {
        Prepare();
        for (int i = 0; i <= kLinks; ++i) {
            const int at = i % kLinks;
            d3d11scene::Target& t = targets_[at];
            ID3D11ShaderResourceView* none = nullptr;
            dev_.context->PSSetShaderResources(0, 1, &none);
            dev_.context->OMSetRenderTargets(1, &t.rtv, t.dsv);
            const D3D11_VIEWPORT vp{0, 0, float(kW), float(kH), 0, 1};
            dev_.context->RSSetViewports(1, &vp);
            const float clear[4] = {0.1f * float(i), 0, 0.2f, 1};
            dev_.context->ClearRenderTargetView(t.rtv, clear);
            dev_.context->ClearDepthStencilView(t.dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
            if (at > 0) {
                dev_.context->PSSetShaderResources(0, 1, &targets_[at - 1].srv);
                dev_.context->DrawIndexed(6, triangles_, 0);
            }
            dev_.context->PSSetShaderResources(0, 1, &colours_[i]);
            // Two draws, each a part of the triangles.
            const UINT part = triangles_ / 6 * 3;
            dev_.context->DrawIndexed(part, UINT(i % 2) * part, 0);
            dev_.context->DrawIndexed(part / 2, triangles_ - part / 2, 0);
        }
        if (unbind) dev_.context->OMSetRenderTargets(0, nullptr, nullptr);
    }

    // Binds target `at` without depth and draws the whole view `times` over, in colour `colour` or,
    // when `from` is 0 or more, as a copy of that target.
    void Cover(int at, int times, int colour, int from = -1) {
        Prepare();
        ID3D11ShaderResourceView* none = nullptr;
        dev_.context->PSSetShaderResources(0, 1, &none);
        dev_.context->OMSetRenderTargets(1, &targets_[at].rtv, nullptr);
        dev_.context->PSSetShaderResources(0, 1, from >= 0 ? &targets_[from].srv : &colours_[colour]);
        for (int i = 0; i < times; ++i)
            dev_.context->DrawIndexed(6, triangles_, 0);
    }
    // Binds target `at` without depth and draws the small quad in colour `colour`, after clearing the
    // target to black when `clear`.
    void Small(int at, int colour, bool clear) {
        Prepare();
        ID3D11ShaderResourceView* none = nullptr;
        dev_.context->PSSetShaderResources(0, 1, &none);
        dev_.context->OMSetRenderTargets(1, &targets_[at].rtv, nullptr);
        const float black[4] = {0, 0, 0, 1};
        if (clear) dev_.context->ClearRenderTargetView(targets_[at].rtv, black);
        dev_.context->PSSetShaderResources(0, 1, &colours_[colour]);
        dev_.context->DrawIndexed(6, triangles_ + 6, 0);
    }
    uint32_t Colour(int colour) { return d3d11test::ReadPixel(colours_[colour], 0, 0); }
    uint32_t Pixel(int at, int x, int y) { return d3d11test::ReadPixel(targets_[at].rtv, x, y); }

    std::vector<std::vector<uint32_t>> Pictures() {
        std::vector<std::vector<uint32_t>> all;
        for (d3d11scene::Target& t : targets_) {
            ID3D11Resource* r = nullptr;
            t.rtv->GetResource(&r);
            int w = 0, h = 0;
            all.emplace_back();
            EXPECT_TRUE(d3d11test::ReadPixels(r, all.back(), w, h));
            r->Release();
        }
        return all;
    }

private:
    void Prepare() {
        dev_.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        d3d11scene::BindMesh(dev_.context, vertices_, indices_, dev_.camera);
        dev_.context->VSSetConstantBuffers(0, 1, &dev_.object);
        dev_.context->RSSetState(dev_.noCull);
        const D3D11_VIEWPORT vp{0, 0, float(kW), float(kH), 0, 1};
        dev_.context->RSSetViewports(1, &vp);
    }

    d3d11scene::CameraDevice dev_;
    ID3D11ShaderResourceView* colours_[kLinks + 1] = {};
    ID3D11Buffer* vertices_ = nullptr;
    ID3D11Buffer* indices_ = nullptr;
    UINT triangles_ = 0;
    d3d11scene::Target targets_[kLinks];
};

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError(); }
    void TearDown() override {
        d3d11test::SetRasterThreads(0);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
};

TEST_F(Pipeline, TargetsSampledAndRedrawnInTurnComeOutAsOnOneThread) {
    Chain chain;
    d3d11test::SetRasterThreads(1);
    chain.Draw(true);
    const auto alone = chain.Pictures();
    // Each copy shows through: the links differ, and the second holds the first's triangles.
    ASSERT_EQ(alone.size(), size_t(kLinks));
    ASSERT_EQ(alone[0].size(), size_t(kW) * kH);
    EXPECT_FALSE(alone[1] == alone[2]);
    d3d11test::SetRasterThreads(0);
    for (int pass = 0; pass < 6; ++pass) {
        chain.Draw(pass % 2 == 0);
        const auto pictures = chain.Pictures();
        for (int i = 0; i < kLinks; ++i)
            EXPECT_TRUE(pictures[size_t(i)] == alone[size_t(i)]) << "pass " << pass << ", target " << i;
    }
}

// Long work queued for one target, then a little for the same target or for one it samples: the little
// one (which the caller would do at once on its own were nothing in the way) waits for the long one.
TEST_F(Pipeline, LittleWorkAfterLongWorkOnWhatItTouchesWaitsForIt) {
    Chain chain;
    d3d11test::SetRasterThreads(0);
    for (int pass = 0; pass < 4; ++pass) {
        // Drawing over a target being drawn.
        chain.Cover(0, 60, 1);
        chain.Small(0, 2, false);
        EXPECT_EQ(chain.Pixel(0, kW / 2, kH / 2), chain.Colour(2)) << "pass " << pass;
        EXPECT_EQ(chain.Pixel(0, 2, 2), chain.Colour(1)) << "pass " << pass;
        // Clearing a target that is being copied.
        chain.Cover(1, 60, 0, 0);
        chain.Small(0, 3, true);
        EXPECT_EQ(chain.Pixel(1, kW / 2, kH / 2), chain.Colour(2)) << "pass " << pass;
        EXPECT_EQ(chain.Pixel(1, 2, 2), chain.Colour(1)) << "pass " << pass;
        EXPECT_EQ(chain.Pixel(0, 2, 2), d3d11test::Rgba(0, 0, 0)) << "pass " << pass;
    }
}

// The device goes while its last targets are still being drawn: it waits for them before their memory
// goes (the sanitizer build sees a write after free otherwise).
TEST_F(Pipeline, ADeviceReleasedWithWorkInFlightWaitsForIt) {
    d3d11test::SetRasterThreads(0);
    const size_t before = d3d11test::LiveObjects();
    for (int pass = 0; pass < 4; ++pass) {
        Chain chain;
        chain.Draw(pass % 2 == 0);
    }
    EXPECT_EQ(d3d11test::LiveObjects(), before);
}

} // namespace
