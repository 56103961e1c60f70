// Two devices, each drawing on its own thread, share the rasteriser's worker threads; each must get the
// pictures it gets when it draws alone.
#include "fixture.h"

#include <cstring>
#include <thread>

using d3d11scene::MakeVertex;
using d3d11scene::Vertex;

namespace {

// The six bands give 192 / 6 = 32 rows each, so each draw's work is split over several bands.
constexpr int kW = 160, kH = 192; // six bands of rows
// Both the number of targets each painter owns and the number of pictures compared per pass;
// `Picture(round)` indexes the targets with rounds 0 to kRounds - 1.
constexpr int kRounds = 6;

// A device with its own window, camera program and targets, drawing a scene of random triangles.
class Painter {
public:
    // If the device's rasterizer state is missing, the constructor returns early and leaves every
    // buffer null with `indexCount_` at zero; the destructor's null checks cover that case.
    Painter(uint32_t seed, uint32_t colour) : dev_("d3d11 painter", kW, kH) {
        EXPECT_NE(dev_.noCull, nullptr) << SDL_GetError();
        if (!dev_.noCull) return;
        texture_ = d3d11scene::MakeTexture(dev_.device, 1, 1, {colour});
        std::vector<Vertex> v;
        std::vector<uint32_t> idx;
        auto rnd = [&] {
            // A linear congruential step: `seed >> 8` keeps the top 24 bits, so the quotient lies
            // in [0, 1) and the result in [-1.2, 1.2). Positions therefore reach past the ±1
            // screen edges.
            seed = seed * 1664525u + 1013904223u;
            return float(seed >> 8) / float(1u << 24) * 2.4f - 1.2f;
        };
        for (uint32_t t = 0; t < 400; ++t) {
            for (int k = 0; k < 3; ++k)
                v.push_back(MakeVertex(rnd(), rnd(), rnd() * 0.4f + 0.5f, 1, rnd(), rnd()));
            // No vertex is shared between triangles: triangle t uses vertices 3t to 3t + 2, which
            // gives 400 * 3 = 1200 indices.
            idx.insert(idx.end(), {3 * t, 3 * t + 1, 3 * t + 2});
        }
        vertices_ = d3d11scene::MakeBuffer(dev_.device, D3D11_BIND_VERTEX_BUFFER, v.data(),
                                           UINT(v.size() * sizeof v[0]));
        // Each index is a 32-bit `uint32_t`, hence 4 bytes per index.
        indices_ =
            d3d11scene::MakeBuffer(dev_.device, D3D11_BIND_INDEX_BUFFER, idx.data(), UINT(idx.size() * 4));
        indexCount_ = UINT(idx.size());
        for (d3d11scene::Target& t : targets_)
            EXPECT_EQ(d3d11scene::MakeTarget(dev_.device, kW, kH, t), S_OK);
    }
    ~Painter() {
        for (d3d11scene::Target& t : targets_)
            d3d11scene::ReleaseTarget(t);
        // The null checks cover a constructor that returned before creating these.
        for (IUnknown* u : {static_cast<IUnknown*>(indices_), static_cast<IUnknown*>(vertices_),
                            static_cast<IUnknown*>(texture_)})
            if (u) u->Release();
    }

    // Draws the scene into every target; the work of one target runs when the next is bound.
    void DrawRounds() {
        for (d3d11scene::Target& t : targets_) {
            dev_.context->OMSetRenderTargets(1, &t.rtv, t.dsv);
            const D3D11_VIEWPORT vp{0, 0, float(kW), float(kH), 0, 1};
            dev_.context->RSSetViewports(1, &vp);
            dev_.context->RSSetState(dev_.noCull);
            const float black[4] = {0, 0, 0, 1};
            dev_.context->ClearRenderTargetView(t.rtv, black);
            dev_.context->ClearDepthStencilView(t.dsv, D3D11_CLEAR_DEPTH, 1.0f, 0);
            dev_.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            d3d11scene::BindMesh(dev_.context, vertices_, indices_, dev_.camera);
            dev_.context->VSSetConstantBuffers(0, 1, &dev_.object);
            dev_.context->PSSetShaderResources(0, 1, &texture_);
            // Several draws, so that a band holds more than one queued piece of work.
            for (UINT first = 0; first < indexCount_; first += indexCount_ / 4)
                dev_.context->DrawIndexed(indexCount_ / 4, first, 0);
        }
        // Unbinding after the last target gives its work the same hand-off that each earlier
        // target gets when the next one is bound.
        dev_.context->OMSetRenderTargets(0, nullptr, nullptr);
    }

    // Reads back the colour target of one round; the returned width and height are not used.
    std::vector<uint32_t> Picture(int round) {
        ID3D11Resource* r = nullptr;
        targets_[size_t(round)].rtv->GetResource(&r);
        std::vector<uint32_t> pixels;
        int w = 0, h = 0;
        EXPECT_TRUE(d3d11test::ReadPixels(r, pixels, w, h));
        r->Release();
        return pixels;
    }

private:
    d3d11scene::CameraDevice dev_;
    ID3D11ShaderResourceView* texture_ = nullptr;
    ID3D11Buffer* vertices_ = nullptr;
    ID3D11Buffer* indices_ = nullptr;
    UINT indexCount_ = 0;
    d3d11scene::Target targets_[kRounds];
};

TEST(Contexts, TwoDrawingAtOnceGetThePicturesTheyGetAlone) {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    {
        d3d11test::SetRasterThreads(0);
        Painter a(7, d3d11test::Rgba(200, 40, 10)), b(99, d3d11test::Rgba(10, 90, 220));
        a.DrawRounds();
        b.DrawRounds();
        // Every round draws the same scene, so round 0 of a painter drawing alone is the reference
        // for all of its rounds.
        const std::vector<uint32_t> aloneA = a.Picture(0), aloneB = b.Picture(0);
        ASSERT_EQ(aloneA.size(), size_t(kW) * kH);
        // The two scenes must differ, or a picture drawn from the other painter's work would still
        // match.
        ASSERT_FALSE(aloneA == aloneB);
        for (int pass = 0; pass < 4; ++pass) {
            // Painter `b` draws on a second thread while `a` draws on this one, so their work
            // shares the rasterizer at the same time.
            std::thread other([&] { b.DrawRounds(); });
            a.DrawRounds();
            other.join();
            for (int round = 0; round < kRounds; ++round) {
                EXPECT_TRUE(a.Picture(round) == aloneA) << "pass " << pass << ", round " << round;
                EXPECT_TRUE(b.Picture(round) == aloneB) << "pass " << pass << ", round " << round;
            }
        }
    }
    // The painters live in the block above, so they are destroyed before the video subsystem shuts
    // down.
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

} // namespace
