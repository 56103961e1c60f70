/*
 * Exercises a device, its immediate context and its swap chain through the `DeviceTest` fixture:
 * reference counts, presenting into an SDL window surface, back buffers kept or discarded after a
 * present, window and buffer resizing, display modes and full screen, rejection of bad
 * descriptions, and device creation at chosen feature levels. The `d3d11test` controls inject call
 * failures, record calls, count live objects and switch keeping of presented back buffers.
 * `SDL_UpdateWindowSurface` is defined here, so the swap chain's window updates pass through it
 * and can be made to fail a set number of times. Tests that switch a control or a counter reset it
 * before they end, so later tests start from the defaults.
 */
#include "fixture.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <functional>

using namespace d3d11fixture;

namespace {
// While above zero, the window's update fails as SDL's does once a resize has made the window surface
// invalid, one call at a time.
int g_failWindowUpdates = 0;
} // namespace

// This definition in the test program stands in front of SDL's; `dlsym` with `RTLD_NEXT` finds the
// next definition in the search order, which is SDL's own.
extern "C" int SDL_UpdateWindowSurface(SDL_Window* window) {
    using Update = int (*)(SDL_Window*);
    // The static local looks the real function up once, on the first call.
    static const auto update = reinterpret_cast<Update>(dlsym(RTLD_NEXT, "SDL_UpdateWindowSurface"));
    if (g_failWindowUpdates > 0) {
        --g_failWindowUpdates;
        // `SDL_SetError` returns -1, so the caller sees a failed update that carries SDL's
        // message.
        return SDL_SetError(
            "Window surface is invalid, please call SDL_GetWindowSurface() to get a new surface");
    }
    return update(window);
}

namespace {

class Device : public DeviceTest {
protected:
    // The window surface's pixel as packed RGBA8.
    uint32_t WindowPixel(int x, int y) {
        // The surface is fetched on each call because a resize can replace it; 0 is returned when
        // there is none.
        SDL_Surface* surface = SDL_GetWindowSurface(window_);
        if (!surface) return 0;
        Uint32 p = 0;
        // Only `BytesPerPixel` bytes are copied, from row `y` by pitch and column `x` by pixel
        // size. `SDL_GetRGB` then decodes them in the surface's own format, so the result does not
        // depend on how the window stores pixels.
        std::memcpy(&p,
                    static_cast<uint8_t*>(surface->pixels) + y * surface->pitch +
                        x * surface->format->BytesPerPixel,
                    surface->format->BytesPerPixel);
        Uint8 r, g, b;
        SDL_GetRGB(p, surface->format, &r, &g, &b);
        return d3d11test::Rgba(r, g, b);
    }
    // Rows [y0, y1) of the bound target in one colour.
    void DrawRows(int y0, int y1, uint32_t rgba) {
        const D3D11_VIEWPORT vp{0, 0, float(kWidth), float(kHeight), 0, 1};
        context_->RSSetViewports(1, &vp);
        context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
        // Maps pixel rows to clip-space y: row 0 becomes +1 (the top) and row `kHeight` becomes -1
        // (the bottom).
        const float top = 1.0f - float(y0) / float(kHeight) * 2.0f;
        const float bottom = 1.0f - float(y1) / float(kHeight) * 2.0f;
        // Triangles (0, 1, 2) and (0, 2, 3) split the full-width rectangle along a diagonal.
        DrawFlat({MakeVertex(-1, top, 0.5f, 1, 0, 0), MakeVertex(1, top, 0.5f, 1, 1, 0),
                  MakeVertex(1, bottom, 0.5f, 1, 1, 1), MakeVertex(-1, bottom, 0.5f, 1, 0, 1)},
                 {0, 1, 2, 0, 2, 3}, rgba);
    }
    // Returns nullptr only when `GetBuffer` fails; the view's creation result is left for the
    // caller's null check.
    ID3D11RenderTargetView* BackBufferView() {
        ID3D11Texture2D* bb = nullptr;
        if (swapChain_->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&bb)) != S_OK)
            return nullptr;
        ID3D11RenderTargetView* rtv = nullptr;
        device_->CreateRenderTargetView(bb, nullptr, &rtv);
        bb->Release();
        return rtv;
    }
};

TEST_F(Device, ReportsFeatureLevel11AndCountsReferences) {
    EXPECT_EQ(level_, D3D_FEATURE_LEVEL_11_0);
    EXPECT_EQ(device_->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
    D3D11_BUFFER_DESC desc{64, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ID3D11Buffer* b = nullptr;
    ASSERT_EQ(device_->CreateBuffer(&desc, nullptr, &b), S_OK);
    // A new buffer starts with a count of 1, so the AddRefs report 2 and then 3; the Release
    // brings the count back to 2.
    EXPECT_EQ(b->AddRef(), 2u);
    EXPECT_EQ(b->AddRef(), 3u);
    EXPECT_EQ(b->Release(), 2u);
    ID3D11Resource* asResource = nullptr;
    // A successful QueryInterface adds a reference, raising the count to 3, so releasing that
    // interface returns 2.
    ASSERT_EQ(b->QueryInterface(IID_ID3D11Resource, reinterpret_cast<void**>(&asResource)), S_OK);
    EXPECT_EQ(asResource->Release(), 2u);
    // A non-null starting value shows that the failed query writes nullptr out.
    void* wrong = reinterpret_cast<void*>(1);
    EXPECT_EQ(b->QueryInterface(IID_ID3D11Texture2D, &wrong), E_NOINTERFACE);
    EXPECT_EQ(wrong, nullptr);
    // Binding keeps the buffer alive without showing in the count.
    context_->VSSetConstantBuffers(0, 1, &b);
    // These two releases drop the count to 0 while the buffer is still bound; the unbind below
    // lets go of the binding's hold.
    EXPECT_EQ(b->Release(), 1u);
    EXPECT_EQ(b->Release(), 0u);
    ID3D11Buffer* none = nullptr;
    context_->VSSetConstantBuffers(0, 1, &none);
}

TEST_F(Device, ClearedBackBufferReachesTheWindowSurface) {
    ID3D11Texture2D* bb = nullptr;
    ASSERT_EQ(swapChain_->GetBuffer(0, __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&bb)), S_OK);
    D3D11_RENDER_TARGET_VIEW_DESC rd{};
    rd.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    rd.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    ID3D11RenderTargetView* rtv = nullptr;
    ASSERT_EQ(device_->CreateRenderTargetView(bb, &rd, &rtv), S_OK);
    bb->Release();
    // The channel 0.784 * 255 = 199.9, which rounds to the 200 expected below.
    const float colour[4] = {0.0f, 0.784f, 1.0f, 1.0f};
    context_->ClearRenderTargetView(rtv, colour);
    ASSERT_EQ(swapChain_->Present(1, 0), S_OK);
    ASSERT_NE(SDL_GetWindowSurface(window_), nullptr);
    // Checks the two opposite corners and a point in the top rows, so the whole surface has to be
    // filled.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{kWidth - 1, kHeight - 1}, std::pair{kWidth / 2, 7}})
        EXPECT_EQ(WindowPixel(x, y), d3d11test::Rgba(0, 200, 255)) << x << ", " << y;
    rtv->Release();
}

// Every row reaches the window, also those that the draws before the present leave alone.
TEST_F(Device, PresentShowsRowsTheLastDrawsLeaveAlone) {
    ID3D11RenderTargetView* rtv = BackBufferView();
    ASSERT_NE(rtv, nullptr);
    context_->OMSetRenderTargets(1, &rtv, nullptr);
    const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
    context_->ClearRenderTargetView(rtv, red);
    // The first present puts red in the window, so any row that the second frame failed to deliver
    // would show red.
    ASSERT_EQ(swapChain_->Present(1, 0), S_OK);
    // Cleared unbound, then only the top rows drawn.
    context_->OMSetRenderTargets(0, nullptr, nullptr);
    // The clear is made while no target is bound, and only rows 0 to 7 are drawn afterwards; row 8
    // and the bottom corner must still show this blue.
    context_->ClearRenderTargetView(rtv, blue);
    context_->OMSetRenderTargets(1, &rtv, nullptr);
    DrawRows(0, 8, d3d11test::Rgba(0, 255, 0));
    ASSERT_EQ(swapChain_->Present(1, 0), S_OK);
    EXPECT_EQ(WindowPixel(5, 3), d3d11test::Rgba(0, 255, 0));
    EXPECT_EQ(WindowPixel(5, 8), d3d11test::Rgba(0, 0, 255));
    EXPECT_EQ(WindowPixel(kWidth - 1, kHeight - 1), d3d11test::Rgba(0, 0, 255));
    rtv->Release();
}

// A frame that clears the back buffer first reaches the window; the back buffer holds it after the
// present only when the test controls ask for that.
TEST_F(Device, AFrameThatClearsFirstReachesTheWindow) {
    ID3D11RenderTargetView* rtv = BackBufferView();
    ASSERT_NE(rtv, nullptr);
    context_->OMSetRenderTargets(1, &rtv, nullptr);
    // Runs each step with the back buffer discarded after a present and then with it kept.
    for (bool keep : {false, true}) {
        d3d11test::KeepPresentedBackBuffers(keep);
        const float red[4] = {1, 0, 0, 1}, blue[4] = {0, 0, 1, 1};
        context_->ClearRenderTargetView(rtv, red);
        ASSERT_EQ(swapChain_->Present(1, 0), S_OK);
        context_->ClearRenderTargetView(rtv, blue);
        DrawRows(0, 8, d3d11test::Rgba(0, 255, 0));
        ASSERT_EQ(swapChain_->Present(1, 0), S_OK);
        EXPECT_EQ(WindowPixel(5, 3), d3d11test::Rgba(0, 255, 0)) << keep;
        EXPECT_EQ(WindowPixel(kWidth - 1, kHeight - 1), d3d11test::Rgba(0, 0, 255)) << keep;
        if (keep) {
            EXPECT_EQ(d3d11test::ReadPixel(rtv, 5, 3), d3d11test::Rgba(0, 255, 0));
            EXPECT_EQ(d3d11test::ReadPixel(rtv, kWidth - 1, kHeight - 1), d3d11test::Rgba(0, 0, 255));
        }
    }
    // Restores the default so later tests see discarded back buffers.
    d3d11test::KeepPresentedBackBuffers(false);
    rtv->Release();
}

// A Present that fails at the window's update and is made again, as the game does, shows the frame:
// onto the same window surface, or onto a new one when the window was resized in between; with the
// back buffer kept, or discarded after a frame that clears it first.
TEST_F(Device, APresentMadeAgainAfterTheWindowUpdateFailedShowsTheFrame) {
    ID3D11RenderTargetView* rtv = BackBufferView();
    ASSERT_NE(rtv, nullptr);
    context_->OMSetRenderTargets(1, &rtv, nullptr);
    struct Case {
        bool keep;
        int w, h; // the window before the second Present
    };
    // Covers each combination of kept or discarded back buffer with the window at the fixture's
    // size or resized to 100x80.
    for (const Case c : {Case{false, kWidth, kHeight}, Case{true, kWidth, kHeight}, Case{false, 100, 80},
                         Case{true, 100, 80}}) {
        const std::string at = std::string(c.keep ? "kept" : "discarded") + ", window " +
                               std::to_string(c.w) + "x" + std::to_string(c.h);
        // Each case starts from the fixture's window size, because the previous case may have
        // resized it.
        SDL_SetWindowSize(window_, kWidth, kHeight);
        // An older picture in the back buffer's memory: grey.
        d3d11test::KeepPresentedBackBuffers(true);
        const float grey[4] = {0.5f, 0.5f, 0.5f, 1}, blue[4] = {0, 0, 1, 1};
        context_->ClearRenderTargetView(rtv, grey);
        ASSERT_EQ(swapChain_->Present(1, 0), S_OK);
        d3d11test::KeepPresentedBackBuffers(c.keep);
        context_->ClearRenderTargetView(rtv, blue);
        DrawRows(0, 8, d3d11test::Rgba(0, 255, 0));
        // Exactly one window update fails, so the first Present reports
        // `DXGI_ERROR_DEVICE_REMOVED` and the retry goes through.
        g_failWindowUpdates = 1;
        EXPECT_EQ(swapChain_->Present(1, 0), DXGI_ERROR_DEVICE_REMOVED) << at;
        SDL_SetWindowSize(window_, c.w, c.h);
        EXPECT_EQ(swapChain_->Present(1, 0), S_OK) << at;
        // The failure was already used up by the failed Present; setting zero here keeps any
        // leftover from reaching later cases.
        g_failWindowUpdates = 0;
        // Row 1 lies inside the green rows 0 to 7, and the bottom-right pixel lies in the blue
        // rows of the possibly resized window.
        EXPECT_EQ(WindowPixel(5, 1), d3d11test::Rgba(0, 255, 0)) << at;
        EXPECT_EQ(WindowPixel(c.w - 1, c.h - 1), d3d11test::Rgba(0, 0, 255)) << at;
    }
    d3d11test::KeepPresentedBackBuffers(false);
    rtv->Release();
}

// What comes after a frame drawn past a discarded back buffer finds that frame in the back buffer, not
// an older picture, as it does with the back buffer kept: draws without a clear (triangles, lines), an
// update of part of it, a Present with no work, a read-back; and a clear of all of it replaces the frame.
TEST_F(Device, AfterADiscardedFrameTheBackBufferHoldsIt) {
    ID3D11RenderTargetView* rtv = BackBufferView();
    ASSERT_NE(rtv, nullptr);
    ID3D11Resource* back = nullptr;
    rtv->GetResource(&back);
    const uint32_t red = d3d11test::Rgba(255, 0, 0), blue = d3d11test::Rgba(0, 0, 255),
                   green = d3d11test::Rgba(0, 255, 0);
    const float greenClear[4] = {0, 1, 0, 1};
    struct Case {
        const char* name;
        std::function<void()> next;
        bool present;     // else the back buffer is read
        uint32_t rows[3]; // kRows after
    };
    // Row 2 lies in the blue top rows, row 24 in the red middle, and row 44 in rows 40 to 47,
    // which the next steps change.
    static constexpr int kRows[3] = {2, 24, 44};
    const Case cases[] = {
        {"a draw without a clear", [&] { DrawRows(40, 48, green); }, true, {blue, red, green}},
        {"lines without a clear",
         [&] {
             context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_LINELIST);
             // Row 44.5 is the centre of pixel row 44, mapped the same way as in `DrawRows`.
             const float y = 1.0f - 44.5f / float(kHeight) * 2.0f;
             DrawFlat({MakeVertex(-1, y, 0.5f, 1, 0, 0), MakeVertex(1, y, 0.5f, 1, 1, 0)}, {0, 1}, green);
         },
         true,
         {blue, red, green}},
        {"an update of its bottom rows",
         [&] {
             const std::vector<uint32_t> rows(size_t(kWidth) * 8, green);
             // The box covers rows 40 to the bottom over the full width; the source pitch is
             // `kWidth * 4` bytes, one RGBA8 row.
             const D3D11_BOX box{0, 40, 0, UINT(kWidth), UINT(kHeight), 1};
             context_->UpdateSubresource(back, 0, &box, rows.data(), UINT(kWidth) * 4, 0);
         },
         true,
         {blue, red, green}},
        {"a Present with no work", [] {}, true, {blue, red, red}},
        {"a read-back", [] {}, false, {blue, red, red}},
        {"a clear, then a read-back",
         [&] { context_->ClearRenderTargetView(rtv, greenClear); },
         false,
         {green, green, green}},
        {"a clear while unbound, then a Present with no work",
         [&] {
             context_->OMSetRenderTargets(0, nullptr, nullptr);
             context_->ClearRenderTargetView(rtv, greenClear);
         },
         true,
         {green, green, green}},
    };
    // Every case runs with the frame's back buffer discarded and again with it kept; both runs
    // must give the same rows.
    for (const Case& c : cases)
        for (const bool keep : {false, true}) {
            const std::string at = std::string(c.name) + (keep ? ", kept" : ", discarded");
            context_->OMSetRenderTargets(1, &rtv, nullptr);
            // An older picture in the back buffer's memory: grey.
            d3d11test::KeepPresentedBackBuffers(true);
            const float grey[4] = {0.5f, 0.5f, 0.5f, 1}, redClear[4] = {1, 0, 0, 1};
            context_->ClearRenderTargetView(rtv, grey);
            // A sync interval of 0 keeps these presents from waiting on refreshes.
            ASSERT_EQ(swapChain_->Present(0, 0), S_OK) << at;
            // The frame: red, its top rows blue.
            d3d11test::KeepPresentedBackBuffers(keep);
            context_->ClearRenderTargetView(rtv, redClear);
            DrawRows(0, 8, blue);
            ASSERT_EQ(swapChain_->Present(0, 0), S_OK) << at;
            // The case's step runs after the frame has been presented, so it sees the back buffer
            // as that present left it.
            c.next();
            if (c.present) {
                ASSERT_EQ(swapChain_->Present(0, 0), S_OK) << at;
            }
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(c.present ? WindowPixel(5, kRows[i]) : d3d11test::ReadPixel(rtv, 5, kRows[i]),
                          c.rows[i])
                    << at << ", row " << kRows[i];
        }
    d3d11test::KeepPresentedBackBuffers(false);
    back->Release();
    rtv->Release();
}

// A draw that samples a back buffer after a frame drawn past it samples that frame.
TEST_F(Device, ADrawSamplingTheBackBufferAfterADiscardedFrameSamplesIt) {
    // Shader-input usage lets the back buffer also be bound as a shader resource and sampled
    // below.
    d3d11scene::CameraDevice dev("sampled back buffer", kWidth, kHeight,
                                 DXGI_USAGE_RENDER_TARGET_OUTPUT | DXGI_USAGE_SHADER_INPUT);
    ASSERT_NE(dev.noCull, nullptr) << SDL_GetError();
    ID3D11Texture2D* bb = nullptr;
    ASSERT_EQ(dev.swapChain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&bb)), S_OK);
    ID3D11RenderTargetView* backView = nullptr;
    ID3D11ShaderResourceView* sampled = nullptr;
    EXPECT_EQ(dev.device->CreateRenderTargetView(bb, nullptr, &backView), S_OK);
    EXPECT_EQ(dev.device->CreateShaderResourceView(bb, nullptr, &sampled), S_OK);
    bb->Release();
    d3d11scene::Target target;
    ASSERT_EQ(d3d11scene::MakeTarget(dev.device, kWidth, kHeight, target), S_OK);
    const Vertex quad[] = {MakeVertex(-1, 1, 0.5f, 1, 0, 0), MakeVertex(1, 1, 0.5f, 1, 1, 0),
                           MakeVertex(1, -1, 0.5f, 1, 1, 1), MakeVertex(-1, -1, 0.5f, 1, 0, 1)};
    const uint32_t indices[] = {0, 1, 2, 0, 2, 3};
    ID3D11Buffer* vertices = d3d11scene::MakeBuffer(dev.device, D3D11_BIND_VERTEX_BUFFER, quad, sizeof quad);
    ID3D11Buffer* indexBuffer =
        d3d11scene::MakeBuffer(dev.device, D3D11_BIND_INDEX_BUFFER, indices, sizeof indices);
    const D3D11_VIEWPORT vp{0, 0, float(kWidth), float(kHeight), 0, 1};
    dev.context->RSSetViewports(1, &vp);
    dev.context->RSSetState(dev.noCull);
    dev.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    for (const bool keep : {false, true}) {
        dev.context->OMSetRenderTargets(1, &backView, nullptr);
        // An older picture in the back buffer's memory: grey; then a red frame.
        d3d11test::KeepPresentedBackBuffers(true);
        const float grey[4] = {0.5f, 0.5f, 0.5f, 1}, red[4] = {1, 0, 0, 1};
        dev.context->ClearRenderTargetView(backView, grey);
        ASSERT_EQ(dev.swapChain->Present(0, 0), S_OK);
        d3d11test::KeepPresentedBackBuffers(keep);
        dev.context->ClearRenderTargetView(backView, red);
        ASSERT_EQ(dev.swapChain->Present(0, 0), S_OK);
        // The quad is drawn into a separate target while it samples the back buffer, so the centre
        // pixel shows what the back buffer holds: the red frame, not the grey one.
        dev.context->OMSetRenderTargets(1, &target.rtv, nullptr);
        d3d11scene::BindMesh(dev.context, vertices, indexBuffer, dev.camera);
        dev.context->VSSetConstantBuffers(0, 1, &dev.object);
        dev.context->PSSetShaderResources(0, 1, &sampled);
        dev.context->DrawIndexed(6, 0, 0);
        EXPECT_EQ(d3d11test::ReadPixel(target.rtv, kWidth / 2, kHeight / 2), d3d11test::Rgba(255, 0, 0))
            << (keep ? "kept" : "discarded");
    }
    d3d11test::KeepPresentedBackBuffers(false);
    // Both bindings are cleared before the views and buffers are released.
    ID3D11ShaderResourceView* none = nullptr;
    dev.context->PSSetShaderResources(0, 1, &none);
    dev.context->OMSetRenderTargets(0, nullptr, nullptr);
    d3d11scene::ReleaseTarget(target);
    // An explicit `initializer_list` is needed here because the four pointers have different
    // interface types.
    for (IUnknown* u : std::initializer_list<IUnknown*>{vertices, indexBuffer, sampled, backView})
        if (u) u->Release();
}

TEST_F(Device, PresentFollowsAResizedWindowAndResizeBuffersResizes) {
    SDL_SetWindowSize(window_, 100, 80);
    // Arguments: one buffer at 100x80 RGBA8 with flags 2; the description and the buffer's texture
    // must show the new size.
    ASSERT_EQ(swapChain_->ResizeBuffers(1, 100, 80, DXGI_FORMAT_R8G8B8A8_UNORM, 2), S_OK);
    DXGI_SWAP_CHAIN_DESC desc{};
    ASSERT_EQ(swapChain_->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.BufferDesc.Width, 100u);
    EXPECT_EQ(desc.BufferDesc.Height, 80u);
    EXPECT_EQ(desc.BufferCount, 1u);
    ID3D11Texture2D* bb = nullptr;
    ASSERT_EQ(swapChain_->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&bb)), S_OK);
    D3D11_TEXTURE2D_DESC td{};
    bb->GetDesc(&td);
    EXPECT_EQ(td.Width, 100u);
    EXPECT_EQ(td.Height, 80u);
    ID3D11RenderTargetView* rtv = nullptr;
    ASSERT_EQ(device_->CreateRenderTargetView(bb, nullptr, &rtv), S_OK);
    bb->Release();
    const float red[4] = {1, 0, 0, 1};
    context_->ClearRenderTargetView(rtv, red);
    ASSERT_EQ(swapChain_->Present(1, 0), S_OK);
    // After the present, the window surface follows the resized window.
    ASSERT_EQ(SDL_GetWindowSurface(window_)->w, 100);
    EXPECT_EQ(WindowPixel(99, 79), d3d11test::Rgba(255, 0, 0));
    rtv->Release();
    // A width of 0x10000 (65536) is refused with `DXGI_ERROR_INVALID_CALL`.
    EXPECT_EQ(swapChain_->ResizeBuffers(1, 0x10000, 80, DXGI_FORMAT_R8G8B8A8_UNORM, 2),
              DXGI_ERROR_INVALID_CALL);
}

TEST_F(Device, DisplayModesComeInTwoCallsInAscendingOrder) {
    IDXGIFactory* factory = nullptr;
    ASSERT_EQ(swapChain_->GetParent(__uuidof(IDXGIFactory), reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->MakeWindowAssociation(reinterpret_cast<HWND>(window_), DXGI_MWA_NO_ALT_ENTER), S_OK);
    IDXGIAdapter* adapter = nullptr;
    ASSERT_EQ(factory->EnumAdapters(0, &adapter), S_OK);
    IDXGIAdapter* second = nullptr;
    // Only one adapter exists; index 1 reports `DXGI_ERROR_NOT_FOUND`.
    EXPECT_EQ(factory->EnumAdapters(1, &second), DXGI_ERROR_NOT_FOUND);
    IDXGIOutput* output = nullptr;
    ASSERT_EQ(adapter->EnumOutputs(0, &output), S_OK);
    UINT count = 0;
    // The first call, with a null array, only reports how many modes there are.
    ASSERT_EQ(
        output->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_ENUM_MODES_INTERLACED, &count, nullptr),
        S_OK);
    ASSERT_GE(count, 2u);
    std::vector<DXGI_MODE_DESC> modes(count);
    ASSERT_EQ(output->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, DXGI_ENUM_MODES_INTERLACED, &count,
                                         modes.data()),
              S_OK);
    // Modes must grow strictly by pixel area, and the largest must be 1920 wide.
    for (UINT i = 1; i < count; ++i)
        EXPECT_GT(modes[i].Width * modes[i].Height, modes[i - 1].Width * modes[i - 1].Height);
    EXPECT_EQ(modes.back().Width, 1920u);
    UINT shortCount = 1;
    // A count of 1 is smaller than the at least 2 modes available, so the call reports
    // `DXGI_ERROR_MORE_DATA` and leaves the count at 1.
    EXPECT_EQ(output->GetDisplayModeList(DXGI_FORMAT_R8G8B8A8_UNORM, 1, &shortCount, modes.data()),
              DXGI_ERROR_MORE_DATA);
    EXPECT_EQ(shortCount, 1u);
    DXGI_ADAPTER_DESC ad{};
    ASSERT_EQ(adapter->GetDesc(&ad), S_OK);
    // Shifting right by 20 gives whole MiB, so at least 1 MiB must be reported.
    EXPECT_GT(ad.DedicatedVideoMemory >> 20, 0u);
    EXPECT_NE(ad.Description[0], L'\0');
    output->Release();
    adapter->Release();
    factory->Release();
}

TEST_F(Device, FullScreenStateIsHonouredAndTargetsResizeTheWindow) {
    BOOL full = TRUE;
    ASSERT_EQ(swapChain_->GetFullscreenState(&full, nullptr), S_OK);
    EXPECT_TRUE(full); // created with Windowed FALSE
    // In full screen the window stands for the display: a new mode gives it the mode's size.
    const DXGI_MODE_DESC display{120,
                                 90,
                                 {0, 0},
                                 DXGI_FORMAT_R8G8B8A8_UNORM,
                                 DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED,
                                 DXGI_MODE_SCALING_UNSPECIFIED};
    // The display mode is 120x90 with no refresh rate given.
    ASSERT_EQ(swapChain_->ResizeTarget(&display), S_OK);
    int fullW = 0, fullH = 0;
    SDL_GetWindowSize(window_, &fullW, &fullH);
    EXPECT_EQ(fullW, 120);
    EXPECT_EQ(fullH, 90);
    ASSERT_EQ(swapChain_->SetFullscreenState(FALSE, nullptr), S_OK);
    ASSERT_EQ(swapChain_->GetFullscreenState(&full, nullptr), S_OK);
    EXPECT_FALSE(full);
    const DXGI_MODE_DESC mode{80,
                              60,
                              {60, 1},
                              DXGI_FORMAT_R8G8B8A8_UNORM,
                              DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED,
                              DXGI_MODE_SCALING_UNSPECIFIED};
    // Once windowed, `ResizeTarget` sets the window to the mode's 80x60.
    ASSERT_EQ(swapChain_->ResizeTarget(&mode), S_OK);
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 60);
    IDXGIOutput* out = nullptr;
    ASSERT_EQ(swapChain_->GetContainingOutput(&out), S_OK);
    out->Release();
}

TEST_F(Device, RejectsBadDescriptions) {
    struct Case {
        UINT size;
        UINT bind;
        D3D11_USAGE usage;
        UINT cpu;
        HRESULT expected;
    };
    // Constant buffers of 352 (22 * 16) and 10256 (641 * 16) bytes are accepted, while 100 bytes
    // is rejected. A zero-sized vertex buffer is rejected, and so is a dynamic constant buffer
    // without CPU write access.
    const Case cases[] = {
        {352, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DEFAULT, 0, S_OK},
        {10256, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DEFAULT, 0, S_OK},
        {100, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DEFAULT, 0, E_INVALIDARG},
        {0, D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_DEFAULT, 0, E_INVALIDARG},
        {600000, D3D11_BIND_VERTEX_BUFFER, D3D11_USAGE_DYNAMIC, D3D11_CPU_ACCESS_WRITE, S_OK},
        {64, D3D11_BIND_CONSTANT_BUFFER, D3D11_USAGE_DYNAMIC, 0, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        D3D11_BUFFER_DESC d{c.size, c.usage, c.bind, c.cpu, 0, 0};
        ID3D11Buffer* b = nullptr;
        EXPECT_EQ(device_->CreateBuffer(&d, nullptr, &b), c.expected) << c.size;
        if (b) b->Release();
    }
    // A texture of width 0 is refused and must leave the output null.
    D3D11_TEXTURE2D_DESC t{
        0, 10, 1, 1, DXGI_FORMAT_R8G8B8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE,
        0, 0};
    ID3D11Texture2D* tex = nullptr;
    EXPECT_EQ(device_->CreateTexture2D(&t, nullptr, &tex), E_INVALIDARG);
    EXPECT_EQ(tex, nullptr);
}

TEST_F(Device, InjectedFailuresHitTheNamedCallOnce) {
    // The failure hits one `CreateBuffer` call only; the next identical call succeeds.
    d3d11test::FailNextCall("CreateBuffer", E_OUTOFMEMORY);
    D3D11_BUFFER_DESC d{16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ID3D11Buffer* b = nullptr;
    EXPECT_EQ(device_->CreateBuffer(&d, nullptr, &b), E_OUTOFMEMORY);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(device_->CreateBuffer(&d, nullptr, &b), S_OK);
    b->Release();
    d3d11test::FailNextCall("Present", DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(swapChain_->Present(1, 0), DXGI_ERROR_DEVICE_REMOVED);
    EXPECT_EQ(swapChain_->Present(1, 0), S_OK);
}

TEST_F(Device, TheNthCallFailsAndTheOnesBeforeItSucceed) {
    // Counting from here, the second `CreateBuffer` fails and the first and third succeed.
    d3d11test::FailNthCall("CreateBuffer", 2, E_OUTOFMEMORY);
    D3D11_BUFFER_DESC d{16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ID3D11Buffer* b[3] = {};
    EXPECT_EQ(device_->CreateBuffer(&d, nullptr, &b[0]), S_OK);
    EXPECT_EQ(device_->CreateBuffer(&d, nullptr, &b[1]), E_OUTOFMEMORY);
    EXPECT_EQ(device_->CreateBuffer(&d, nullptr, &b[2]), S_OK);
    b[0]->Release();
    b[2]->Release();
}

TEST_F(Device, CallRecordKeepsArgumentsAndUploadedBytes) {
    d3d11test::RecordCalls(true);
    const float data[4] = {1, 2, 3, 4};
    D3D11_BUFFER_DESC d{16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    const D3D11_SUBRESOURCE_DATA initial{data, 0, 0};
    ID3D11Buffer* b = nullptr;
    ASSERT_EQ(device_->CreateBuffer(&d, &initial, &b), S_OK);
    const float update[4] = {5, 6, 7, 8};
    context_->UpdateSubresource(b, 0, nullptr, update, 0, 0);
    context_->PSSetConstantBuffers(2, 1, &b);
    const auto calls = d3d11test::TakeCalls();
    d3d11test::RecordCalls(false);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "CreateBuffer");
    // The recorded arguments are the description's fields: 16 bytes, `D3D11_USAGE_DEFAULT` (0),
    // `D3D11_BIND_CONSTANT_BUFFER` (4), and zero for the rest.
    EXPECT_EQ(calls[0].args, (std::vector<double>{16, 0, 4, 0, 0, 0}));
    ASSERT_EQ(calls[0].bytes.size(), 16u);
    EXPECT_EQ(std::memcmp(calls[0].bytes.data(), data, 16), 0);
    EXPECT_EQ(calls[1].name, "UpdateSubresource");
    ASSERT_EQ(calls[1].bytes.size(), 16u);
    EXPECT_EQ(std::memcmp(calls[1].bytes.data(), update, 16), 0);
    // The arguments are slot 2, count 1, and the buffer's address stored as a double.
    EXPECT_EQ(calls[2].args, (std::vector<double>{2, 1, double(reinterpret_cast<uintptr_t>(b))}));
    // `TakeCalls` empties the record, so a second take returns nothing.
    EXPECT_TRUE(d3d11test::TakeCalls().empty());
    b->Release();
}

TEST_F(Device, LiveObjectsCountWhatExists) {
    const std::size_t before = d3d11test::LiveObjects();
    D3D11_BUFFER_DESC d{16, D3D11_USAGE_DEFAULT, D3D11_BIND_CONSTANT_BUFFER, 0, 0, 0};
    ID3D11Buffer* b = nullptr;
    ASSERT_EQ(device_->CreateBuffer(&d, nullptr, &b), S_OK);
    EXPECT_EQ(d3d11test::LiveObjects(), before + 1);
    // A bound buffer lives on until it is unbound.
    context_->VSSetConstantBuffers(0, 1, &b);
    b->Release();
    // The binding keeps the released buffer counted until the slot is cleared.
    EXPECT_EQ(d3d11test::LiveObjects(), before + 1);
    ID3D11Buffer* none = nullptr;
    context_->VSSetConstantBuffers(0, 1, &none);
    EXPECT_EQ(d3d11test::LiveObjects(), before);
}

// Present with a sync interval waits for that many refreshes of a 60 Hz display after the previous
// one: three presents span at least two intervals. Only the lower bound is certain on a busy machine.
TEST_F(Device, PresentWaitsForTheSyncInterval) {
    for (UINT interval : {1u, 2u}) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(swapChain_->Present(interval, 0), S_OK);
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        // Three presents span two waits: at least 2/60 ≈ 0.033 s at interval 1 and 4/60 ≈ 0.067 s
        // at interval 2.
        EXPECT_GE(spent.count(), 2.0 * interval / 60.0) << "sync interval " << interval;
    }
}

TEST(DeviceCreation, NeedsTheWindowAndLevel11) {
    DXGI_SWAP_CHAIN_DESC scd{};
    scd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    scd.SampleDesc = {1, 0};
    scd.BufferCount = 1;
    IDXGISwapChain* chain = nullptr;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    // This swap chain description leaves `OutputWindow` at zero, and creation is refused with
    // `DXGI_ERROR_INVALID_CALL`.
    EXPECT_EQ(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                            D3D11_SDK_VERSION, &scd, &chain, &device, nullptr, &context),
              DXGI_ERROR_INVALID_CALL);
    const D3D_FEATURE_LEVEL only10[] = {D3D_FEATURE_LEVEL_10_0};
    // A list offering only level 10_0 is rejected with `E_INVALIDARG`, and both outputs are left
    // null.
    EXPECT_EQ(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, only10, 1,
                                            D3D11_SDK_VERSION, nullptr, nullptr, &device, nullptr, &context),
              E_INVALIDARG);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(context, nullptr);
}

TEST(DeviceCreation, AChosenLevelIsTheOneOffered) {
    // Levels above 10_1 count as unsupported until the limit is restored.
    d3d11test::SetMaxFeatureLevel(D3D_FEATURE_LEVEL_10_1);
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                        D3D_FEATURE_LEVEL_10_0};
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* context = nullptr;
    D3D_FEATURE_LEVEL got = D3D_FEATURE_LEVEL_9_1;
    // With a count of 1, only level 11_0 is offered; it lies above the limit, so creation fails.
    EXPECT_EQ(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 1,
                                            D3D11_SDK_VERSION, nullptr, nullptr, &device, &got, &context),
              E_INVALIDARG);
    // Offering all three levels gives the first one within the limit, 10_1.
    ASSERT_EQ(D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 3,
                                            D3D11_SDK_VERSION, nullptr, nullptr, &device, &got, &context),
              S_OK);
    // The limit is restored before the checks, so later tests get level 11_0 again.
    d3d11test::SetMaxFeatureLevel(D3D_FEATURE_LEVEL_11_0);
    EXPECT_EQ(got, D3D_FEATURE_LEVEL_10_1);
    EXPECT_EQ(device->GetFeatureLevel(), D3D_FEATURE_LEVEL_10_1);
    context->Release();
    device->Release();
}

} // namespace
