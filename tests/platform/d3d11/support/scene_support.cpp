/*
 * Shared helpers for the D3D11 tests. They build vertices and shader paths, and compile a source's
 * VS and PS into a Program that has one fixed input layout. They bind meshes and scene inputs to
 * fixed slots, and make buffers, textures, samplers, swap-chain descriptions and offscreen
 * colour-plus-depth targets. Program, Target and CameraDevice each own COM references and release
 * only the ones that are non-null, so a half-built object can still be released. CameraDevice
 * creates its window, device, swap chain, camerashader program, identity object buffer and no-cull
 * state in that order, stopping at the first failure.
 */
#include "scene_support.h"

#include <d3dx11.h>

#include "TorvikPaths.h"

namespace d3d11scene {

// Every field not set here stays zero from Vertex{}, and the colour is white.
Vertex MakeVertex(float x, float y, float z, float w, float u, float v) {
    Vertex out{};
    out.position[0] = x, out.position[1] = y, out.position[2] = z, out.position[3] = w;
    for (float& c : out.color)
        c = 1.0f;
    out.uv[0] = u, out.uv[1] = v;
    return out;
}

// Each char becomes one wchar_t by value, so multibyte UTF-8 text is not decoded.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Example: stem textureshader gives the shader directory followed by /textureshader.fx.
std::string ShaderPath(const std::string& stem) {
    return std::string(TORVIK_D3D11_SHADER_DIR) + "/" + stem + ".fx";
}

// The pointers are nulled after release, so a second Release, or LoadProgram on a reused Program,
// does not release twice.
void Program::Release() {
    if (vs) vs->Release();
    if (ps) ps->Release();
    if (layout) layout->Release();
    vs = nullptr, ps = nullptr, layout = nullptr;
}

// Releases any earlier program first. Then each step (compile VS, compile PS, create both shaders,
// create layout) runs only if every step before it succeeded, so the first failure's HRESULT is
// returned.
HRESULT LoadProgram(ID3D11Device* device, const std::string& stem, Program& program) {
    program.Release();
    const std::wstring file = Wide(ShaderPath(stem));
    ID3D10Blob* vsBlob = nullptr;
    ID3D10Blob* psBlob = nullptr;
    HRESULT hr = D3DX11CompileFromFileW(file.c_str(), nullptr, nullptr, "VS", "vs_5_0", 0x48010, 0, nullptr,
                                        &vsBlob, nullptr, nullptr);
    if (SUCCEEDED(hr))
        hr = D3DX11CompileFromFileW(file.c_str(), nullptr, nullptr, "PS", "ps_5_0", 0x48010, 0, nullptr,
                                    &psBlob, nullptr, nullptr);
    if (SUCCEEDED(hr))
        hr = device->CreateVertexShader(vsBlob->GetBufferPointer(), vsBlob->GetBufferSize(), nullptr,
                                        &program.vs);
    if (SUCCEEDED(hr))
        hr = device->CreatePixelShader(psBlob->GetBufferPointer(), psBlob->GetBufferSize(), nullptr,
                                       &program.ps);
    // Offsets follow one packed vertex: position 0, colour 16, normal 32, uv 44, blend indices 52,
    // weights 68, texture index 84, ending at 88 bytes. They must agree with the Vertex struct
    // that BindMesh strides by sizeof.
    const D3D11_INPUT_ELEMENT_DESC layout[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"NORMAL", 0, DXGI_FORMAT_R32G32B32_FLOAT, 0, 32, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 44, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"BLENDINDICES", 0, DXGI_FORMAT_R32G32B32A32_UINT, 0, 52, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"BLENDWEIGHT", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 68, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"TEXTUREINDEX", 0, DXGI_FORMAT_R32_UINT, 0, 84, D3D11_INPUT_PER_VERTEX_DATA, 0},
    };
    // The layout is checked against the vertex shader's input signature, hence the vertex blob; 7
    // is the element count.
    if (SUCCEEDED(hr))
        hr = device->CreateInputLayout(layout, 7, vsBlob->GetBufferPointer(), vsBlob->GetBufferSize(),
                                       &program.layout);
    // Blobs are released on every path, and on failure the partly built program is released too.
    if (vsBlob) vsBlob->Release();
    if (psBlob) psBlob->Release();
    if (FAILED(hr)) program.Release();
    return hr;
}

void BindMesh(ID3D11DeviceContext* context, ID3D11Buffer* vertices, ID3D11Buffer* indices,
              const Program& program) {
    const UINT stride = sizeof(Vertex), offset = 0;
    // Indices are read as 32-bit values, and vertices from slot 0 with stride sizeof(Vertex) and
    // no offset.
    context->IASetIndexBuffer(indices, DXGI_FORMAT_R32_UINT, 0);
    context->IASetVertexBuffers(0, 1, &vertices, &stride, &offset);
    context->VSSetShader(program.vs, nullptr, 0);
    context->PSSetShader(program.ps, nullptr, 0);
    context->IASetInputLayout(program.layout);
}

void BindSceneInputs(ID3D11DeviceContext* context, ID3D11Buffer* object, ID3D11Buffer* materials,
                     ID3D11Buffer* lighting, ID3D11ShaderResourceView* texture, ID3D11SamplerState* sampler) {
    // Object constants go to vertex slot 0, materials to pixel slot 1 and lighting to pixel slot
    // 2, the same slots the tests bind by hand.
    context->VSSetConstantBuffers(0, 1, &object);
    context->PSSetConstantBuffers(1, 1, &materials);
    context->PSSetConstantBuffers(2, 1, &lighting);
    // The one texture and sampler fill pixel slots 0, 1 and 2.
    ID3D11ShaderResourceView* views[3] = {texture, texture, texture};
    ID3D11SamplerState* samplers[3] = {sampler, sampler, sampler};
    context->PSSetShaderResources(0, 3, views);
    context->PSSetSamplers(0, 3, samplers);
}

DXGI_SWAP_CHAIN_DESC SwapChainDesc(SDL_Window* window, UINT width, UINT height, bool windowed) {
    DXGI_SWAP_CHAIN_DESC scd{};
    // 60/1 refresh rate, RGBA8 format, unspecified scanline order and scaling; a single sample
    // with no multisampling.
    scd.BufferDesc = {width,
                      height,
                      {60, 1},
                      DXGI_FORMAT_R8G8B8A8_UNORM,
                      DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED,
                      DXGI_MODE_SCALING_UNSPECIFIED};
    scd.SampleDesc = {1, 0};
    scd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    // Two buffers; the SDL window pointer is passed as the output window handle unchanged.
    scd.BufferCount = 2;
    scd.OutputWindow = reinterpret_cast<HWND>(window);
    scd.Windowed = windowed ? TRUE : FALSE;
    scd.Flags = DXGI_SWAP_CHAIN_FLAG_ALLOW_MODE_SWITCH;
    return scd;
}

// Returns nullptr if creation fails; data must hold at least size bytes.
ID3D11Buffer* MakeBuffer(ID3D11Device* device, UINT bind, const void* data, UINT size) {
    const D3D11_BUFFER_DESC desc{size, D3D11_USAGE_DEFAULT, bind, 0, 0, 0};
    const D3D11_SUBRESOURCE_DATA init{data, 0, 0};
    ID3D11Buffer* b = nullptr;
    return SUCCEEDED(device->CreateBuffer(&desc, &init, &b)) ? b : nullptr;
}

ID3D11ShaderResourceView* MakeTexture(ID3D11Device* device, int w, int h,
                                      const std::vector<uint32_t>& pixels) {
    // pixels holds w × h packed RGBA8 values row by row; a 2 × 2 texture has a row pitch of 8
    // bytes.
    const D3D11_TEXTURE2D_DESC desc{UINT(w),
                                    UINT(h),
                                    1,
                                    1,
                                    DXGI_FORMAT_R8G8B8A8_UNORM,
                                    {1, 0},
                                    D3D11_USAGE_DEFAULT,
                                    D3D11_BIND_SHADER_RESOURCE,
                                    0,
                                    0};
    const D3D11_SUBRESOURCE_DATA init{pixels.data(), UINT(w) * 4, 0};
    ID3D11Texture2D* tex = nullptr;
    if (FAILED(device->CreateTexture2D(&desc, &init, &tex))) return nullptr;
    ID3D11ShaderResourceView* view = nullptr;
    // The view holds its own reference to the texture, so releasing tex here leaves the texture
    // alive.
    device->CreateShaderResourceView(tex, nullptr, &view);
    tex->Release();
    return view;
}

D3D11_SAMPLER_DESC LinearSampler(D3D11_TEXTURE_ADDRESS_MODE address) {
    // Trilinear filtering, one address mode for u, v and w, LOD clamped from 0 to
    // D3D11_FLOAT32_MAX so every mip is reachable.
    return {D3D11_FILTER_MIN_MAG_MIP_LINEAR, address,      address, address,          0, 0,
            D3D11_COMPARISON_NEVER,          {0, 0, 0, 0}, 0,       D3D11_FLOAT32_MAX};
}

HRESULT MakeTarget(ID3D11Device* device, UINT w, UINT h, Target& target) {
    // The colour texture is both render target and shader resource, so it can be drawn into and
    // then sampled.
    D3D11_TEXTURE2D_DESC desc{w,
                              h,
                              1,
                              1,
                              DXGI_FORMAT_R8G8B8A8_UNORM,
                              {1, 0},
                              D3D11_USAGE_DEFAULT,
                              D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE,
                              0,
                              0};
    ID3D11Texture2D* colour = nullptr;
    HRESULT hr = device->CreateTexture2D(&desc, nullptr, &colour);
    if (FAILED(hr)) return hr;
    // On a later failure rtv or srv may already be set, so a failed target should still go to
    // ReleaseTarget.
    hr = device->CreateRenderTargetView(colour, nullptr, &target.rtv);
    if (SUCCEEDED(hr)) hr = device->CreateShaderResourceView(colour, nullptr, &target.srv);
    colour->Release();
    if (FAILED(hr)) return hr;
    // Depth reuses the colour description, so its size matches; only format and binding change.
    desc.Format = DXGI_FORMAT_D24_UNORM_S8_UINT;
    desc.BindFlags = D3D11_BIND_DEPTH_STENCIL;
    ID3D11Texture2D* depth = nullptr;
    hr = device->CreateTexture2D(&desc, nullptr, &depth);
    if (FAILED(hr)) return hr;
    hr = device->CreateDepthStencilView(depth, nullptr, &target.dsv);
    depth->Release();
    return hr;
}

void ReleaseTarget(Target& target) {
    // Releases each non-null view, then resets the target so a repeated call does nothing.
    for (IUnknown* u : {static_cast<IUnknown*>(target.rtv), static_cast<IUnknown*>(target.dsv),
                        static_cast<IUnknown*>(target.srv)})
        if (u) u->Release();
    target = {};
}

// Each step returns early on failure, leaving later members unset; the destructor releases only
// what is non-null.
CameraDevice::CameraDevice(const char* title, int w, int h, DXGI_USAGE bufferUsage) {
    window = SDL_CreateWindow(title, 0, 0, w, h, 0);
    if (!window) return;
    DXGI_SWAP_CHAIN_DESC scd = SwapChainDesc(window, UINT(w), UINT(h), false);
    scd.BufferUsage = bufferUsage;
    const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    // Only feature level 11_0 on a hardware driver is requested, and anything other than S_OK
    // counts as failure.
    if (D3D11CreateDeviceAndSwapChain(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &level, 1,
                                      D3D11_SDK_VERSION, &scd, &swapChain, &device, nullptr,
                                      &context) != S_OK)
        return;
    if (LoadProgram(device, "camerashader", camera) != S_OK) return;
    // 88 floats with the identity in the first 16, the object layout the tests fill.
    float identity[88] = {};
    identity[0] = identity[5] = identity[10] = identity[15] = 1.0f;
    object = MakeBuffer(device, D3D11_BIND_CONSTANT_BUFFER, identity, sizeof identity);
    D3D11_RASTERIZER_DESC rd{D3D11_FILL_SOLID, D3D11_CULL_NONE, FALSE, 0, 0, 0, FALSE, FALSE, FALSE, FALSE};
    device->CreateRasterizerState(&rd, &noCull);
}

// States and program are released before the context, swap chain and device; the window is
// destroyed last because the swap chain presents into it.
CameraDevice::~CameraDevice() {
    for (IUnknown* u : {static_cast<IUnknown*>(noCull), static_cast<IUnknown*>(object)})
        if (u) u->Release();
    camera.Release();
    if (context) context->Release();
    if (swapChain) swapChain->Release();
    if (device) device->Release();
    if (window) SDL_DestroyWindow(window);
}

} // namespace d3d11scene
