/*
 * Draws and drives the Dear ImGui interface on Direct3D 11 and Win32. ImGuiInit sets up the
 * library's context, saved settings, key map and font atlas. Each frame, ImGuiNewFrame makes any
 * missing GPU objects, feeds in size, time and modifier keys and announces the frame to the
 * engine, and ImGuiRenderFrame ends it and draws its lists. GuiBackendState carries the device,
 * context, swap chain, window and clock rate set by the graphics side, while the file-local Owned
 * holds every GPU object this file makes. ImGuiInvalidateDeviceObjects releases those objects, and
 * the next frame makes them again.
 */
#include "GuiBackend.h"

#include "GuiCompat.h"

#include <FloodWarning.h>
#include <imgui_internal.h>

#include <Engine.h>
#include <Messages.h>
#include <d3dx11.h>
#include <win32_paths.h>
#include <winuser.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

// Warnings as errors, optimisation level 3, column-major matrices.
constexpr UINT kCompileFlags = (1u << 18) | (1u << 15) | (1u << 4);

// The GPU objects and buffer capacities this file creates and releases; resetting GuiBackendState
// leaves them alone.
struct Owned {
    ID3D11Buffer* vertexBuffer = nullptr;
    ID3D11Buffer* indexBuffer = nullptr;
    ID3D11VertexShader* vertexShader = nullptr;
    ID3D11PixelShader* pixelShader = nullptr;
    ID3D11InputLayout* inputLayout = nullptr;
    ID3D11Buffer* constantBuffer = nullptr;
    ID3D11BlendState* blendState = nullptr;
    ID3D11SamplerState* fontSampler = nullptr;
    ID3D11ShaderResourceView* fontView = nullptr;
    ID3D11RenderTargetView* backBufferView = nullptr;
    // Capacities count elements, not bytes; 0 with a null buffer means none exists.
    unsigned vertexCapacity = 0;
    unsigned indexCapacity = 0;
    // The performance-counter reading of the previous frame, from which the frame time is
    // measured.
    LONGLONG previousTicks = 0;
    // The library keeps only a pointer to the ini path, so the string lives here as long as the
    // context uses it.
    std::string iniFile;
};

Owned& Objects() {
    static Owned owned;
    return owned;
}

// Nulls the pointer after releasing it, so releasing twice does nothing.
template <typename T> void ReleaseAndClear(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// Compiles one entry point of the GUI shader file; the caller releases the returned blob. Compiler
// messages are discarded, and any failure gives null.
ID3D10Blob* Compile(const char* entry, const char* profile) {
    ID3D10Blob* blob = nullptr;
    ID3D10Blob* errors = nullptr;
    const HRESULT hr = D3DX11CompileFromFileW(kImGuiShaderFile, nullptr, nullptr, entry, profile,
                                              kCompileFlags, 0, nullptr, &blob, &errors, nullptr);
    if (errors) errors->Release();
    if (FAILED(hr)) {
        ReleaseAndClear(blob);
        return nullptr;
    }
    return blob;
}

// Dynamic, CPU-writable buffers, so each frame can refill them with Map and WRITE_DISCARD.
bool MakeDynamicBuffer(UINT bytes, UINT bind, ID3D11Buffer*& buffer) {
    D3D11_BUFFER_DESC desc{};
    desc.ByteWidth = bytes;
    desc.Usage = D3D11_USAGE_DYNAMIC;
    desc.BindFlags = bind;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
    return SUCCEEDED(GuiBackend().device->CreateBuffer(&desc, nullptr, &buffer));
}

// Makes room for a frame's vertices and indices; false when a buffer cannot be made.
bool Reserve(unsigned vertices, unsigned indices) {
    Owned& o = Objects();
    if (vertices > o.vertexCapacity || !o.vertexBuffer) {
        // Growth keeps slack and never shrinks: 12000 vertices against a capacity of 10000 give
        // max(17000, 10000, the initial count).
        const unsigned capacity = std::max({vertices + 5000, o.vertexCapacity, kImGuiInitialVertices});
        ReleaseAndClear(o.vertexBuffer);
        // Capacity is zeroed before the new buffer exists, so a failed creation leaves a null
        // buffer and zero capacity, and the next call tries again.
        o.vertexCapacity = 0;
        if (!MakeDynamicBuffer(capacity * sizeof(ImDrawVert), D3D11_BIND_VERTEX_BUFFER, o.vertexBuffer))
            return false;
        o.vertexCapacity = capacity;
    }
    if (indices > o.indexCapacity || !o.indexBuffer) {
        // Indices get twice the slack of vertices and start at three per initial vertex.
        const unsigned capacity = std::max({indices + 10000, o.indexCapacity, kImGuiInitialVertices * 3});
        ReleaseAndClear(o.indexBuffer);
        o.indexCapacity = 0;
        if (!MakeDynamicBuffer(capacity * sizeof(ImDrawIdx), D3D11_BIND_INDEX_BUFFER, o.indexBuffer))
            return false;
        o.indexCapacity = capacity;
    }
    return true;
}

// The settings of the game's few windows take a few kilobytes; a larger file is damage, and the
// library's int sizes would overflow on one past 2 GiB.
constexpr std::size_t kMaxIniBytes = 1u << 20;

// The library reads an empty ini file past its end, so the settings are read here instead, and an
// empty, missing, unreadable (a folder in its place) or oversized one leaves the defaults. A stream
// would throw on the failed read, and nothing catches it.
void LoadIniSettings(const std::string& file) {
    std::string text;
    if (std::FILE* in = std::fopen(file.c_str(), "rb")) {
        char block[4096];
        std::size_t got = 0;
        // Reading stops once the text passes 1 MiB, so a huge file costs at most one block beyond
        // the limit.
        while (text.size() <= kMaxIniBytes && (got = std::fread(block, 1, sizeof block, in)) > 0)
            text.append(block, got);
        // A read error or an oversized file discards everything read, and the defaults stay.
        if (std::ferror(in) || text.size() > kMaxIniBytes) text.clear();
        std::fclose(in);
    }
    if (!text.empty()) ImGui::LoadIniSettingsFromMemory(text.data(), text.size());
    // Marking the settings loaded keeps the library from reading the ini file itself on the first
    // frame.
    GImGui->SettingsLoaded = true;
}

} // namespace

// Shared backend state, which the graphics side fills in before the GUI runs.
GuiBackendState& GuiBackend() {
    static GuiBackendState state;
    return state;
}

bool ImGuiInit() {
    // The input layout below and the 16-bit index format depend on these sizes: two position
    // floats, two texture floats and a four-byte colour.
    static_assert(sizeof(ImDrawVert) == 20 && sizeof(ImDrawIdx) == 2, "the input layout and index format");
    LARGE_INTEGER now{};
    // Fails only when the performance counter cannot be read; the first frame's time is measured
    // from this reading.
    if (!QueryPerformanceCounter(&now)) return false;
    Owned& o = Objects();
    o.previousTicks = now.QuadPart;
    // An existing context is kept, so a second init reuses it.
    if (!gui::HasContext()) ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    o.iniFile = win32::NativePath(std::string(kImGuiIniFile));
    // Points into o.iniFile, which must not change while the context exists.
    io.IniFilename = o.iniFile.c_str();
    LoadIniSettings(o.iniFile);
    io.LogFilename = kImGuiLogFile;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // Library keys map to Win32 virtual-key codes; A to Z use their uppercase letters, which are
    // their virtual-key codes.
    io.KeyMap[ImGuiKey_Tab] = VK_TAB;
    io.KeyMap[ImGuiKey_LeftArrow] = VK_LEFT;
    io.KeyMap[ImGuiKey_RightArrow] = VK_RIGHT;
    io.KeyMap[ImGuiKey_UpArrow] = VK_UP;
    io.KeyMap[ImGuiKey_DownArrow] = VK_DOWN;
    io.KeyMap[ImGuiKey_Home] = VK_HOME;
    io.KeyMap[ImGuiKey_End] = VK_END;
    io.KeyMap[ImGuiKey_Delete] = VK_DELETE;
    io.KeyMap[ImGuiKey_Backspace] = VK_BACK;
    io.KeyMap[ImGuiKey_Enter] = VK_RETURN;
    io.KeyMap[ImGuiKey_Escape] = VK_ESCAPE;
    // Keyboard navigation in the newer release refuses to run without an activation key.
    io.KeyMap[ImGuiKey_Space] = kImGuiActivateKeySlot;
    io.KeyMap[ImGuiKey_A] = 'A';
    io.KeyMap[ImGuiKey_C] = 'C';
    io.KeyMap[ImGuiKey_V] = 'V';
    io.KeyMap[ImGuiKey_X] = 'X';
    io.KeyMap[ImGuiKey_Y] = 'Y';
    io.KeyMap[ImGuiKey_Z] = 'Z';
    // IME composition windows are placed relative to the game window.
    io.ImeWindowHandle = GuiBackend().window;
    // The library asserts on a frame without a built atlas, so it is built even when the device
    // objects never come to be.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    // Warnings the game rules asked for before there was a GUI are not drawn a frame late.
    TakeFloodWarnings();
    return true;
}

void ImGuiNewFrame() {
    if (!gui::HasContext()) return;
    // Device objects are made lazily: a missing vertex buffer, on the first frame or after
    // ImGuiInvalidateDeviceObjects, triggers a rebuild.
    if (!Objects().vertexBuffer) ImGuiCreateDeviceObjects();
    ImGuiIO& io = ImGui::GetIO();
    const GuiBackendState& b = GuiBackend();
    RECT rect{};
    // A missing window or a failed query gives a zero display size, which ImGuiRenderDrawLists
    // treats as nothing to draw.
    if (b.window && GetClientRect(b.window, &rect))
        io.DisplaySize = ImVec2(float(std::max<LONG>(0, rect.right - rect.left)),
                                float(std::max<LONG>(0, rect.bottom - rect.top)));
    else
        io.DisplaySize = ImVec2(0.0f, 0.0f);
    // A window larger than the largest picture gets a smaller one, stretched over it: the GUI keeps
    // the window's pixels, and its clipping is scaled to the picture's.
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    DXGI_SWAP_CHAIN_DESC chain{};
    if (b.swapChain && io.DisplaySize.x > 0.0f && io.DisplaySize.y > 0.0f &&
        SUCCEEDED(b.swapChain->GetDesc(&chain)) && chain.BufferDesc.Width > 0 && chain.BufferDesc.Height > 0)
        io.DisplayFramebufferScale = ImVec2(float(chain.BufferDesc.Width) / io.DisplaySize.x,
                                            float(chain.BufferDesc.Height) / io.DisplaySize.y);
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    Owned& o = Objects();
    // Seconds since the previous frame; without a known clock rate the frame time falls to the
    // minimum below.
    const double elapsed =
        b.ticksPerSecond > 0 ? double(now.QuadPart - o.previousTicks) / double(b.ticksPerSecond) : 0.0;
    // The library asserts on a frame time of 0, which a clock that did not move gives.
    io.DeltaTime = std::max(float(elapsed), 1e-6f);
    // Stored after use, so each frame is measured from the previous one.
    o.previousTicks = now.QuadPart;
    // The high bit of GetKeyState marks a key that is held down.
    io.KeyCtrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0;
    io.KeyShift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    io.KeyAlt = (GetKeyState(VK_MENU) & 0x8000) != 0;
    ImGui::NewFrame();
    // The engine receives a pointer to the library's IO record in a message addressed to Graphics.
    Engine::RelayMessage(std::make_shared<ImGuiReferenceMessage>(L"Graphics", &io));
}

bool ImGuiCreateDeviceObjects() {
    GuiBackendState& b = GuiBackend();
    // Needs a device and a context; returns true only when the font view and the sampler both
    // exist at the end.
    if (!b.device || !gui::HasContext()) return false;
    Owned& o = Objects();
    // The font sampler marks a complete set; what a failed attempt left is released too, so a retry
    // never leaks it.
    if (o.fontSampler || o.vertexShader || o.inputLayout || o.constantBuffer || o.pixelShader || o.blendState)
        ImGuiInvalidateDeviceObjects();

    // The vertex shader's bytecode is also what the input layout is checked against, so the blob
    // is kept until the layout is made.
    ID3D10Blob* vs = Compile("VS", "vs_5_0");
    if (!vs) return false;
    const HRESULT vsMade =
        b.device->CreateVertexShader(vs->GetBufferPointer(), vs->GetBufferSize(), nullptr, &o.vertexShader);
    // Offsets 0, 8 and 16 follow ImDrawVert's position, texture coordinate and packed colour.
    const D3D11_INPUT_ELEMENT_DESC layout[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    // When the vertex shader fails, its error stands in for the layout's and no layout is created.
    const HRESULT layoutMade = FAILED(vsMade)
                                   ? vsMade
                                   : b.device->CreateInputLayout(layout, 3, vs->GetBufferPointer(),
                                                                 vs->GetBufferSize(), &o.inputLayout);
    // Released before the result is checked, so a failure does not leak the blob.
    vs->Release();
    if (FAILED(layoutMade)) return false;

    // 64 bytes hold the 4x4 float projection written each frame.
    if (!MakeDynamicBuffer(64, D3D11_BIND_CONSTANT_BUFFER, o.constantBuffer)) return false;

    ID3D10Blob* ps = Compile("PS", "ps_5_0");
    if (!ps) return false;
    const HRESULT psMade =
        b.device->CreatePixelShader(ps->GetBufferPointer(), ps->GetBufferSize(), nullptr, &o.pixelShader);
    ps->Release();
    if (FAILED(psMade)) return false;

    D3D11_BLEND_DESC blend{};
    blend.AlphaToCoverageEnable = FALSE;
    // Colour is blended as the source times its alpha plus the destination times one minus that
    // alpha.
    blend.RenderTarget[0].BlendEnable = TRUE;
    blend.RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA;
    blend.RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
    blend.RenderTarget[0].BlendOp = D3D11_BLEND_OP_ADD;
    blend.RenderTarget[0].SrcBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
    blend.RenderTarget[0].DestBlendAlpha = D3D11_BLEND_ZERO;
    blend.RenderTarget[0].BlendOpAlpha = D3D11_BLEND_OP_ADD;
    blend.RenderTarget[0].RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
    if (FAILED(b.device->CreateBlendState(&blend, &o.blendState))) return false;

    // Indexed draw data: the vertex buffer with an index buffer beside it.
    if (!Reserve(kImGuiInitialVertices, kImGuiInitialVertices * 3)) return false;
    // A failed sampler or view leaves a partial set, which the check at the top of the next call
    // releases.
    ImGuiCreateFontsTexture();
    return o.fontView && o.fontSampler;
}

void ImGuiCreateFontsTexture() {
    GuiBackendState& b = GuiBackend();
    Owned& o = Objects();
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Returns the atlas built at init, or builds it now; each pixel takes four bytes.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = UINT(width);
    desc.Height = UINT(height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    D3D11_SUBRESOURCE_DATA data{};
    data.pSysMem = pixels;
    // Row pitch in bytes, four per RGBA pixel: a 512-wide atlas has 2048-byte rows.
    data.SysMemPitch = UINT(width) * 4;
    ID3D11Texture2D* texture = nullptr;
    if (SUCCEEDED(b.device->CreateTexture2D(&desc, &data, &texture))) {
        D3D11_SHADER_RESOURCE_VIEW_DESC view{};
        view.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
        view.Texture2D.MipLevels = 1;
        view.Texture2D.MostDetailedMip = 0;
        // A failed view is left null, and the texture ID below becomes null with it.
        if (FAILED(b.device->CreateShaderResourceView(texture, &view, &o.fontView))) o.fontView = nullptr;
        // Only the view is kept in Owned.
        texture->Release();
    }
    // The library hands this ID back in each draw command, where it is bound as the shader
    // resource.
    io.Fonts->SetTexID(static_cast<ImTextureID>(o.fontView));

    D3D11_SAMPLER_DESC sampler{};
    sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
    sampler.AddressU = D3D11_TEXTURE_ADDRESS_WRAP;
    sampler.AddressV = D3D11_TEXTURE_ADDRESS_WRAP;
    sampler.AddressW = D3D11_TEXTURE_ADDRESS_WRAP;
    sampler.ComparisonFunc = D3D11_COMPARISON_ALWAYS;
    sampler.MinLOD = 0.0f;
    // A single mip level, matching the texture.
    sampler.MaxLOD = 0.0f;
    if (FAILED(b.device->CreateSamplerState(&sampler, &o.fontSampler))) o.fontSampler = nullptr;
}

void ImGuiInvalidateDeviceObjects() {
    // Without a device nothing was made, so there is nothing to release.
    if (!GuiBackend().device) return;
    Owned& o = Objects();
    if (o.fontSampler) ReleaseAndClear(o.fontSampler);
    if (o.fontView) {
        ReleaseAndClear(o.fontView);
        // The atlas no longer names the released view.
        if (gui::HasContext()) ImGui::GetIO().Fonts->SetTexID(nullptr);
    }
    ReleaseAndClear(o.indexBuffer);
    ReleaseAndClear(o.vertexBuffer);
    // Null buffers with zero capacities make the next Reserve create both again.
    o.vertexCapacity = o.indexCapacity = 0;
    ReleaseAndClear(o.blendState);
    ReleaseAndClear(o.pixelShader);
    ReleaseAndClear(o.constantBuffer);
    ReleaseAndClear(o.inputLayout);
    ReleaseAndClear(o.vertexShader);
    // The back-buffer view goes too; ImGuiBindBackBuffer makes a new one.
    ReleaseAndClear(o.backBufferView);
}

void ImGuiRenderDrawLists(ImDrawData* drawData) {
    GuiBackendState& b = GuiBackend();
    Owned& o = Objects();
    // Without the buffers and shaders, as before the first frame or after invalidation, the frame
    // is dropped.
    if (!drawData || !b.context || !o.vertexBuffer || !o.constantBuffer || !o.vertexShader || !o.pixelShader)
        return;
    const float W = drawData->DisplaySize.x, H = drawData->DisplaySize.y;
    // A window without a client area: the projection would be degenerate and nothing is visible.
    if (!(W > 0.0f) || !(H > 0.0f) || drawData->TotalVtxCount <= 0) return;
    // Grows the buffers when this frame has more vertices or indices than they hold.
    if (!Reserve(unsigned(drawData->TotalVtxCount), unsigned(drawData->TotalIdxCount))) return;

    D3D11_MAPPED_SUBRESOURCE vertices{}, indices{};
    if (FAILED(b.context->Map(o.vertexBuffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &vertices))) return;
    // If the index buffer cannot be mapped, the vertex buffer is unmapped before giving up, so it
    // is not left mapped.
    if (FAILED(b.context->Map(o.indexBuffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &indices))) {
        b.context->Unmap(o.vertexBuffer, 0);
        return;
    }
    auto* vertexOut = static_cast<ImDrawVert*>(vertices.pData);
    auto* indexOut = static_cast<ImDrawIdx*>(indices.pData);
    // Lists are packed back to back; the draw loop below tracks the same running offsets.
    for (int n = 0; n < drawData->CmdListsCount; ++n) {
        const ImDrawList* list = drawData->CmdLists[n];
        std::memcpy(vertexOut, list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        std::memcpy(indexOut, list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        vertexOut += list->VtxBuffer.Size;
        indexOut += list->IdxBuffer.Size;
    }
    b.context->Unmap(o.indexBuffer, 0);
    b.context->Unmap(o.vertexBuffer, 0);

    // Pixels from the draw data's origin map to the target's corners, depth 0.5.
    const float L = drawData->DisplayPos.x, T = drawData->DisplayPos.y;
    // x from L to L+W maps to -1..1 and y from T to T+H to 1..-1: with L = 0 and W = 800, x = 0
    // gives -1 and x = 800 gives 1.
    const float projection[16] = {
        2.0f / W, 0, 0, 0, 0, -2.0f / H, 0, 0, 0, 0, 0.5f, 0, -1.0f - 2.0f * L / W, 1.0f + 2.0f * T / H,
        0.5f,     1,
    };
    D3D11_MAPPED_SUBRESOURCE constants{};
    if (FAILED(b.context->Map(o.constantBuffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &constants))) return;
    std::memcpy(constants.pData, projection, sizeof projection);
    b.context->Unmap(o.constantBuffer, 0);

    const UINT stride = sizeof(ImDrawVert), offset = 0;
    b.context->IASetInputLayout(o.inputLayout);
    b.context->IASetVertexBuffers(0, 1, &o.vertexBuffer, &stride, &offset);
    b.context->IASetIndexBuffer(o.indexBuffer, DXGI_FORMAT_R16_UINT, 0);
    b.context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    b.context->VSSetShader(o.vertexShader, nullptr, 0);
    b.context->VSSetConstantBuffers(0, 1, &o.constantBuffer);
    b.context->PSSetShader(o.pixelShader, nullptr, 0);
    b.context->PSSetSamplers(0, 1, &o.fontSampler);
    const float blendFactor[4] = {0, 0, 0, 0};
    b.context->OMSetBlendState(o.blendState, blendFactor, 0xffffffff);
    // Scissor on, so that windows clip their contents to their command rectangles.
    D3D11_RASTERIZER_DESC raster{};
    raster.FillMode = D3D11_FILL_SOLID;
    raster.CullMode = D3D11_CULL_NONE;
    raster.ScissorEnable = TRUE;
    ID3D11RasterizerState* rasterState = nullptr;
    // A new rasterizer state each frame, released right after it is bound; if creation fails, the
    // previous state stays.
    if (SUCCEEDED(b.device->CreateRasterizerState(&raster, &rasterState))) {
        b.context->RSSetState(rasterState);
        rasterState->Release();
    }

    // Clip rectangles are in the display's pixels, scissors in the target's.
    const float sx = drawData->FramebufferScale.x > 0.0f ? drawData->FramebufferScale.x : 1.0f;
    const float sy = drawData->FramebufferScale.y > 0.0f ? drawData->FramebufferScale.y : 1.0f;
    UINT vertexBase = 0, indexBase = 0;
    for (int n = 0; n < drawData->CmdListsCount; ++n) {
        const ImDrawList* list = drawData->CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback) {
                // The reset sentinel needs nothing here because the states are set once above; any
                // other callback runs with its list and command.
                if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
                continue;
            }
            // Example: clip (10, 20, 900, 700) with origin 0, a display of 800 by 600 and a scale
            // of 0.5 gives the scissor (5, 10, 400, 300).
            const float left = std::max(cmd.ClipRect.x - L, 0.0f) * sx,
                        top = std::max(cmd.ClipRect.y - T, 0.0f) * sy;
            const float right = std::min(cmd.ClipRect.z - L, W) * sx,
                        bottom = std::min(cmd.ClipRect.w - T, H) * sy;
            // Empty rectangles and commands without elements draw nothing and are skipped.
            if (right <= left || bottom <= top || cmd.ElemCount == 0) continue;
            auto* texture = static_cast<ID3D11ShaderResourceView*>(cmd.TextureId);
            b.context->PSSetShaderResources(0, 1, &texture);
            const D3D11_RECT scissor{LONG(left), LONG(top), LONG(right), LONG(bottom)};
            b.context->RSSetScissorRects(1, &scissor);
            // Command offsets are relative to their list; the running bases turn them into
            // positions in the shared buffers.
            b.context->DrawIndexed(cmd.ElemCount, indexBase + cmd.IdxOffset, INT(vertexBase + cmd.VtxOffset));
        }
        vertexBase += UINT(list->VtxBuffer.Size);
        indexBase += UINT(list->IdxBuffer.Size);
    }
    // Layout and shaders are unbound; blend, rasterizer, sampler and scissor states stay as set.
    b.context->IASetInputLayout(nullptr);
    b.context->VSSetShader(nullptr, nullptr, 0);
    b.context->PSSetShader(nullptr, nullptr, 0);
}

void ImGuiBindBackBuffer() {
    GuiBackendState& b = GuiBackend();
    Owned& o = Objects();
    // Any previous view is released first, so a failed rebind leaves none rather than a stale one.
    ReleaseAndClear(o.backBufferView);
    if (!b.device || !b.context || !b.swapChain) return;
    ID3D11Texture2D* backBuffer = nullptr;
    if (FAILED(b.swapChain->GetBuffer(0, IID_ID3D11Texture2D, reinterpret_cast<void**>(&backBuffer)))) return;
    if (FAILED(b.device->CreateRenderTargetView(backBuffer, nullptr, &o.backBufferView)))
        o.backBufferView = nullptr;
    backBuffer->Release();
    // Bound with no depth buffer.
    if (o.backBufferView) b.context->OMSetRenderTargets(1, &o.backBufferView, nullptr);
}

void ImGuiRenderFrame() {
    if (!gui::HasContext()) return;
    // Ends the library's frame, so ImGuiNewFrame must have begun one.
    ImGui::Render();
    ImGuiRenderDrawLists(ImGui::GetDrawData());
}

void ImGuiReleaseBackBuffer() {
    // Releases and nulls only the back-buffer view; every other object stays.
    ReleaseAndClear(Objects().backBufferView);
}

void ImGuiShutdown() {
    if (!gui::HasContext()) return;
    // Only the library's context goes; the GPU objects stay until ImGuiInvalidateDeviceObjects
    // releases them.
    ImGui::DestroyContext();
}

void ImGuiResetGlobals() {
    // Resets the shared state to its defaults and the frame clock; the GPU objects in Owned are
    // not released.
    GuiBackend() = GuiBackendState{};
    Owned& o = Objects();
    o.previousTicks = 0;
}
