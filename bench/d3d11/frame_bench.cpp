// One split-screen frame on the CPU rasteriser: 10,000 textured, lit triangles drawn into four
// 798 x 449 camera targets (the quadrants of a 1600 x 900 window), then the four pictures composed
// into the 1600 x 900 back buffer, as the scene passes do. Run with 1 rasterising thread and with all.
#include <d3d11.h>
#include <d3d11_test_control.h>
#include <d3dx10math.h>

#include <SDL.h>
#include <benchmark/benchmark.h>
#include <scene_support.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using d3d11scene::Program;
using d3d11scene::Target;
using d3d11scene::Vertex;

// Releases a COM pointer only when it is non-null and then nulls the caller's variable, so a
// second call does nothing and the destructor can run after an Init that stopped part-way.
template <class T> void SafeRelease(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// Init must return true before Frame is called; every member starts null, so the destructor can
// release whatever a failed Init left behind.
class Scene {
public:
    // Each mesh is a grid of (20 + 1) x (10 + 1) = 231 vertices and 20 x 10 x 6 = 1200 indices.
    static constexpr int kMeshes = 25, kQuadsX = 20, kQuadsY = 10; // 25 x 400 = 10,000 triangles

    // Returns false at the first failing step; members made before it stay set and are left for
    // the destructor.
    bool Init() {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
        window_ = SDL_CreateWindow("bench", 0, 0, 1600, 900, 0);
        if (!window_) return false;
        const DXGI_SWAP_CHAIN_DESC scd = d3d11scene::SwapChainDesc(window_, 1600, 900, true);
        // Only feature level 11_0 is offered (a count of 1), on the hardware driver type.
        const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
        if (FAILED(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
                                                 D3D11_SDK_VERSION, &scd, &chain_, &device_, nullptr,
                                                 &context_)))
            return false;
        if (FAILED(d3d11scene::LoadProgram(device_, "textureshader", textured_)) ||
            FAILED(d3d11scene::LoadProgram(device_, "camerashader", camera_)))
            return false;
        // The render target view holds its own reference to the buffer, so the one GetBuffer added
        // is dropped straight after.
        ID3D11Texture2D* bb = nullptr;
        chain_->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&bb));
        device_->CreateRenderTargetView(bb, nullptr, &backBuffer_);
        bb->Release();
        // Only the depth view of this 1600 x 900 target is kept, as a depth buffer the size of the
        // back buffer; its colour and shader views are released at once.
        Target back;
        if (FAILED(d3d11scene::MakeTarget(device_, 1600, 900, back))) return false;
        backDepth_ = back.dsv;
        SafeRelease(back.rtv), SafeRelease(back.srv);
        // Two 798-wide targets leave a 4-pixel gap across the 1600 width (798 + 4 + 798), and two
        // 449-high ones leave 2 rows of the 900 (449 + 2 + 449).
        for (Target& t : cameras_)
            if (FAILED(d3d11scene::MakeTarget(device_, 798, 449, t))) return false;
        // These use both device_ and context_, so they must follow device creation.
        MakeConstants();
        MakeTexture();
        MakeMeshes();
        return true;
    }

    ~Scene() {
        for (auto& b : vbs_)
            SafeRelease(b);
        for (auto& b : ibs_)
            SafeRelease(b);
        for (Target& t : cameras_)
            SafeRelease(t.rtv), SafeRelease(t.dsv), SafeRelease(t.srv);
        textured_.Release(), camera_.Release();
        SafeRelease(quadVb_), SafeRelease(quadIb_), SafeRelease(texture_), SafeRelease(sampler_),
            SafeRelease(cull_);
        SafeRelease(object_), SafeRelease(matrix_), SafeRelease(lighting_), SafeRelease(backBuffer_);
        SafeRelease(backDepth_), SafeRelease(chain_), SafeRelease(context_), SafeRelease(device_);
        if (window_) SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    void Frame() {
        const D3D11_VIEWPORT cameraViewport{0, 0, 798, 449, 0, 1};
        const float sky[4] = {0, 0.784f, 1, 1};
        for (int c = 0; c < 4; ++c) {
            // The composition pass of the previous frame left a camera's shader view bound in slot
            // 0, and a texture cannot be a shader input and a render target at once.
            ID3D11ShaderResourceView* none = nullptr;
            context_->PSSetShaderResources(0, 1, &none);
            context_->OMSetRenderTargets(1, &cameras_[c].rtv, cameras_[c].dsv);
            context_->RSSetViewports(1, &cameraViewport);
            context_->RSSetState(cull_);
            context_->ClearRenderTargetView(cameras_[c].rtv, sky);
            context_->ClearDepthStencilView(cameras_[c].dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f,
                                            0);
            context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            // A null blend state is the default opaque blend, so each sheet overwrites what lies
            // behind it when it passes the depth test.
            context_->OMSetBlendState(nullptr, nullptr, 0xffffffff);
            for (int m = 0; m < kMeshes; ++m)
                DrawMesh(c, m);
        }
        // Composition: the four quadrants of the back buffer.
        const float black[4] = {0, 0, 0, 1};
        context_->OMSetRenderTargets(1, &backBuffer_, backDepth_);
        context_->ClearRenderTargetView(backBuffer_, black);
        context_->ClearDepthStencilView(backDepth_, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
        // 802 = 798 + 4 and 451 = 449 + 2, so the gaps between quadrants stay the black of the
        // clear.
        const float placement[4][2] = {{0, 0}, {802, 0}, {0, 451}, {802, 451}};
        for (int c = 0; c < 4; ++c) {
            // The viewport is exactly the camera target's size, so each texel lands on one
            // back-buffer pixel.
            const D3D11_VIEWPORT vp{placement[c][0], placement[c][1], 798, 449, 0, 1};
            context_->RSSetViewports(1, &vp);
            d3d11scene::BindMesh(context_, quadVb_, quadIb_, camera_);
            // 88 floats = 352 bytes, the whole object buffer; floats 0, 5, 10 and 15 make the
            // first 4 x 4 matrix the identity, so the quad's clip-space corners pass through
            // unchanged.
            float object[88] = {};
            object[0] = object[5] = object[10] = object[15] = 1;
            context_->UpdateSubresource(object_, 0, nullptr, object, 0, 0);
            context_->VSSetConstantBuffers(0, 1, &object_);
            context_->PSSetShaderResources(0, 1, &cameras_[c].srv);
            context_->DrawIndexed(6, 0, 0);
        }
        // Unsynchronised: the benchmark measures drawing, not the display's rate.
        chain_->Present(0, 0);
    }

private:
    // The three buffers are 352 bytes (88 floats), 208 bytes (52 floats, the materials below) and
    // 10256 bytes (2564 floats, the lighting array l).
    void MakeConstants() {
        D3D11_BUFFER_DESC d{352, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
        device_->CreateBuffer(&d, nullptr, &object_);
        d.ByteWidth = 208;
        device_->CreateBuffer(&d, nullptr, &matrix_);
        d.ByteWidth = 10256;
        device_->CreateBuffer(&d, nullptr, &lighting_);
        std::vector<float> materials(52, 1.0f);
        materials[11] = 32.0f;
        context_->UpdateSubresource(matrix_, 0, nullptr, materials.data(), 0, 0);
        // Two lights: a directional key light and a point light, plus the game's ambient 0.01.
        std::vector<float> l(10256 / 4, 0.0f);
        // Each light takes 16 floats (64 bytes): the directional one fills l[0..15] and the point
        // one l[16..31].
        const float dir[] = {0.9f,  0.9f,  0.85f, 0,     0.3f, 0.3f, 0.3f, 1.0f,
                             -0.3f, -1.0f, -0.4f, 10.0f, 1,    15,   30,   0};
        std::memcpy(&l[0], dir, sizeof dir);
        const float point[] = {1.0f, 0.6f, 0.3f, 0, 0.5f, 0.5f, 0.5f, 2.0f, 0, 0, 0, 30.0f, 1, 15, 30, 0};
        std::memcpy(&l[16], point, sizeof point);
        // The type is stored as an integer bit pattern over float slots 3 and 19, replacing the 0
        // there; memcpy copies the bits without converting the value.
        uint32_t dirType = 0, pointType = 1;
        std::memcpy(&l[3], &dirType, 4);
        std::memcpy(&l[19], &pointType, 4);
        l[2048 + 4] = 0, l[2048 + 5] = 3, l[2048 + 6] = -6, l[2048 + 7] = 1;
        // The light count goes into l[2563] as an integer, the last float of the 2564, at byte
        // offset 10252.
        l[2560] = l[2561] = l[2562] = 0.01f;
        const uint32_t count = 2;
        std::memcpy(&l[2563], &count, 4);
        context_->UpdateSubresource(lighting_, 0, nullptr, l.data(), 0, 0);
        // Front faces are counter-clockwise (TRUE) and back faces are culled; depth clipping is
        // off (the first FALSE).
        D3D11_RASTERIZER_DESC rd{
            D3D11_FILL_SOLID, D3D11_CULL_BACK, TRUE, 0, 0, 0, FALSE, FALSE, FALSE, FALSE};
        device_->CreateRasterizerState(&rd, &cull_);
    }

    // Squares are 32 texels wide, so the texture is 8 x 8 of them: x = 40, y = 0 gives (1 + 0) & 1
    // = 1, the first colour, while x = y = 0 gives the second.
    void MakeTexture() {
        std::vector<uint32_t> px(256 * 256);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x)
                px[size_t(y) * 256 + size_t(x)] = ((x / 32 + y / 32) & 1) ? 0xFF3060C0u : 0xFFE0E0E0u;
        texture_ = d3d11scene::MakeTexture(device_, 256, 256, px);
        // Wrap addressing is needed because uv[0] runs from 0 to 2, repeating the checkerboard
        // twice across each sheet.
        const D3D11_SAMPLER_DESC sd = d3d11scene::LinearSampler(D3D11_TEXTURE_ADDRESS_WRAP);
        device_->CreateSamplerState(&sd, &sampler_);
    }

    // Wavy sheets facing the camera in a 5 x 5 arrangement at several depths, overlapping in depth.
    void MakeMeshes() {
        // Mesh m = 7 sits at column 7 % 5 = 2 and row 7 / 5 = 1, so cx = 0, cy = -1.4 and cz = -(7
        // % 3) x 1.5 = -1.5. Sheets are 2.6 wide and 1.6 high on a 2.2 by 1.4 spacing, so
        // neighbours overlap by 0.4 and 0.2.
        for (int m = 0; m < kMeshes; ++m) {
            std::vector<Vertex> v;
            std::vector<uint32_t> idx;
            const float cx = float(m % 5) * 2.2f - 4.4f, cy = float(m / 5) * 1.4f - 2.8f,
                        cz = -float(m % 3) * 1.5f;
            for (int j = 0; j <= kQuadsY; ++j)
                for (int i = 0; i <= kQuadsX; ++i) {
                    Vertex x{};
                    const float u = float(i) / kQuadsX, w = float(j) / kQuadsY;
                    x.position[0] = cx + (u - 0.5f) * 2.6f;
                    // j = 0 is the top row (w = 0 gives +0.8), so v grows downward as texture
                    // coordinates do.
                    x.position[1] = cy + (0.5f - w) * 1.6f;
                    // About one full sine period along u and half a cosine period along w, with an
                    // amplitude of 0.3.
                    x.position[2] = cz + 0.3f * std::sin(u * 6.28f) * std::cos(w * 3.14f);
                    x.position[3] = 1;
                    x.color[0] = x.color[1] = x.color[2] = x.color[3] = 1;
                    x.normal[2] = 1;
                    x.normal[0] = -0.3f * std::cos(u * 6.28f);
                    x.uv[0] = u * 2, x.uv[1] = w;
                    v.push_back(x);
                }
            for (int j = 0; j < kQuadsY; ++j)
                for (int i = 0; i < kQuadsX; ++i) {
                    // Rows hold 21 vertices, so at j = 0, i = 0 the corners are a = 0, b = 1, c =
                    // 21, d = 22, giving triangles (0, 21, 22) and (0, 22, 1).
                    const uint32_t a = uint32_t(j * (kQuadsX + 1) + i), b = a + 1, c = a + kQuadsX + 1,
                                   d = c + 1;
                    idx.insert(idx.end(), {a, c, d, a, d, b}); // counter-clockwise from the front
                }
            vbs_[m] = d3d11scene::MakeBuffer(device_, D3D11_BIND_VERTEX_BUFFER, v.data(),
                                             UINT(v.size() * sizeof(Vertex)));
            ibs_[m] =
                d3d11scene::MakeBuffer(device_, D3D11_BIND_INDEX_BUFFER, idx.data(), UINT(idx.size() * 4));
            // Overwritten for every mesh; all meshes have the same 1200 indices, so one count
            // serves each DrawMesh.
            indexCount_ = UINT(idx.size());
        }
        // Clip-space corners cover the whole viewport; v = 0 is at y = +1, so the camera picture
        // stays upright.
        const float quad[4][4] = {{1, -1, 1, 1}, {-1, -1, 0, 1}, {-1, 1, 0, 0}, {1, 1, 1, 0}};
        std::vector<Vertex> q(4);
        for (int i = 0; i < 4; ++i) {
            q[size_t(i)] = Vertex{};
            q[size_t(i)].position[0] = quad[i][0], q[size_t(i)].position[1] = quad[i][1];
            q[size_t(i)].position[2] = 0.5f, q[size_t(i)].position[3] = 1;
            q[size_t(i)].uv[0] = quad[i][2], q[size_t(i)].uv[1] = quad[i][3];
        }
        // The composition pass still has cull_ set by the camera passes, so the triangles must be
        // counter-clockwise: (1, -1), (1, 1), (-1, 1) runs that way.
        const uint32_t qi[6] = {0, 3, 2, 0, 2, 1};
        quadVb_ = d3d11scene::MakeBuffer(device_, D3D11_BIND_VERTEX_BUFFER, q.data(), 4 * sizeof(Vertex));
        quadIb_ = d3d11scene::MakeBuffer(device_, D3D11_BIND_INDEX_BUFFER, qi, sizeof qi);
    }

    // Each camera looks at the sheets from a slightly different place.
    void DrawMesh(int camera, int mesh) {
        d3d11scene::BindMesh(context_, vbs_[mesh], ibs_[mesh], textured_);
        D3DXMATRIX proj;
        // Aspect 798 / 449 matches the camera targets; near plane 0.5, far plane 100.
        D3DXMatrixPerspectiveFovRH(&proj, 0.9f, 798.0f / 449.0f, 0.5f, 100.0f);
        // Row-vector combined: translate the eye to (camera offset, 0, 7), then project.
        float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.3f * float(camera), 0, -7.0f, 1};
        float combined[16];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                float s = 0;
                for (int k = 0; k < 4; ++k)
                    s += view[4 * r + k] * proj.m[k][c];
                // Writing to [4c + r] stores view x proj transposed, one column of the product per
                // four floats.
                combined[4 * c + r] = s;
            }
        float object[88] = {};
        std::memcpy(object, combined, 64);
        // Floats 16-31 and 32-47 are two further identity matrices.
        object[16] = object[21] = object[26] = object[31] = 1;
        object[32] = object[37] = object[42] = object[47] = 1;
        // Floats 80 and 82 hold the eye point the view translation undoes, e.g. (0.6, 0, 7) for
        // camera 2.
        object[80] = 0.3f * float(camera), object[82] = 7;
        context_->UpdateSubresource(object_, 0, nullptr, object, 0, 0);
        d3d11scene::BindSceneInputs(context_, object_, matrix_, lighting_, texture_, sampler_);
        context_->DrawIndexed(indexCount_, 0, 0);
    }

    SDL_Window* window_ = nullptr;
    IDXGISwapChain* chain_ = nullptr;
    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
    ID3D11RenderTargetView* backBuffer_ = nullptr;
    ID3D11DepthStencilView* backDepth_ = nullptr;
    Target cameras_[4];
    Program textured_, camera_;
    ID3D11Buffer *object_ = nullptr, *matrix_ = nullptr, *lighting_ = nullptr;
    ID3D11Buffer *vbs_[kMeshes] = {}, *ibs_[kMeshes] = {};
    ID3D11Buffer *quadVb_ = nullptr, *quadIb_ = nullptr;
    UINT indexCount_ = 0;
    ID3D11ShaderResourceView* texture_ = nullptr;
    ID3D11SamplerState* sampler_ = nullptr;
    ID3D11RasterizerState* cull_ = nullptr;
};

void SplitScreenFrame(benchmark::State& state) {
    // The final 0 keeps an SDL_VIDEODRIVER already set in the environment.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    Scene scene;
    if (!scene.Init()) {
        state.SkipWithError("device set-up failed");
        return;
    }
    // range(0) is the thread count, where 0 asks for every hardware thread; the counter below
    // reads back the number actually used.
    d3d11test::SetRasterThreads(unsigned(state.range(0)));
    const auto path = d3d11test::KernelPath(state.range(1));
    d3d11test::SetKernelPath(path);
    state.counters["threads"] = double(d3d11test::RasterThreads());
    // The most pixels a scene kernel took at a time.
    state.counters["lanes"] =
        !d3d11test::VectorKernels() || path == d3d11test::KernelPath::Plain               ? 1
        : path == d3d11test::KernelPath::EightPixels || !d3d11test::SixteenPixelKernels() ? 8
                                                                                          : 16;
    for (auto _ : state)
        scene.Frame();
    // kIsRate divides the iteration count by the measured time, giving frames per second.
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    // Puts back all threads and the widest path, so a later case does not inherit this one's
    // settings.
    d3d11test::SetRasterThreads(0);
    d3d11test::SetKernelPath(d3d11test::KernelPath::Widest);
}
// Threads: 1 = one core, 0 = every hardware thread. Second argument, the pixel path (KernelPath): 0
// the widest the processor has, 1 the eight-pixel kernels, 2 the plain per-pixel path, for comparison.
BENCHMARK(SplitScreenFrame)
    ->ArgNames({"threads", "path"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 2})
    ->Args({0, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
