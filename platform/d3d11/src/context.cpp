/*
 * Implements the device context on the software rasteriser. Its setters record each call when
 * recording is on and keep references to the bound objects. Draw and DrawIndexed gather indices
 * and go through Run, which checks the bound state, shades each distinct vertex right away and
 * builds a RasterJob. Triangle draws are queued per colour/depth target pair, together with any
 * clear of that pair, so that workers can clear and draw band by band. Submit hands that queue to
 * the workers and waits for the previous submission. Flush waits for all of it and releases the
 * textures held for it; CPU reads and writes of textures call it first.
 */
#include "raster.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace d3d11sw {

namespace {
template <class Impl, class Interface> Impl* Cast(Interface* p) {
    return static_cast<Impl*>(p);
}
} // namespace

namespace {
// Records start, count, then one address per item, 0 for every item when the array is null; start
// 2 with two buffers gives {2, 2, a, b}.
template <class T> void RecordList(const char* name, UINT start, UINT count, T* const* items) {
    if (!Recording()) return;
    std::vector<double> args{double(start), double(count)};
    for (UINT i = 0; i < count; ++i)
        args.push_back(items ? Addr(items[i]) : 0.0);
    RecordCall(name, std::move(args));
}
} // namespace

namespace {
// Every live context, so that the test controls can finish queued work before reading textures.
std::mutex g_contextsLock;
// Guarded by g_contextsLock; contexts add themselves on construction and remove themselves on
// destruction.
std::vector<Context*> g_contexts;
} // namespace

Context::Context(Device& device) : device_(device), queue_(std::make_unique<RasterQueue>()) {
    std::lock_guard<std::mutex> lock(g_contextsLock);
    g_contexts.push_back(this);
}

Context::~Context() {
    {
        std::lock_guard<std::mutex> lock(g_contextsLock);
        // The constructor registered this context, so find always reaches it here.
        g_contexts.erase(std::find(g_contexts.begin(), g_contexts.end(), this));
    }
    // Nobody can look at the results any more: drop the queued work, but let the threads finish
    // what they have (it draws into the textures released below).
    queue_->draws.clear();
    // Finish waits for work already handed to the workers, which still writes into the held
    // textures, before they are released below.
    d3d11sw::Finish(ticket_);
    for (Object* o : held_)
        o->ReleaseInternal();
}

void FlushAllContexts() {
    std::lock_guard<std::mutex> lock(g_contextsLock);
    for (Context* c : g_contexts)
        c->Flush();
}

// The internal reference keeps a texture that queued work draws into or samples alive until Flush
// or the destructor releases it.
void Context::Hold(Object* o) {
    o->AddInternal();
    held_.push_back(o);
}

void Context::Submit() {
    // One target's work at a time runs beside the caller: the caller then joins the work before it.
    // Running further ahead leaves a worker drawing alone for long stretches, and on a machine that
    // others share the scheduler then stalls it more often just when the caller needs its result.
    const uint64_t before = ticket_;
    RasterQueue& q = *queue_;
    // A depth clear with nothing drawn after it waits on its texture (see DeferDepthClear).
    if (q.clearDepth && q.draws.empty() && queueDepth_) {
        queueDepth_->DeferDepthClear(q.depthValue);
        q.clearDepth = false;
    }
    // The first work on a colour target since a frame of it went to a window only (a discarded back
    // buffer's): drawn in scratch bands again, it leaves the memory alone; starting with a clear of all
    // of it, it replaces that frame; anything else draws over the frame, which must be back first.
    if (!q.Empty() && queueColour_ && !q.ColourInScratch()) {
        if (q.clearColour)
            queueColour_->SetFrameWindow(0);
        else
            queueColour_->BringFrameBack();
    }
    // ticket_ never goes down, so the Finish(ticket_) in Flush and the destructor covers every
    // submission made so far.
    if (!queue_->Empty()) ticket_ = std::max(ticket_, d3d11sw::Submit(*queue_));
    queue_->draws.clear();
    d3d11sw::Finish(before);
}

// After Flush no submitted work is running, ticket_ 0 marks that nothing is outstanding, and every
// texture held for queued work has been released.
void Context::Flush() {
    Submit();
    d3d11sw::Finish(ticket_);
    ticket_ = 0;
    for (Object* o : held_)
        o->ReleaseInternal();
    held_.clear();
}

// The queue matches when it targets the same colour memory and the same depth memory. After a
// deferred depth clear (discardDepth), only draws without depth may join, because the depth the
// queued draws leave is about to be replaced.
bool Context::Joins(const uint32_t* colour, const float* depth) const {
    const RasterQueue& q = *queue_;
    return q.colour == colour && (q.discardDepth ? depth == nullptr : q.depth == depth);
}

// Points the queue at the bound targets (finishing work queued for others); false when they cannot
// share a queue (nothing bound, or colour and depth of different sizes).
bool Context::QueueOnBoundTargets() {
    // Only render target slot 0 is drawn to.
    Texture2D* colour = targets_[0] ? targets_[0]->Texture() : nullptr;
    Texture2D* depth = depth_ ? depth_->Texture() : nullptr;
    if (!colour && !depth) return false;
    if (colour && depth && (colour->Width() != depth->Width() || colour->Height() != depth->Height()))
        return false;
    uint32_t* c = colour ? colour->Colour() : nullptr;
    float* d = depth ? depth->Depth() : nullptr;
    RasterQueue& q = *queue_;
    // Work queued for other targets is submitted first, so the queue is empty and can be pointed
    // at the new pair.
    if (!q.Empty() && !Joins(c, d)) Submit();
    if (q.Empty()) {
        const Texture2D* t = colour ? colour : depth;
        q.colour = c;
        q.depth = d;
        // With both targets bound the sizes were checked equal above, so the colour texture's size
        // stands for both.
        q.pitch = t->Width();
        q.height = t->Height();
        if (colour) Hold(colour);
        if (depth) Hold(depth);
        queueColour_ = colour;
        queueDepth_ = depth;
        // A depth clear the texture deferred earlier is taken back into the queue, so that workers
        // apply it band by band before the draws.
        if (depth && depth->TakeDepthClear(q.depthValue)) q.clearDepth = true;
    }
    return true;
}

// When the queue draws into target's colour, the rows callback and the discard flag are handed to
// it, and the result says whether the rows are drawn in scratch bands or in the texture. Otherwise
// the result is No. The queue is flushed either way.
Context::Visited Context::FlushVisitingRows(Texture2D* target,
                                            const std::function<void(const uint32_t*, int, int)>& rows,
                                            bool discard) {
    RasterQueue& q = *queue_;
    Visited visited = Visited::No;
    if (!q.Empty() && q.colour == target->Colour()) {
        q.afterBand = rows, q.discardColour = discard;
        visited = q.ColourInScratch() ? Visited::InScratch : Visited::InTarget;
    }
    Flush();
    return visited;
}

// Only IUnknown and ID3D11DeviceContext are answered. Any other interface yields E_NOINTERFACE
// with *out cleared.
HRESULT Context::QueryInterface(REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceContext) {
        AddRef();
        *out = this;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG Context::AddRef() {
    return ++refs_;
}

// Reaching zero does not delete the context: the device decides through MaybeDestroy whether it
// and its context go.
ULONG Context::Release() {
    const ULONG left = --refs_;
    if (left == 0) device_.MaybeDestroy();
    return left;
}

// ---- state -------------------------------------------------------------------------------------------

void Context::VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
    RecordList("VSSetConstantBuffers", start, count, buffers);
    // Slots past the API count are ignored: start 12 with four buffers sets slots 12 and 13 and
    // drops the other two. A null array unbinds the slots.
    for (UINT i = 0; i < count && start + i < D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT; ++i)
        vsConstants_[start + i].Reset(buffers ? Cast<Buffer>(buffers[i]) : nullptr);
}

void Context::PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) {
    RecordList("PSSetConstantBuffers", start, count, buffers);
    for (UINT i = 0; i < count && start + i < D3D11_COMMONSHADER_CONSTANT_BUFFER_API_SLOT_COUNT; ++i)
        psConstants_[start + i].Reset(buffers ? Cast<Buffer>(buffers[i]) : nullptr);
}

void Context::PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) {
    RecordList("PSSetShaderResources", start, count, views);
    // The same clamping as the constant buffers, against kTextureSlots.
    for (UINT i = 0; i < count && start + i < UINT(kTextureSlots); ++i)
        psViews_[start + i].Reset(views ? static_cast<ShaderResourceView*>(views[i]) : nullptr);
}

void Context::PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) {
    RecordList("PSSetSamplers", start, count, samplers);
    for (UINT i = 0; i < count && start + i < D3D11_COMMONSHADER_SAMPLER_SLOT_COUNT; ++i)
        psSamplers_[start + i].Reset(samplers ? Cast<SamplerState>(samplers[i]) : nullptr);
}

// Class instances are ignored; only the shader is bound.
void Context::PSSetShader(ID3D11PixelShader* shader, ID3D11ClassInstance* const*, UINT) {
    D3D11SW_RECORD("PSSetShader", {Addr(shader)});
    ps_.Reset(Cast<PixelShader>(shader));
}

void Context::VSSetShader(ID3D11VertexShader* shader, ID3D11ClassInstance* const*, UINT) {
    D3D11SW_RECORD("VSSetShader", {Addr(shader)});
    vs_.Reset(Cast<VertexShader>(shader));
}

void Context::IASetInputLayout(ID3D11InputLayout* layout) {
    D3D11SW_RECORD("IASetInputLayout", {Addr(layout)});
    layout_.Reset(Cast<InputLayout>(layout));
}

void Context::IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                                 const UINT* offsets) {
    // Each slot records a triple of buffer address, stride and offset, with 0 for any null array.
    if (Recording()) {
        std::vector<double> args{double(start), double(count)};
        for (UINT i = 0; i < count; ++i)
            args.insert(args.end(), {buffers ? Addr(buffers[i]) : 0.0, strides ? double(strides[i]) : 0.0,
                                     offsets ? double(offsets[i]) : 0.0});
        RecordCall("IASetVertexBuffers", std::move(args));
    }
    // A null stride or offset array leaves the slot's stride or offset at 0.
    for (UINT i = 0; i < count && start + i < D3D11_IA_VERTEX_INPUT_RESOURCE_SLOT_COUNT; ++i) {
        VertexStream& s = streams_[start + i];
        s.buffer.Reset(buffers ? Cast<Buffer>(buffers[i]) : nullptr);
        s.stride = strides ? strides[i] : 0;
        s.offset = offsets ? offsets[i] : 0;
    }
}

void Context::IASetIndexBuffer(ID3D11Buffer* buffer, DXGI_FORMAT format, UINT offset) {
    D3D11SW_RECORD("IASetIndexBuffer", {Addr(buffer), double(format), double(offset)});
    indexBuffer_.Reset(Cast<Buffer>(buffer));
    indexFormat_ = format;
    indexOffset_ = offset;
}

void Context::IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) {
    D3D11SW_RECORD("IASetPrimitiveTopology", {double(topology)});
    topology_ = topology;
}

void Context::OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views,
                                 ID3D11DepthStencilView* depth) {
    if (Recording()) {
        std::vector<double> args{double(count)};
        for (UINT i = 0; i < count; ++i)
            args.push_back(views ? Addr(views[i]) : 0.0);
        args.push_back(Addr(depth));
        RecordCall("OMSetRenderTargets", std::move(args));
    }
    // Every slot is reset, so slots at or past count are unbound.
    for (UINT i = 0; i < D3D11_SIMULTANEOUS_RENDER_TARGET_COUNT; ++i)
        targets_[i].Reset(i < count && views ? static_cast<RenderTargetView*>(views[i]) : nullptr);
    depth_.Reset(static_cast<DepthStencilView*>(depth));
    // Work for targets the next draws cannot join starts now, beside the caller.
    Texture2D* c = targets_[0] ? targets_[0]->Texture() : nullptr;
    Texture2D* d = depth_ ? depth_->Texture() : nullptr;
    // Queued work the new targets cannot join is submitted now. If they can join, the queue keeps
    // filling.
    if (!queue_->Empty() && !Joins(c ? c->Colour() : nullptr, d ? d->Depth() : nullptr)) Submit();
}

void Context::OMSetBlendState(ID3D11BlendState* state, const FLOAT factor[4], UINT sampleMask) {
    if (Recording()) {
        std::vector<double> args{Addr(state)};
        for (int i = 0; i < 4; ++i)
            args.push_back(factor ? double(factor[i]) : -1.0);
        args.push_back(double(sampleMask));
        RecordCall("OMSetBlendState", std::move(args));
    }
    blend_.Reset(Cast<BlendState>(state));
    // A null factor means (1, 1, 1, 1).
    for (int i = 0; i < 4; ++i)
        blendFactor_[i] = factor ? factor[i] : 1.0f;
}

void Context::RSSetState(ID3D11RasterizerState* state) {
    D3D11SW_RECORD("RSSetState", {Addr(state)});
    rasterizer_.Reset(Cast<RasterizerState>(state));
}

void Context::RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) {
    if (Recording()) {
        std::vector<double> args{double(count)};
        for (UINT i = 0; viewports && i < count; ++i) {
            const D3D11_VIEWPORT& v = viewports[i];
            args.insert(args.end(), {v.TopLeftX, v.TopLeftY, v.Width, v.Height, v.MinDepth, v.MaxDepth});
        }
        RecordCall("RSSetViewports", std::move(args));
    }
    // A null array with any count stores no viewports, and Run then draws nothing. Run uses only
    // the first viewport.
    viewports_.assign(viewports, viewports + (viewports ? count : 0));
}

void Context::RSSetScissorRects(UINT count, const D3D11_RECT* rects) {
    // Scissors are not recorded. Run uses only the first one, and only when the rasterizer state
    // enables scissoring.
    scissors_.assign(rects, rects + (rects ? count : 0));
}

// ---- data ------------------------------------------------------------------------------------------

HRESULT Context::Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT,
                     D3D11_MAPPED_SUBRESOURCE* mapped) {
    // Only subresource 0 of a buffer can be mapped; textures and a null mapped pointer give
    // E_INVALIDARG.
    Buffer* buffer = AsBuffer(resource);
    if (!buffer || subresource != 0 || !mapped) return E_INVALIDARG;
    const auto& d = buffer->Desc();
    // Every map type except READ counts as a write and needs CPU write access; READ_WRITE needs
    // both kinds of access.
    const bool write = type != D3D11_MAP_READ;
    const bool read = type == D3D11_MAP_READ || type == D3D11_MAP_READ_WRITE;
    if (write && !(d.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE)) return E_INVALIDARG;
    if (read && !(d.CPUAccessFlags & D3D11_CPU_ACCESS_READ)) return E_INVALIDARG;
    if ((type == D3D11_MAP_WRITE_DISCARD || type == D3D11_MAP_WRITE_NO_OVERWRITE) &&
        d.Usage != D3D11_USAGE_DYNAMIC)
        return E_INVALIDARG;
    // Draws complete before they return, so the discarded contents can be handed out again.
    mapped->pData = buffer->Data();
    // The buffer is one row, so both pitches are its byte size.
    mapped->RowPitch = UINT(buffer->Size());
    mapped->DepthPitch = UINT(buffer->Size());
    return S_OK;
}

// Map hands out the buffer's own storage, so there is nothing to copy back.
void Context::Unmap(ID3D11Resource*, UINT) {}

void Context::UpdateSubresource(ID3D11Resource* resource, UINT subresource, const D3D11_BOX* box,
                                const void* data, UINT rowPitch, UINT depthPitch) {
    if (Recording()) {
        // The bytes a whole-buffer update takes; texture and boxed updates record no bytes.
        Buffer* b = AsBuffer(resource);
        // Whole-buffer updates record Size() bytes from data.
        RecordCall("UpdateSubresource",
                   {Addr(resource), double(subresource), Addr(box), double(rowPitch), double(depthPitch)},
                   data, b && !box ? b->Size() : 0);
    }
    // A null data pointer or a subresource other than 0 changes nothing.
    if (!data || subresource != 0) return;
    if (Buffer* b = AsBuffer(resource)) {
        if (b->Desc().Usage != D3D11_USAGE_DEFAULT) {
            Complain("UpdateSubresource: only default-usage buffers can be updated");
            return;
        }
        if (!box) {
            std::memcpy(b->Data(), data, b->Size());
            return;
        }
        // Constant buffers are updated whole on the platform; other buffers take the box's byte range.
        if ((b->Desc().BindFlags & D3D11_BIND_CONSTANT_BUFFER) || box->right > b->Size() ||
            box->left >= box->right)
            return;
        std::memcpy(b->Data() + box->left, data, box->right - box->left);
        return;
    }
    if (Texture2D* t = AsTexture(resource)) {
        // Queued draws must finish before the CPU overwrites texels they may still write.
        Flush();
        if (t->IsDepth() || t->Desc().Usage != D3D11_USAGE_DEFAULT) return;
        UINT x0 = 0, y0 = 0, x1 = t->Desc().Width, y1 = t->Desc().Height;
        if (box) x0 = box->left, y0 = box->top, x1 = box->right, y1 = box->bottom;
        // Texels are 4 bytes, so a 10-texel-wide box needs a row pitch of at least 40.
        if (x1 > t->Desc().Width || y1 > t->Desc().Height || x0 >= x1 || y0 >= y1 || rowPitch < (x1 - x0) * 4)
            return;
        // A frame that went only to the window is put back first, so texels outside the box keep
        // it.
        t->BringFrameBack();
        const auto* src = static_cast<const uint8_t*>(data);
        for (UINT y = y0; y < y1; ++y)
            std::memcpy(t->Colour() + size_t(y) * t->Desc().Width + x0, src + size_t(y - y0) * rowPitch,
                        size_t(x1 - x0) * 4);
    }
}

void Context::ClearRenderTargetView(ID3D11RenderTargetView* view, const FLOAT color[4]) {
    if (color) D3D11SW_RECORD("ClearRenderTargetView", {Addr(view), color[0], color[1], color[2], color[3]});
    if (!view || !color) return;
    Texture2D* t = static_cast<RenderTargetView*>(view)->Texture();
    // NaN and values up to 0 give 0, values from 1 give 255, and others round: 0.5 gives 127.5 +
    // 0.5, stored as 128.
    auto unorm = [](float v) -> uint32_t {
        if (!(v > 0)) return 0;
        if (v >= 1) return 255;
        return uint32_t(v * 255.0f + 0.5f);
    };
    const uint32_t packed =
        unorm(color[0]) | unorm(color[1]) << 8 | unorm(color[2]) << 16 | unorm(color[3]) << 24;
    // A clear of the bound target joins the queue (after the draws before it), so that each band is
    // cleared just before it is drawn.
    if (targets_[0] && targets_[0]->Texture() == t) {
        if (!queue_->draws.empty()) Submit();
        if (QueueOnBoundTargets()) {
            queue_->clearColour = true;
            queue_->colourValue = packed;
            return;
        }
    }
    // A clear that cannot be queued runs now on the CPU; the whole memory is replaced, so any
    // window-only frame is forgotten.
    Flush();
    t->SetFrameWindow(0);
    Fill(t->Colour(), size_t(t->Width()) * size_t(t->Height()), packed);
}

void Context::ClearDepthStencilView(ID3D11DepthStencilView* view, UINT flags, FLOAT depth, UINT8 stencil) {
    D3D11SW_RECORD("ClearDepthStencilView", {Addr(view), double(flags), depth, double(stencil)});
    if (!view || !(flags & D3D11_CLEAR_DEPTH)) return;
    Texture2D* t = static_cast<DepthStencilView*>(view)->Texture();
    // The depth value is clamped to 0..1, so a clear to 2.0 stores 1.0.
    const float value = std::clamp(depth, 0.0f, 1.0f);
    if (depth_ && depth_->Texture() == t) {
        // Nothing can read the depth the queued draws leave between them and this clear: the clear waits
        // on the texture, and draws without depth may still join them.
        if (!queue_->draws.empty() && queue_->depth == t->Depth()) {
            queue_->discardDepth = true;
            t->DeferDepthClear(value);
            return;
        }
        // With no draws pending on this depth, the clear joins the queue like a colour clear.
        if (QueueOnBoundTargets()) {
            queue_->clearDepth = true;
            queue_->depthValue = value;
            return;
        }
    }
    Flush();
    // A clear the texture deferred earlier is superseded by this fill.
    t->DropDepthClear();
    Fill(t->Depth(), size_t(t->Width()) * size_t(t->Height()), value);
}

// ---- drawing ---------------------------------------------------------------------------------------

void Context::DrawIndexed(UINT indexCount, UINT startIndex, INT baseVertex) {
    D3D11SW_RECORD("DrawIndexed", {double(indexCount), double(startIndex), double(baseVertex)});
    if (indexCount == 0) return;
    if (!indexBuffer_ || (indexFormat_ != DXGI_FORMAT_R32_UINT && indexFormat_ != DXGI_FORMAT_R16_UINT)) {
        Complain("DrawIndexed: no index buffer of R32_UINT or R16_UINT bound");
        return;
    }
    // Bytes per index: 4 for R32_UINT, 2 for R16_UINT.
    const size_t size = indexFormat_ == DXGI_FORMAT_R32_UINT ? 4 : 2;
    const uint8_t* base = indexBuffer_->Data();
    const size_t bytes = indexBuffer_->Size();
    // Indices past the end of the buffer read as 0 and only make degenerate primitives: stop there.
    const size_t available = bytes > indexOffset_ ? (bytes - indexOffset_) / size : 0;
    if (startIndex >= available) return;
    indexCount = UINT(std::min<size_t>(indexCount, available - startIndex));
    indexScratch_.resize(indexCount);
    for (UINT i = 0; i < indexCount; ++i) {
        const size_t at = indexOffset_ + (size_t(startIndex) + i) * size;
        uint32_t v = 0;
        // Reads past the end of the index buffer give index 0, as on the platform.
        if (at + size <= bytes) {
            if (size == 4) {
                std::memcpy(&v, base + at, 4);
            } else {
                uint16_t s;
                std::memcpy(&s, base + at, 2);
                v = s;
            }
        }
        // baseVertex is added in 64 bits and truncated to 32: index 5 with baseVertex -10 gives
        // 0xFFFFFFFB.
        indexScratch_[i] = uint32_t(int64_t(v) + baseVertex);
    }
    // startVertex is 0 because the indices already include baseVertex.
    Run(indexCount, indexScratch_.data(), 0);
}

void Context::Draw(UINT vertexCount, UINT startVertex) {
    D3D11SW_RECORD("Draw", {double(vertexCount), double(startVertex)});
    if (vertexCount == 0) return;
    // More vertices than any buffer can hold is a caller's fault; refuse it rather than allocate for it.
    if (vertexCount > (1u << 26)) {
        Complain("Draw: %u vertices is more than a vertex buffer can hold", vertexCount);
        return;
    }
    Run(vertexCount, nullptr, startVertex);
}

namespace {

// Formats not listed leave out unchanged, so the attribute keeps the default Run set.
void Decode(DXGI_FORMAT format, const uint8_t* p, Attr& out) {
    switch (format) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
        std::memcpy(out.f, p, 16);
        return;
    case DXGI_FORMAT_R32G32B32_FLOAT:
        std::memcpy(out.f, p, 12);
        return;
    case DXGI_FORMAT_R32G32_FLOAT:
        std::memcpy(out.f, p, 8);
        return;
    case DXGI_FORMAT_R32_FLOAT:
        std::memcpy(out.f, p, 4);
        return;
    case DXGI_FORMAT_R32G32B32A32_UINT:
        std::memcpy(out.u, p, 16);
        return;
    case DXGI_FORMAT_R32_UINT:
        std::memcpy(out.u, p, 4);
        return;
    case DXGI_FORMAT_R8G8B8A8_UNORM:
        for (int i = 0; i < 4; ++i)
            out.f[i] = float(p[i]) / 255.0f;
        return;
    default:
        return;
    }
}

// Formats not listed, such as R32_FLOAT, R32_UINT and R8G8B8A8_UNORM, take 4 bytes; Run uses this
// to check that a read stays inside the buffer.
size_t FormatSize(DXGI_FORMAT format) {
    switch (format) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
    case DXGI_FORMAT_R32G32B32A32_UINT:
        return 16;
    case DXGI_FORMAT_R32G32B32_FLOAT:
        return 12;
    case DXGI_FORMAT_R32G32_FLOAT:
        return 8;
    default:
        return 4;
    }
}

bool IsUintFormat(DXGI_FORMAT f) {
    return f == DXGI_FORMAT_R32G32B32A32_UINT || f == DXGI_FORMAT_R32_UINT;
}

// An unbound slot gives an empty block.
ConstantBlock Block(const Bound<Buffer>& b) {
    ConstantBlock c;
    if (b) c.data = b->Data(), c.size = b->Size();
    return c;
}

} // namespace

// Checks the bound state, shades each distinct vertex, and then either draws lines at once or
// queues the set-up triangles. Each failed check complains or simply returns, and nothing is
// drawn.
void Context::Run(UINT count, const uint32_t* indices, UINT startVertex) {
    const bool triangles = topology_ == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
    if (!triangles && topology_ != D3D11_PRIMITIVE_TOPOLOGY_LINELIST) {
        Complain("draw: primitive topology %d is not supported", int(topology_));
        return;
    }
    if (!vs_ || !ps_ || !layout_) {
        Complain("draw: vertex shader, pixel shader and input layout must be bound");
        return;
    }
    if (!Compatible(vs_->program, ps_->program)) {
        Complain("draw: vertex shader of \"%s\" does not feed pixel shader of \"%s\"", vs_->stem.c_str(),
                 ps_->stem.c_str());
        return;
    }
    // Semantics are bits: an element with semantic 3 sets bit 3, and every bit the shader requires
    // must be present.
    const unsigned required = RequiredSemantics(vs_->program);
    unsigned present = 0;
    for (const LayoutElement& e : layout_->elements)
        present |= 1u << e.semantic;
    if ((present & required) != required) {
        Complain("draw: the input layout lacks inputs of the vertex shader of \"%s\"", vs_->stem.c_str());
        return;
    }

    Texture2D* colour = targets_[0] ? targets_[0]->Texture() : nullptr;
    Texture2D* depth = depth_ ? depth_->Texture() : nullptr;
    // With no target bound, the draw does nothing and is not counted.
    if (!colour && !depth) return;
    if (colour && depth && (colour->Width() != depth->Width() || colour->Height() != depth->Height())) {
        Complain("draw: render target and depth buffer differ in size");
        return;
    }
    // Without a viewport nothing is rasterised, as on the platform.
    if (viewports_.empty() || !(viewports_[0].Width > 0) || !(viewports_[0].Height > 0)) return;

    RasterJob job;
    const Texture2D* target = colour ? colour : depth;
    job.colour = colour ? colour->Colour() : nullptr;
    job.depth = depth ? depth->Depth() : nullptr;
    job.pitch = target->Width();
    const D3D11_VIEWPORT& vp = viewports_[0];
    job.viewport = vp;
    // The clip rectangle is the viewport cut to the target, widened to whole pixels: viewport x
    // 10.5 to 20.2 clips columns 10 up to 21.
    float x0 = std::max(vp.TopLeftX, 0.0f), y0 = std::max(vp.TopLeftY, 0.0f);
    float x1 = std::min(vp.TopLeftX + vp.Width, float(target->Width()));
    float y1 = std::min(vp.TopLeftY + vp.Height, float(target->Height()));
    // Used when no rasterizer state is bound: solid fill, back-face culling, clockwise front
    // faces, depth clipping on, scissor off.
    static const D3D11_RASTERIZER_DESC kDefaultRasterizer = {
        D3D11_FILL_SOLID, D3D11_CULL_BACK, FALSE, 0, 0.0f, 0.0f, TRUE, FALSE, FALSE, FALSE};
    const D3D11_RASTERIZER_DESC& rs = rasterizer_ ? rasterizer_->desc : kDefaultRasterizer;
    job.clipX0 = int(std::floor(x0));
    job.clipY0 = int(std::floor(y0));
    job.clipX1 = int(std::ceil(x1));
    job.clipY1 = int(std::ceil(y1));
    if (rs.ScissorEnable) {
        // With scissoring enabled and no rectangle set, nothing is drawn.
        if (scissors_.empty()) return;
        const D3D11_RECT& r = scissors_[0];
        job.clipX0 = std::max<int>(job.clipX0, r.left);
        job.clipY0 = std::max<int>(job.clipY0, r.top);
        job.clipX1 = std::min<int>(job.clipX1, r.right);
        job.clipY1 = std::min<int>(job.clipY1, r.bottom);
    }
    if (job.clipX0 >= job.clipX1 || job.clipY0 >= job.clipY1) return;
    job.width = job.pitch;
    // A whole-pixel viewport corner inside the target becomes the job's origin. Example: corner
    // (16, 8) with pitch 640 moves the pointers by 8 * 640 + 16 = 5136 texels and gives a width of
    // 624. The clip rectangle is shifted by the same amounts.
    if (vp.TopLeftX == std::floor(vp.TopLeftX) && vp.TopLeftY == std::floor(vp.TopLeftY) &&
        vp.TopLeftX >= 0 && vp.TopLeftY >= 0 && vp.TopLeftX < float(target->Width()) &&
        vp.TopLeftY < float(target->Height())) {
        job.originX = int(vp.TopLeftX);
        job.originY = int(vp.TopLeftY);
        job.viewport.TopLeftX = job.viewport.TopLeftY = 0.0f;
        job.clipX0 -= job.originX, job.clipX1 -= job.originX;
        job.clipY0 -= job.originY, job.clipY1 -= job.originY;
        const size_t corner = size_t(job.originY) * size_t(job.pitch) + size_t(job.originX);
        if (job.colour) job.colour += corner;
        if (job.depth) job.depth += corner;
        job.width = job.pitch - job.originX;
    }
    job.cull = rs.CullMode;
    job.frontCounterClockwise = rs.FrontCounterClockwise != FALSE;
    job.depthClip = rs.DepthClipEnable != FALSE;
    if (blend_ && blend_->desc.RenderTarget[0].BlendEnable) {
        job.blend = true;
        job.blendDesc = blend_->desc.RenderTarget[0];
    }
    // Only the four channel bits are kept. Without a blend state all channels are written.
    job.writeMask = blend_ ? blend_->desc.RenderTarget[0].RenderTargetWriteMask & 0x0F : 0x0F;
    std::memcpy(job.blendFactor, blendFactor_, sizeof blendFactor_);
    job.varyings = VaryingCount(vs_->program);
    job.lastFlat = LastVaryingFlat(vs_->program);
    job.program = ps_->program;
    // Only the Scene pixel program takes the vertex colour.
    job.vertexColour = ps_->program == PsProgram::Scene;

    // A sampled texture whose frame went only to a window has the frame put back before it is
    // read.
    if (psViews_[0]) psViews_[0]->Texture()->BringFrameBack();
    VsUniforms vsu;
    // The vertex stage reads constant slots 0 and 3, and the pixel stage slots 1 and 2 with view
    // and sampler 0.
    PrepareVs(vsu, vs_->program, Block(vsConstants_[0]), Block(vsConstants_[3]));
    // The pixel uniforms go on the heap because the queued draw owns them after this call returns.
    auto psu = std::make_unique<PsUniforms>();
    PreparePs(*psu, ps_->program, Block(psConstants_[1]), Block(psConstants_[2]), psViews_[0].get(),
              psSamplers_[0].get());
    job.ps = psu.get();

    // Vertex stage, once per distinct vertex of the draw.
    uint32_t lo = startVertex, hi = startVertex + count - 1;
    if (indices) {
        lo = *std::min_element(indices, indices + count);
        hi = *std::max_element(indices, indices + count);
    }
    // A per-index slot table is used when the index range is small next to the count. Six indices
    // over 0..3 give a range of 3 < 88, so four slots are used. Indices 0 and 1000000 disable the
    // table, and every index is then shaded anew.
    const bool cached = uint64_t(hi) - lo < (uint64_t(count) * 4 + 64);
    std::vector<int32_t> slot(cached ? size_t(hi - lo + 1) : 0, -1);
    std::vector<ClipVertex> vertices;
    std::vector<uint32_t> order(count);
    vertices.reserve(count);
    // Returns the position of the shaded vertex in vertices.
    auto shade = [&](uint32_t index) {
        VSInput in{};
        for (int s = 0; s < kSemanticCount; ++s)
            in.a[s] = Attr{{0, 0, 0, 1}};
        for (const LayoutElement& e : layout_->elements) {
            // Integer formats default to (0, 0, 0, 1) as integers. An element whose stream has no
            // buffer keeps that default.
            if (IsUintFormat(e.format)) in.a[e.semantic] = Attr{.u = {0, 0, 0, 1}};
            const VertexStream& s = streams_[e.slot];
            if (!s.buffer) continue;
            const size_t at = size_t(s.offset) + size_t(index) * s.stride + e.offset;
            // Reads outside the vertex buffer give zero.
            if (at + FormatSize(e.format) > s.buffer->Size()) {
                in.a[e.semantic] = Attr{.u = {0, 0, 0, 0}};
                continue;
            }
            Decode(e.format, s.buffer->Data() + at, in.a[e.semantic]);
        }
        ClipVertex out;
        RunVs(vsu, in, out.pos, out.var);
        vertices.push_back(out);
        return uint32_t(vertices.size() - 1);
    };
    for (UINT i = 0; i < count; ++i) {
        const uint32_t index = indices ? indices[i] : startVertex + i;
        if (cached) {
            // A slot of -1 means the index is not yet shaded, so each distinct index runs the
            // vertex shader once.
            int32_t& s = slot[index - lo];
            if (s < 0) s = int32_t(shade(index));
            order[i] = uint32_t(s);
        } else {
            order[i] = shade(index);
        }
    }
    // Incomplete primitives are dropped: 7 triangle-list vertices keep 6, 5 line-list vertices
    // keep 4.
    order.resize(triangles ? count / 3 * 3 : count / 2 * 2);
    // The draw is counted here, even when every triangle is later culled.
    CountDraw();
    // Lines do not go through the queue: queued work is finished, any window-only frame and
    // deferred depth state are resolved, and the lines are drawn on the calling thread.
    if (!triangles) {
        Flush();
        if (colour) colour->BringFrameBack();
        if (depth) depth->ResolveDepth();
        DrawLines(job, vertices, order);
        return;
    }
    std::vector<Setup> setups;
    SetUpTriangles(job, vertices, order, setups);
    // When every triangle is culled or clipped away, nothing is queued and the pixel uniforms are
    // freed.
    if (setups.empty() || !QueueOnBoundTargets()) return;
    // The sampled texture is held until Flush, because queued work reads it later.
    if (psViews_[0]) Hold(psViews_[0]->Texture());
    queue_->draws.push_back(PreparedDraw{job, std::move(psu), std::move(setups)});
}

} // namespace d3d11sw
