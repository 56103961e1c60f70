/*
 * Fakes shader compilation and loads textures for a software Direct3D 11 device.
 * D3DX11CompileFromFileW checks only that the source declares the entry point, then writes a blob:
 * a magic tag followed by three NUL-terminated strings (file stem, entry, profile).
 * Device::CreateVertexShader, CreatePixelShader and CreateInputLayout parse that blob back with
 * ParseBlob and map the stem through kPrograms to a built-in program, refusing any stem not
 * listed. Texture files are decoded with stb_image into an RGBA8 texture plus view, and a
 * right-handed perspective matrix is built for D3DX callers.
 */
#include "internal.h"
#include "programs.h"

#include <d3dx10math.h>
#include <d3dx11.h>

#include <stb/stb_image.h>
#include <win32_paths.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace d3d11sw {

namespace {

// Opens every blob D3DX11CompileFromFileW writes; ParseBlob refuses bytes that do not start with
// it.
constexpr char kBlobMagic[8] = {'T', 'V', 'K', 'S', 'H', 'A', 'D', 'R'};

struct ProgramEntry {
    const char* stem;
    VsProgram vs;
    PsProgram ps;
};
// The game's shader files, by stem, and the built-in programs that run them.
constexpr ProgramEntry kPrograms[] = {
    {"defaultshader", VsProgram::Scene, PsProgram::Scene},
    {"textureshader", VsProgram::Scene, PsProgram::Textured},
    {"animationshader", VsProgram::Skinned, PsProgram::Textured},
    {"camerashader", VsProgram::Camera, PsProgram::Camera},
    {"imguishader", VsProgram::Gui, PsProgram::Gui},
};

// Matches stems case-insensitively, so "TextureShader" finds "textureshader"; null when no entry
// matches.
const ProgramEntry* FindProgram(const std::string& stem) {
    for (const auto& p : kPrograms)
        if (strcasecmp(p.stem, stem.c_str()) == 0) return &p;
    return nullptr;
}

struct ShaderTag {
    std::string stem, entry, profile;
};

// The minimum length is the magic plus three bytes, one terminator per field. Example: "TVKSHADR"
// + "a\0b\0c\0" is 14 bytes; stem starts at 8, entry at 10, profile at 12, and s ends at 14. Bytes
// after the third string are ignored.
bool ParseBlob(const void* bytecode, SIZE_T length, ShaderTag& tag) {
    if (!bytecode || length < sizeof kBlobMagic + 3) return false;
    const char* p = static_cast<const char*>(bytecode);
    // Requiring a final NUL guarantees that each string copied below stops inside the buffer.
    if (std::memcmp(p, kBlobMagic, sizeof kBlobMagic) != 0 || p[length - 1] != '\0') return false;
    const char* end = p + length;
    const char* s = p + sizeof kBlobMagic;
    std::string* fields[3] = {&tag.stem, &tag.entry, &tag.profile};
    for (std::string* f : fields) {
        // With fewer than three strings, s reaches end before all fields are filled and the blob
        // is refused.
        if (s >= end) return false;
        *f = s;
        s += f->size() + 1;
    }
    return true;
}

bool IsIdentChar(char c) {
    // The cast matters because passing a negative char to isalnum is undefined.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// True when `name` appears as a whole identifier followed (after blanks) by "(".
bool DeclaresFunction(const std::string& text, const std::string& name) {
    // Every occurrence counts, calls included. With name "VS", "myVS(" and "VS2(" are skipped as
    // parts of longer identifiers, while "VS (" matches.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        if (at > 0 && IsIdentChar(text[at - 1])) continue;
        size_t after = at + name.size();
        if (after < text.size() && IsIdentChar(text[after])) continue;
        while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after])))
            ++after;
        if (after < text.size() && text[after] == '(') return true;
    }
    return false;
}

ID3D10Blob* TextBlob(const std::string& text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    // The trailing NUL lets callers read the message as a C string; it is counted in the blob's
    // size.
    bytes.push_back(0);
    return new Blob(std::move(bytes));
}

} // namespace

// Only the last dot is cut: "shaders/foo.bar.hlsl" gives "foo.bar", and a name without a dot comes
// back whole.
std::string StemOf(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// ---- shader objects ----------------------------------------------------------------------------------

HRESULT Device::CreateVertexShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                                   ID3D11VertexShader** shader) {
    // Recorded before validation, so refused calls appear in the record too.
    D3D11SW_RECORD("CreateVertexShader", {Addr(bytecode), double(length)});
    ShaderTag tag;
    // rfind with position 0 is a prefix test, so both vs_4_0 and vs_5_0 pass.
    if (!ParseBlob(bytecode, length, tag) || tag.profile.rfind("vs_", 0) != 0) {
        Complain("CreateVertexShader: the byte code is not a compiled vertex shader");
        return E_INVALIDARG;
    }
    const ProgramEntry* program = FindProgram(tag.stem);
    if (!program) {
        Complain("CreateVertexShader: no built-in program for shader file \"%s\" (known: defaultshader, "
                 "textureshader, animationshader, camerashader, imguishader)",
                 tag.stem.c_str());
        return E_INVALIDARG;
    }
    // A null out pointer makes the call a validation check only; S_FALSE reports that the
    // arguments were valid.
    if (!shader) return S_FALSE;
    // Checked only after validation succeeds, so invalid calls never meet an injected failure.
    if (HRESULT hr = TakeInjectedFailure("CreateVertexShader"); FAILED(hr)) return hr;
    *shader = new VertexShader(program->vs, program->stem);
    return S_OK;
}

HRESULT Device::CreatePixelShader(const void* bytecode, SIZE_T length, ID3D11ClassLinkage*,
                                  ID3D11PixelShader** shader) {
    D3D11SW_RECORD("CreatePixelShader", {Addr(bytecode), double(length)});
    ShaderTag tag;
    if (!ParseBlob(bytecode, length, tag) || tag.profile.rfind("ps_", 0) != 0) {
        Complain("CreatePixelShader: the byte code is not a compiled pixel shader");
        return E_INVALIDARG;
    }
    const ProgramEntry* program = FindProgram(tag.stem);
    if (!program) {
        Complain("CreatePixelShader: no built-in program for shader file \"%s\" (known: defaultshader, "
                 "textureshader, animationshader, camerashader, imguishader)",
                 tag.stem.c_str());
        return E_INVALIDARG;
    }
    if (!shader) return S_FALSE;
    if (HRESULT hr = TakeInjectedFailure("CreatePixelShader"); FAILED(hr)) return hr;
    *shader = new PixelShader(program->ps, program->stem);
    return S_OK;
}

HRESULT Device::CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* bytecode,
                                  SIZE_T length, ID3D11InputLayout** layout) {
    if (Recording()) {
        // Per element: format, slot, offset, classification; the semantics in `text`, comma-separated.
        std::vector<double> args{double(count)};
        std::string semantics;
        for (UINT i = 0; elements && i < count; ++i) {
            const auto& e = elements[i];
            args.insert(args.end(), {double(e.Format), double(e.InputSlot), double(e.AlignedByteOffset),
                                     double(e.InputSlotClass)});
            if (i) semantics += ',';
            semantics += e.SemanticName ? e.SemanticName : "";
        }
        RecordCall("CreateInputLayout", std::move(args), nullptr, 0, std::move(semantics));
    }
    ShaderTag tag;
    const ProgramEntry* program = nullptr;
    // The bytecode must be a vertex-shader blob of a known stem; the assignment inside the
    // condition sets program for the check at the end.
    if (!ParseBlob(bytecode, length, tag) || tag.profile.rfind("vs_", 0) != 0 ||
        !(program = FindProgram(tag.stem))) {
        Complain("CreateInputLayout: the signature is not that of a known vertex shader");
        return E_INVALIDARG;
    }
    // 32 is Direct3D 11's limit on input elements.
    if (!elements || count == 0 || count > 32) return E_INVALIDARG;
    static const char* const kNames[kSemanticCount] = {
        "POSITION", "COLOR", "NORMAL", "TEXCOORD", "BLENDINDICES", "BLENDWEIGHT", "TEXTUREINDEX"};
    std::vector<LayoutElement> out;
    // Running end of each slot, used to place D3D11_APPEND_ALIGNED_ELEMENT. Example: appended
    // POSITION R32G32B32_FLOAT gets offset 0 and the end becomes 12; an appended TEXCOORD
    // R32G32_FLOAT then gets 12 and the end becomes 20.
    UINT slotEnd[D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT] = {};
    unsigned present = 0;
    for (UINT i = 0; i < count; ++i) {
        const auto& e = elements[i];
        if (!e.SemanticName || e.InputSlot >= D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT ||
            e.InputSlotClass != D3D11_INPUT_PER_VERTEX_DATA)
            return E_INVALIDARG;
        UINT size = 0;
        // Only these formats are accepted; every other format fails the whole layout.
        switch (e.Format) {
        case DXGI_FORMAT_R32G32B32A32_FLOAT:
        case DXGI_FORMAT_R32G32B32A32_UINT:
            size = 16;
            break;
        case DXGI_FORMAT_R32G32B32_FLOAT:
            size = 12;
            break;
        case DXGI_FORMAT_R32G32_FLOAT:
            size = 8;
            break;
        case DXGI_FORMAT_R32_FLOAT:
        case DXGI_FORMAT_R32_UINT:
        case DXGI_FORMAT_R8G8B8A8_UNORM:
            size = 4;
            break;
        default:
            Complain("CreateInputLayout: format %d of \"%s\" is not supported", int(e.Format),
                     e.SemanticName);
            return E_INVALIDARG;
        }
        const UINT offset =
            e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? slotEnd[e.InputSlot] : e.AlignedByteOffset;
        // An explicit offset also resets the slot's end, so a later appended element follows it
        // rather than the largest end seen so far.
        slotEnd[e.InputSlot] = offset + size;
        // Elements with a nonzero semantic index still advance slotEnd above, but they are not
        // kept.
        if (e.SemanticIndex != 0) continue;
        for (int s = 0; s < kSemanticCount; ++s) {
            if (strcasecmp(kNames[s], e.SemanticName) != 0) continue;
            out.push_back({Semantic(s), e.Format, e.InputSlot, offset});
            // Bit s stands for Semantic s, the same numbering as the mask from RequiredSemantics.
            present |= 1u << s;
        }
    }
    const unsigned required = RequiredSemantics(program->vs);
    // Extra inputs are allowed; only a missing required bit fails.
    if ((present & required) != required) {
        Complain("CreateInputLayout: the layout lacks inputs that the vertex shader of \"%s\" reads",
                 tag.stem.c_str());
        return E_INVALIDARG;
    }
    if (!layout) return S_FALSE;
    if (HRESULT hr = TakeInjectedFailure("CreateInputLayout"); FAILED(hr)) return hr;
    *layout = new InputLayout(std::move(out));
    return S_OK;
}

} // namespace d3d11sw

using namespace d3d11sw;

// ---- D3DX --------------------------------------------------------------------------------------------

HRESULT D3DX11CompileFromFileW(LPCWSTR srcFile, const D3D10_SHADER_MACRO*, LPD3D10INCLUDE,
                               LPCSTR functionName, LPCSTR profile, UINT flags1, UINT flags2,
                               ID3DX11ThreadPump* pump, ID3D10Blob** shader, ID3D10Blob** errorMessages,
                               HRESULT* result) {
    D3D11SW_RECORD("D3DX11CompileFromFileW", {double(flags1), double(flags2)}, nullptr, 0,
                   win32::ToUtf8(srcFile) + "|" + (functionName ? functionName : "") + "|" +
                       (profile ? profile : ""));
    // Outputs are cleared first so that every failure path leaves them null.
    if (shader) *shader = nullptr;
    if (errorMessages) *errorMessages = nullptr;
    // The lambda writes the optional result and returns the same HRESULT, so both report alike.
    auto finish = [&](HRESULT hr) {
        if (result) *result = hr;
        return hr;
    };
    // A thread pump is refused, so only synchronous calls are served.
    if (!srcFile || !functionName || !profile || !shader || pump) return finish(E_INVALIDARG);
    const std::string path = win32::NativePath(srcFile);
    std::ifstream file(path, std::ios::binary);
    if (!file) return finish(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // Shader sources take kilobytes: a larger file is damage, refused before minutes of reading it.
    constexpr std::uintmax_t kMaxSourceBytes = std::uintmax_t(16) << 20;
    std::error_code sizeError;
    // 16 << 20 is 16 MiB. If the size query fails, nothing is refused here and the file is read in
    // full.
    if (const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
        !sizeError && size > kMaxSourceBytes) {
        if (errorMessages)
            *errorMessages = TextBlob(path + ": error X1000: the source file is larger than 16 MiB\n");
        return finish(E_FAIL);
    }
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    const std::string prof = profile;
    // Only these four exact profiles are accepted; "vs_5_1", for example, fails with X3523.
    if (prof != "vs_5_0" && prof != "ps_5_0" && prof != "vs_4_0" && prof != "ps_4_0") {
        if (errorMessages) *errorMessages = TextBlob(path + ": error X3523: invalid target '" + prof + "'\n");
        return finish(E_FAIL);
    }
    if (!DeclaresFunction(source, functionName)) {
        if (errorMessages)
            *errorMessages =
                TextBlob(path + "(1,1): error X3501: '" + functionName + "': entrypoint not found\n");
        return finish(E_FAIL);
    }
    // Built in the same layout ParseBlob reads. Example: "shaders/TextureShader.hlsl" with "main"
    // and "vs_5_0" gives stem "TextureShader", which FindProgram matches case-insensitively.
    std::vector<uint8_t> bytes(kBlobMagic, kBlobMagic + sizeof kBlobMagic);
    for (const std::string& field : {StemOf(path), std::string(functionName), prof}) {
        bytes.insert(bytes.end(), field.begin(), field.end());
        bytes.push_back(0);
    }
    *shader = new Blob(std::move(bytes));
    return finish(S_OK);
}

HRESULT D3DX11CreateShaderResourceViewFromFileW(ID3D11Device* device, LPCWSTR srcFile,
                                                D3DX11_IMAGE_LOAD_INFO*, ID3DX11ThreadPump* pump,
                                                ID3D11ShaderResourceView** view, HRESULT* result) {
    D3D11SW_RECORD("D3DX11CreateShaderResourceViewFromFileW", {}, nullptr, 0, win32::ToUtf8(srcFile));
    if (view) *view = nullptr;
    auto finish = [&](HRESULT hr) {
        if (result) *result = hr;
        return hr;
    };
    if (!device || !srcFile || !view || pump) return finish(E_INVALIDARG);
    const std::string path = win32::NativePath(srcFile);
    std::error_code ec;
    // Also false for a path that is missing or cannot be checked, so these cases report
    // file-not-found as well.
    if (!std::filesystem::is_regular_file(path, ec)) return finish(D3D11_ERROR_FILE_NOT_FOUND);
    int w = 0, h = 0, channels = 0;
    // Asking for 4 components makes stb expand any image to RGBA8; channels receives the file's
    // own count, which is not used.
    stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &channels, 4);
    if (!pixels) return finish(D3DX11_ERR_INVALID_DATA);
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = UINT(w);
    desc.Height = UINT(h);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    // Rows are tightly packed, 4 bytes per pixel; the slice pitch is not used for a 2D texture.
    const D3D11_SUBRESOURCE_DATA data{pixels, UINT(w) * 4, 0};
    ID3D11Texture2D* texture = nullptr;
    HRESULT hr = device->CreateTexture2D(&desc, &data, &texture);
    // The pixels are freed once CreateTexture2D returns, whether or not it succeeded.
    stbi_image_free(pixels);
    if (FAILED(hr)) return finish(hr);
    hr = device->CreateShaderResourceView(texture, nullptr, view);
    // The view holds its own reference on the texture, so dropping this one leaves the texture
    // alive for as long as the view lives. If view creation failed, this release leaves the
    // texture with no public references.
    texture->Release();
    return finish(hr);
}

D3DXMATRIX* D3DXMatrixPerspectiveFovRH(D3DXMATRIX* out, FLOAT fovY, FLOAT aspect, FLOAT zn, FLOAT zf) {
    if (!out) return out;
    // ys is cot(fovY/2): fovY = π/2 gives 1, and aspect 16/9 then gives xs = 0.5625.
    const float ys = 1.0f / std::tan(fovY * 0.5f);
    const float xs = ys / aspect;
    std::memset(out, 0, sizeof *out);
    out->_11 = xs;
    out->_22 = ys;
    out->_33 = zf / (zn - zf);
    // With row vectors this puts -z into w, for a right-handed view looking down -z.
    out->_34 = -1.0f;
    // Together with _33, this maps z = -zn to depth 0 and z = -zf to depth 1. At -zf, clip z =
    // zf·(zn-zf)/(zn-zf) = zf and w = zf, which gives 1.
    out->_43 = zn * zf / (zn - zf);
    return out;
}
