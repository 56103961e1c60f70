// The frame's passes: every camera draws the level into its own target (opaque with culling,
// transparent back to front, debug shapes on top), then the player cameras are composed into the
// split-screen viewports of the back buffer.
//
// Matrix conventions: the camera constants hold row-vector matrices (the transposes of the engine's
// column-vector ones), so combined = world x view x projection applies the world first. The shader
// programs read the constant buffers column-major, so each matrix is written in its engine storage.
#include "DXDevice.h"
#include "GraphicsErrors.h"
#include "MatrixHelpers.h"
#include "resources/DXShader.h"
#include "resources/DXTexture.h"
#include "resources/ResourceHub.h"

#include <ComponentAccessors.h>
#include <GameState.h>
#include <d3dx10math.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

using Vectormath::Aos::Matrix3;
using Vectormath::Aos::Matrix4;
using Vectormath::Aos::Vector3;
using Vectormath::Aos::Vector4;

namespace {

// The file name passed to SendGraphicsError with every report made during a frame.
constexpr const char* kSourceFile = "DX11.cpp";
// Bone slots in the skinned constant buffer; joints past this count are not written, and unused
// slots hold the identity.
constexpr std::size_t kMaxBones = 100;
// The bind-pose inverses start right after the bone transforms: 100 slots of 64 bytes each give
// 6400.
constexpr std::size_t kBindPosesOffset = 6400;
// Material slots of 48 bytes each, so 4 slots fill bytes 0 to 191 and the colour goes at byte 192.
constexpr int kMaxMaterials = 4;

// Copies the matrix's raw storage (16 floats, 64 bytes) unchanged to the given byte offset.
void PutMatrix(std::uint8_t* at, const Matrix4& m) {
    std::memcpy(at, &m, sizeof m);
}

// Copies exactly count floats with no padding; callers place three-float values at 16-byte slots
// themselves.
void PutFloats(std::uint8_t* at, const float* values, std::size_t count) {
    std::memcpy(at, values, count * sizeof(float));
}

// The FBX matrix as 16 floats, element (r, c) at 4r + c.
void FbxAMatrixToMatrix(const FbxAMatrix& m, float out[16]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[4 * r + c] = float(m.Get(r, c));
}

} // namespace

void DXDevice::ReportFrame(const char* text, const char* function, int line) {
    // Inside a running frame: not fatal, the pass goes on.
    SendGraphicsError(text, false, function, kSourceFile, line);
}

// Builds a right-handed perspective from the camera's field of view, its width over height as
// aspect (a 1280 by 720 camera gives about 1.78) and its near and far planes.
void DXDevice::SetProjection(const Camera& camera) {
    D3DXMATRIX d;
    D3DXMatrixPerspectiveFovRH(&d, camera.GetCameraFOV(),
                               float(camera.GetCameraWidth()) / float(camera.GetCameraHeight()),
                               camera.GetCameraNear(), camera.GetCameraFar());
    // Element (r, c) of the row-vector projection, as an engine matrix.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            mConstants.projection.setElem(c, r, d.m[r][c]);
}

// Lays out the object constant buffer: combined at 0, world at 64, the world's inverse at 128,
// view at 192, projection at 256, camera position at 320 and look-at at 336. Combined is written
// as held; world, view and projection are transposed first. Callers set mConstants before calling.
void DXDevice::WriteObjectBuffer() {
    std::uint8_t* b = mObjectBuffer.bytes.data();
    Matrix4 inverse;
    // The inverse is taken of the stored world and written without a transpose.
    InvertMatrix(inverse, mConstants.world);
    PutMatrix(b, mConstants.combined);
    PutMatrix(b + 64, transpose(mConstants.world));
    PutMatrix(b + 128, inverse);
    PutMatrix(b + 192, transpose(mConstants.view));
    PutMatrix(b + 256, transpose(mConstants.projection));
    std::memcpy(b + 320, &mConstants.cameraPosition, 16);
    std::memcpy(b + 336, &mConstants.cameraLookAt, 16);
}

// Fills mMatrixBuffer's bytes; DrawMesh later uploads them as pixel constant buffer 1. In each
// 48-byte slot, ambient sits at +0, diffuse at +16 and specular with shininess in the fourth float
// at +32.
void DXDevice::WriteMaterials(const Mesh& mesh, const Vector4& colour) {
    std::uint8_t* b = mMatrixBuffer.bytes.data();
    if (mesh.mMaterials.size() > std::size_t(kMaxMaterials))
        ReportFrame("Mesh has more materials than current maximum!", "DXDevice::DrawOpaqueObjects", __LINE__);
    // Built once; a mesh with one material gets this default in slots 1 to 3.
    static const Material kDefault;
    for (int m = 0; m < kMaxMaterials; ++m) {
        const Material& material =
            std::size_t(m) < mesh.mMaterials.size() ? mesh.mMaterials[std::size_t(m)] : kDefault;
        const float c[4] = {material.specular[0], material.specular[1], material.specular[2],
                            material.shininess};
        PutFloats(b + 48 * m, material.ambient, 3);
        PutFloats(b + 48 * m + 16, material.diffuse, 3);
        PutFloats(b + 48 * m + 32, c, 4);
    }
    std::memcpy(b + 192, &colour, 16);
}

// Binds one mesh's buffers, shader, constants and textures; the caller issues the draw. It returns
// 1 on every path, so the callers' second call after a failure never runs.
int DXDevice::DrawMesh(Mesh& mesh) {
    // The GPU buffers are created from the mesh's own descriptors the first time it is drawn and
    // reused after that; the indices are 32-bit.
    if (!mesh.mIndexBuffer) mDevice->CreateBuffer(&mesh.mIndexDesc, &mesh.mIndexData, &mesh.mIndexBuffer);
    mContext->IASetIndexBuffer(mesh.mIndexBuffer, DXGI_FORMAT_R32_UINT, 0);
    if (!mesh.mVertexBuffer) mDevice->CreateBuffer(&mesh.mVertexDesc, &mesh.mVertexData, &mesh.mVertexBuffer);
    const UINT stride = sizeof(Vertex), offset = 0;
    mContext->IASetVertexBuffers(0, 1, &mesh.mVertexBuffer, &stride, &offset);

    // With no hub, an unknown name or a resource that is not a DXShader, the shaders of the
    // previous draw stay bound.
    if (auto* shader =
            dynamic_cast<DXShader*>(mHub ? mHub->mShaderManager->GetResource(mesh.mShaderName) : nullptr)) {
        mContext->VSSetShader(shader->mVertexShader, nullptr, 0);
        mContext->PSSetShader(shader->mPixelShader, nullptr, 0);
        mContext->IASetInputLayout(shader->mInputLayout);
    }

    // Reads whatever the caller left in mConstants, so combined and world must already be set for
    // this mesh.
    WriteObjectBuffer();
    mContext->UpdateSubresource(mObjectBuffer.buffer, 0, nullptr, mObjectBuffer.bytes.data(), 0, 0);
    mContext->VSSetConstantBuffers(0, 1, &mObjectBuffer.buffer);

    // Bones are uploaded only for this exact shader name and only when the mesh knows its owning
    // model.
    if (mesh.mShaderName == "animationshader" && mesh.mOwner) {
        const Model& model = *mesh.mOwner;
        std::uint8_t* bones = mSkinnedBuffer.bytes.data();
        // A skeleton of 120 joints writes only the first 100.
        const std::size_t joints = std::min(model.mSkeleton.size(), kMaxBones);
        float m[16];
        for (std::size_t k = 0; k < joints; ++k) {
            const Joint& joint = model.mSkeleton[k];
            // A joint with no keys gets the identity for both its pose and its bind-pose inverse.
            if (joint.keys.empty()) {
                PutFloats(bones + 64 * k, kIdentityTransform, 16);
                PutFloats(bones + kBindPosesOffset + 64 * k, kIdentityTransform, 16);
                continue;
            }
            // A joint with fewer keys than the model's current key holds its last one.
            const std::size_t key = std::min<std::size_t>(model.mCurrentKey, joint.keys.size() - 1);
            // The key's pose goes to slot k and the joint's bind-pose inverse to the same slot
            // past kBindPosesOffset; for a model at key 10 and a joint with 4 keys, key 3 is used.
            FbxAMatrixToMatrix(joint.keys[key].transform, m);
            PutFloats(bones + 64 * k, m, 16);
            FbxAMatrixToMatrix(joint.bindPoseInverse, m);
            PutFloats(bones + kBindPosesOffset + 64 * k, m, 16);
        }
        // Only the pose half of the unused slots is reset; their bind-pose bytes keep what was
        // last written there.
        for (std::size_t k = joints; k < kMaxBones; ++k)
            PutFloats(bones + 64 * k, kIdentityTransform, 16);
        mContext->UpdateSubresource(mSkinnedBuffer.buffer, 0, nullptr, bones, 0, 0);
        mContext->VSSetConstantBuffers(3, 1, &mSkinnedBuffer.buffer);
    }

    // Material and lighting bytes are uploaded for every mesh, whether or not this draw changed
    // them.
    mContext->UpdateSubresource(mMatrixBuffer.buffer, 0, nullptr, mMatrixBuffer.bytes.data(), 0, 0);
    mContext->PSSetConstantBuffers(1, 1, &mMatrixBuffer.buffer);
    mContext->UpdateSubresource(mLightingBuffer.buffer, 0, nullptr, mLightingBuffer.bytes.data(), 0, 0);
    mContext->PSSetConstantBuffers(2, 1, &mLightingBuffer.buffer);

    // Zeroed, so any slot the loop does not fill binds as null.
    ID3D11ShaderResourceView* views[3] = {};
    ID3D11SamplerState* samplers[3] = {};
    if (!mesh.mTextureNames.empty() && mHub) {
        // The list is non-empty here, so slot 0 always takes its own name and the copy below never
        // reads before the array; one name such as "defaulttexture" fills all three slots.
        for (std::size_t i = 0; i < 3; ++i) {
            if (i < mesh.mTextureNames.size()) {
                if (auto* texture =
                        dynamic_cast<DXTexture*>(mHub->mTextureManager->GetResource(mesh.mTextureNames[i]))) {
                    views[i] = texture->mView;
                    samplers[i] = texture->mSampler;
                }
            } else {
                views[i] = views[i - 1];
                samplers[i] = samplers[i - 1];
            }
        }
        // If the first texture is not found, nothing is bound and the views of the previous draw
        // stay in place.
        if (views[0]) {
            mContext->PSSetShaderResources(0, 3, views);
            mContext->PSSetSamplers(0, 3, samplers);
        }
    }
    return 1;
}

// Cameras first, then composition: ComposeViewports reads mViewsInPlace, which RenderCameras sets.
// After a retry the frame ends with that second result, even 1, without composing.
int DXDevice::Render() {
    // Retry once: a failed step is run again and its second result ends the frame.
    if (RenderCameras() <= 0) return RenderCameras();
    if (ComposeViewports() <= 0) return ComposeViewports();
    return 1;
}

// Draws each live camera's view for this frame, either straight into its viewport of the window or
// into the camera's own target, and returns 0 or less when a pass fails twice.
int DXDevice::RenderCameras() {
    // A pause reaches every system within one frame (physics hears of it through a relayed message),
    // so the picture of the second paused frame is the one the whole pause shows.
    constexpr unsigned kSettlingFrames = 2;
    const bool paused = GameState::GetState() == GameState::PAUSED;
    // Also read by ComposeViewports, which then only fills the seams instead of copying the
    // targets.
    mViewsInPlace = ViewsFitInPlace(paused);
    // Tracks whether the window is the bound render target, so it is rebound only after a target
    // or the debug pass replaced it.
    bool windowBound = mViewsInPlace;
    if (mViewsInPlace) {
        // The views do not overlap: one clear of the window and of its depth serves them all.
        mContext->OMSetRenderTargets(1, &mBackBufferView, mDepthView);
        const float clear[4] = {mBackground[0], mBackground[1], mBackground[2], 1.0f};
        mContext->ClearRenderTargetView(mBackBufferView, clear);
        mContext->ClearDepthStencilView(mDepthView, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
    }
    // The index advances only on kept cameras; an expired one is erased in place and the same
    // index is read again.
    for (std::size_t i = 0; i < mCameras.size();) {
        const std::shared_ptr<Camera> camera = mCameras[i].lock();
        if (!camera) {
            mCameras.erase(mCameras.begin() + std::ptrdiff_t(i));
            continue;
        }
        // A camera without a target (one of no size, or of a size no texture can have) is skipped:
        // ending the frame there would leave every other view and the menus undrawn.
        const auto found = mCameraTargets.find(camera.get());
        if (found == mCameraTargets.end()) {
            ++i;
            continue;
        }
        CameraTarget& target = found->second;
        // On a size change the viewport is reset to the new size and the depth target rebuilt
        // first, then the colour target, each tried twice. Two failures end the frame with
        // RebuildCameraTarget's result, and the change flag stays set.
        if (camera->GetDidChange()) {
            const unsigned w = camera->GetCameraWidth(), h = camera->GetCameraHeight();
            target.viewport = {0.0f, 0.0f, float(w), float(h), 0.0f, 1.0f};
            if (RebuildDepthTarget(target, w, h) <= 0) {
                if (RebuildDepthTarget(target, w, h) <= 0) return RebuildCameraTarget(target, w, h);
            } else if (RebuildColorTarget(target, w, h) <= 0 && RebuildColorTarget(target, w, h) <= 0) {
                return RebuildCameraTarget(target, w, h);
            }
            camera->SetDidChange(false);
            // A resized camera is drawn again even during a pause.
            target.pausedFrames = 0;
        }
        // A camera whose rebuild left either texture null is skipped rather than drawn into
        // nothing.
        if (!target.renderTarget || !target.depthStencil) {
            ++i;
            continue;
        }
        // Without a place to look from the view cannot be drawn; ending the frame there would leave
        // every other view and the menus undrawn, frame after frame.
        const std::shared_ptr<Object> cameraObject = camera->GetParent().lock();
        if (!cameraObject || GetComponentOfType<Transform>(cameraObject).expired()) {
            // Printed once until the camera has a Transform again, when the flag is cleared below.
            if (!target.reportedNowhere) {
                std::printf("Camera of \"%s\" has no Transform: its view is not drawn\n",
                            cameraObject ? cameraObject->GetName().c_str() : "");
                target.reportedNowhere = true;
            }
            ++i;
            continue;
        }
        target.reportedNowhere = false;
        // Paused, frame 1 moves the count from 0 to 1 and draws, frame 2 moves it to 2 and draws,
        // and from frame 3 the view is skipped and its target keeps the picture.
        if (!paused) {
            target.pausedFrames = 0;
        } else if (target.pausedFrames >= kSettlingFrames) {
            ++i;
            continue;
        } else {
            ++target.pausedFrames;
        }
        ID3D11ShaderResourceView* none = nullptr;
        // The composition pass binds a camera target's texture to pixel slot 0; it is unbound here
        // so that no texture is still an input while a target becomes the output.
        mContext->PSSetShaderResources(0, 1, &none);
        // A camera gets an entry in mInPlace only when ViewsFitInPlace accepted every view this
        // frame.
        if (const auto place = mInPlace.find(camera.get()); mViewsInPlace && place != mInPlace.end()) {
            // The window stays bound from view to view, so that all of them are drawn band by band in
            // one pass after a single clear; the debug shapes, drawn without depth, break that pass.
            if (!windowBound) mContext->OMSetRenderTargets(1, &mBackBufferView, mDepthView);
            windowBound = true;
            // The view is placed by its record's viewport of the window.
            mContext->RSSetViewports(1, &mViewports[place->second]);
            mContext->RSSetState(mCullState);
            // Each pass is tried twice; a second failure ends the whole frame with that result.
            if (DrawOpaqueObjects(camera) <= 0) return DrawOpaqueObjects(camera);
            if (DrawTransparentObjects() <= 0) return DrawTransparentObjects();
            const bool debug = !mDebugObjects.empty();
            // Binding the window without depth lets the debug lines show over the scene; depth is
            // bound again for the next view only when something was drawn that way.
            if (debug) mContext->OMSetRenderTargets(1, &mBackBufferView, nullptr);
            if (DrawDebugObjects(camera) <= 0) return DrawDebugObjects(camera);
            if (debug) mContext->OMSetRenderTargets(1, &mBackBufferView, mDepthView);
            ++i;
            continue;
        }
        windowBound = false;
        mContext->OMSetRenderTargets(1, &target.renderTarget, target.depthStencil);
        mContext->RSSetViewports(1, &target.viewport);
        mContext->RSSetState(mCullState);
        const float clear[4] = {mBackground[0], mBackground[1], mBackground[2], 1.0f};
        mContext->ClearRenderTargetView(target.renderTarget, clear);
        mContext->ClearDepthStencilView(target.depthStencil, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f,
                                        0);
        if (DrawOpaqueObjects(camera) <= 0) return DrawOpaqueObjects(camera);
        if (DrawTransparentObjects() <= 0) return DrawTransparentObjects();
        // The depth is cleared and then unbound, so the debug lines are drawn over everything in
        // the target.
        mContext->ClearDepthStencilView(target.depthStencil, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f,
                                        0);
        mContext->OMSetRenderTargets(1, &target.renderTarget, nullptr);
        if (DrawDebugObjects(camera) <= 0) return DrawDebugObjects(camera);
        ++i;
    }
    // As after each view drawn in its target: nothing reads the depth the views leave, and the
    // rasteriser need not keep it.
    if (windowBound)
        mContext->ClearDepthStencilView(mDepthView, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, 1.0f, 0);
    return 1;
}

// Sets the camera's view, eye, look-at and projection, then draws every opaque mesh and queues the
// transparent ones. Returns 0 when the camera has no parent object or no Transform.
int DXDevice::DrawOpaqueObjects(const std::shared_ptr<Camera>& camera) {
    constexpr const char* kFunction = "DXDevice::DrawOpaqueObjects";
    const std::shared_ptr<Object> cameraObject = camera->GetParent().lock();
    if (!cameraObject) return 0;
    const std::shared_ptr<Transform> cameraTransform = GetComponentOfType<Transform>(cameraObject).lock();
    if (!cameraTransform) return 0;
    const Vector3 eye = cameraTransform->GetPosition();
    const Vector3 lookAt = camera->GetLookAt();
    const Matrix4 view = camera->GetCameraTransformation();

    // The lights are uploaded again for each camera drawn.
    UpdateLightBuffer();
    // Stored as the transpose, the row-vector form that combined is built from.
    mConstants.view = transpose(view);
    mConstants.cameraPosition = Vector4(eye, 0.0f);
    mConstants.cameraLookAt = Vector4(lookAt, 0.0f);
    SetProjection(*camera);
    mContext->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // The frustum is rebuilt per camera and used only for collider culling below.
    BuildFrustum(camera.get(), mFrustum);
    int drawn = 0, culled = 0;

    for (std::size_t i = 0; i < mRenderables.size();) {
        const std::shared_ptr<Renderable> renderable = mRenderables[i].lock();
        if (!renderable) {
            mRenderables.erase(mRenderables.begin() + std::ptrdiff_t(i));
            continue;
        }
        // Advanced before the checks, so each continue below moves on while an erased entry does
        // not.
        ++i;
        const std::shared_ptr<Object> object = renderable->GetParent().lock();
        const std::shared_ptr<Transform> transform =
            object ? GetComponentOfType<Transform>(object).lock() : std::shared_ptr<Transform>();
        // A renderable whose object is gone or has no Transform is skipped without a report.
        if (!transform) continue;
        // Only objects with a Collider are culled or counted, so the printed totals leave out
        // objects without one.
        if (const std::shared_ptr<Collider> collider = GetComponentOfType<Collider>(object).lock()) {
            if (AabbOutsideFrustum(mFrustum, collider->GetAabbMin(), collider->GetAabbMax())) {
                ++culled;
                continue;
            }
            ++drawn;
        }
        auto* model =
            dynamic_cast<Model*>(mHub ? mHub->mModelManager->GetResource(renderable->GetModel()) : nullptr);
        if (!model) {
            const std::string text = "No model matches this name: " + renderable->GetModel();
            ReportFrame(text.c_str(), kFunction, __LINE__);
            continue;
        }
        for (MeshEntry& entry : model->mMeshes) {
            if (!entry.mesh) {
                const std::string text =
                    "Couldn't find the mesh data for first index of model: " + model->mName;
                ReportFrame(text.c_str(), kFunction, __LINE__);
                continue;
            }
            Mesh& mesh = *entry.mesh;
            // The names are written onto the model's shared mesh, so they hold this renderable's
            // choice only until the next renderable using the model rewrites them. An empty shader
            // becomes "defaultshader" on both mesh and renderable.
            if (renderable->GetShader().empty()) {
                mesh.mShaderName = "defaultshader";
                renderable->SetShader("defaultshader");
            } else {
                mesh.mShaderName = renderable->GetShader();
            }
            // An empty texture list becomes "defaulttexture" on both, so the next frame takes the
            // first branch.
            if (!renderable->GetTextures().empty()) {
                mesh.mTextureNames = renderable->GetTextures();
            } else {
                mesh.mTextureNames = {"defaulttexture"};
                renderable->AddTexture("defaulttexture");
            }
            mesh.mTransparent = renderable->GetTransparency();
            mesh.mVisible = renderable->GetVisibility();
            // Hidden meshes are skipped only after their names and flags were updated.
            if (!mesh.mVisible) continue;

            // The mesh entry's row-major row-vector transform read in engine storage is its column form.
            Matrix4 local;
            std::memcpy(&local, entry.transform, sizeof local);
            Matrix4 world;
            // Combines the object's world transform with the entry's local one; combined then
            // becomes world times view times projection in row-vector form.
            MultiplyMatrix(transform->GetWorldTransform(), world, local);
            mConstants.world = transpose(world);
            MultiplyMatrix(mConstants.world, mConstants.combined, mConstants.view);
            MultiplyMatrix(mConstants.combined, mConstants.combined, mConstants.projection);

            if (mesh.mTransparent) {
                // The record keeps its own copy of the mesh and this camera's combined matrix; its
                // key is the squared distance from the eye to the object's position, so an object
                // at (3, 4, 0) from the eye sorts with 25.
                TransparentDrawRecord record{MakeEmptyMesh(),
                                             mConstants.combined,
                                             lengthSqr(transform->GetPosition() - eye),
                                             renderable->GetColor(),
                                             {}};
                record.mesh = mesh;
                const Vector4& blend = renderable->GetBlendFactors();
                for (int k = 0; k < 4; ++k)
                    record.blendFactors[k] = blend[k];
                mTransparentQueue.push_back(std::move(record));
                continue;
            }
            // Opaque meshes use the default blend state, overriding any state a transparent draw
            // left.
            mContext->OMSetBlendState(nullptr, nullptr, 0xffffffff);
            WriteMaterials(mesh, renderable->GetColor());
            // A fixed ambient level is written into the lighting bytes before each opaque draw.
            const float ambient[3] = {0.01f, 0.01f, 0.01f};
            PutFloats(mLightingBuffer.bytes.data() + kAmbientOffset, ambient, 3);
            if (DrawMesh(mesh) <= 0) return DrawMesh(mesh);
            // The whole index buffer is drawn, starting at index and vertex 0.
            mContext->DrawIndexed(mesh.mIndexCount, 0, 0);
        }
    }
    // Printed on every call, so once per camera per frame.
    std::printf("Drew %i things, culled %i\n", drawn, culled);
    return 1;
}

// Ascending sort, then drawn from the back: keys 4, 25 and 100 are drawn as 100, 25 and 4,
// farthest first.
int DXDevice::DrawTransparentObjects() {
    std::sort(mTransparentQueue.begin(), mTransparentQueue.end(),
              [](const TransparentDrawRecord& a, const TransparentDrawRecord& b) { return a.key < b.key; });
    while (!mTransparentQueue.empty()) {
        TransparentDrawRecord& record = mTransparentQueue.back();
        // Only combined comes from the record; the other matrices in the object buffer stay as the
        // last opaque draw left them.
        mConstants.combined = record.combined;
        // Only the colour slot is rewritten; the material slots keep what the last opaque draw
        // wrote.
        std::memcpy(mMatrixBuffer.bytes.data() + 192, &record.colour, 16);
        // Each record's own blend factors go with the shared blend state.
        mContext->OMSetBlendState(mBlendState, record.blendFactors, 0xffffffff);
        if (DrawMesh(record.mesh) <= 0) return DrawMesh(record.mesh);
        // Back faces first, then the front ones over them.
        mContext->RSSetState(mNoCullState);
        mContext->DrawIndexed(record.mesh.mIndexCount, 0, 0);
        mContext->RSSetState(mCullState);
        mContext->DrawIndexed(record.mesh.mIndexCount, 0, 0);
        // Removed only after both draws succeed.
        mTransparentQueue.pop_back();
    }
    // Restores the default blend so later passes draw opaque.
    mContext->OMSetBlendState(nullptr, nullptr, 0xffffffff);
    return 1;
}

// Builds a line model for each live debug component by its draw flag, draws them all as line lists
// over the view left by the opaque pass, then discards them. Projection is set again because the
// debug pass can run on its own.
int DXDevice::DrawDebugObjects(const std::shared_ptr<Camera>& camera) {
    SetProjection(*camera);
    for (std::size_t i = 0; i < mDebugObjects.size();) {
        const std::shared_ptr<Debug> debug = mDebugObjects[i].lock();
        if (!debug) {
            mDebugObjects.erase(mDebugObjects.begin() + std::ptrdiff_t(i));
            continue;
        }
        ++i;
        const std::shared_ptr<Object> object = debug->GetParent().lock();
        if (!object) continue;
        const std::shared_ptr<RigidBody> body = GetComponentOfType<RigidBody>(object).lock();
        const std::shared_ptr<Transform> transform = GetComponentOfType<Transform>(object).lock();
        const std::shared_ptr<Collider> collider = GetComponentOfType<Collider>(object).lock();
        const bool ghost = collider && collider->IsGhost();
        // A static body picks the static colours, anything else (a missing body included) the
        // normal ones; a ghost collider selects the ghost variant of either.
        const Vector4 c = body && body->IsStatic()
                              ? (ghost ? debug->GetStaticGhostColor() : debug->GetStaticColor())
                              : (ghost ? debug->GetGhostColor() : debug->GetNormalColor());
        const float colour[4] = {c[0], c[1], c[2], c[3]};
        auto f3 = [](const Vector3& v) { return Float3{v.getX(), v.getY(), v.getZ()}; };
        // A value other than the three handled below draws nothing.
        switch (debug->GetDrawFlags()) {
        case DEBUG_DRAW_SHAPES:
            if (collider && transform) {
                // Identity axes: the box is aligned with the world axes.
                static constexpr float kAxes[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
                // Every collider first gets a world-aligned box at the object's position, twice
                // its half extents in size; a sphere or box shape then adds its own model.
                mDebugModels.push_back(std::make_unique<DebugModel>(f3(transform->GetPosition()),
                                                                    f3(collider->GetHalfExtents() * 2.0f),
                                                                    colour, kAxes, this));
                if (collider->GetShapeType() == ShapeType::SPHERE) {
                    mDebugModels.push_back(std::make_unique<DebugModel>(f3(collider->GetCenter()),
                                                                        collider->GetRadius(), colour, this));
                } else if (collider->GetShapeType() == ShapeType::OBB) {
                    // The box's rows are its own axes: the columns of the object's rotation.
                    const Matrix3 r = transform->GetWoldRotation().getUpper3x3();
                    float axes[9];
                    for (int k = 0; k < 3; ++k)
                        for (int j = 0; j < 3; ++j)
                            axes[3 * k + j] = r.getCol(k)[j];
                    // The engine gives the box's size along its axes as half extents.
                    mDebugModels.push_back(std::make_unique<DebugModel>(
                        f3(collider->GetCenter()), f3(collider->GetObbWorldScale() * 2.0f), colour, axes,
                        this));
                }
            }
            break;
        case DEBUG_DRAW_FORCE:
            if (transform && body)
                mDebugModels.push_back(std::make_unique<DebugModel>(
                    f3(transform->GetPosition()), f3(transform->GetPosition() + body->GetNetForce()), colour,
                    this));
            break;
        case DEBUG_DRAW_VELOCITY:
            if (transform && body)
                mDebugModels.push_back(std::make_unique<DebugModel>(
                    f3(transform->GetPosition()), f3(transform->GetPosition() + body->GetVelocity()), colour,
                    this));
            break;
        default:
            break;
        }
    }
    // Every debug model is drawn as a line list.
    mContext->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_LINELIST);
    for (const std::unique_ptr<DebugModel>& model : mDebugModels) {
        // Only the first mesh entry of each debug model is drawn.
        if (model->mMeshes.empty()) continue;
        MeshEntry& entry = model->mMeshes.front();
        if (!entry.mesh || !entry.mesh->mVisible) continue;
        Matrix4 local;
        std::memcpy(&local, entry.transform, sizeof local);
        // The entry's transform is taken as the model's whole world placement: no object transform
        // is applied before view and projection.
        MultiplyMatrix(transpose(local), mConstants.combined, mConstants.view);
        MultiplyMatrix(mConstants.combined, mConstants.combined, mConstants.projection);
        mContext->OMSetBlendState(nullptr, nullptr, 0xffffffff);
        if (DrawMesh(*entry.mesh) <= 0) return DrawMesh(*entry.mesh);
        mContext->DrawIndexed(entry.mesh->mIndexCount, 0, 0);
    }
    // The models are rebuilt on every call, so nothing carries over between views or frames.
    mDebugModels.clear();
    return 1;
}

// Pairs each viewport record with a player slot: 3 players start at kFirstRecord[3] = 4 and give
// (4, 1), (5, 2) and (6, 3). Any count outside 1 to 4 gives only (0, 0), the full window.
std::vector<std::pair<int, unsigned>> DXDevice::ViewRecords() const {
    // Records: 1 one player, 2-3 two players, 4-6 three, 7-10 four; 0 the full window for slot 0.
    static constexpr int kFirstRecord[5] = {0, 1, 2, 4, 7};
    std::vector<std::pair<int, unsigned>> records;
    if (mPlayerCount >= 1 && mPlayerCount <= 4) {
        for (unsigned n = 1; n <= mPlayerCount; ++n)
            records.emplace_back(kFirstRecord[mPlayerCount] + int(n) - 1, n);
    } else {
        records.emplace_back(0, 0);
    }
    return records;
}

// Finds the target of the camera in mPlayerSlots[slot], falling back to the first entry of
// mCameraTargets; returns null only when there are no targets. The slot must be a valid index into
// mPlayerSlots.
const CameraTarget* DXDevice::SlotTarget(unsigned slot, Camera** camera) const {
    auto found = mCameraTargets.find(mPlayerSlots[slot]);
    if (found == mCameraTargets.end()) found = mCameraTargets.begin();
    if (found == mCameraTargets.end()) return nullptr;
    if (camera) *camera = found->first;
    return &found->second;
}

namespace {
// Reads a view's texture size; false when the view has no resource or the resource is not a 2D
// texture.
bool SizeOf(ID3D11View* view, UINT& width, UINT& height) {
    ID3D11Resource* resource = nullptr;
    view->GetResource(&resource);
    ID3D11Texture2D* texture = nullptr;
    // GetResource and QueryInterface each add a COM reference, released below once the description
    // is read.
    if (resource) resource->QueryInterface(IID_ID3D11Texture2D, reinterpret_cast<void**>(&texture));
    if (resource) resource->Release();
    if (!texture) return false;
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    texture->Release();
    width = desc.Width, height = desc.Height;
    return true;
}
} // namespace

// Whether this frame's views can be drawn straight into their viewports of the window instead of into
// their targets and then copied there: the same pixels (the rasteriser counts from a viewport's corner
// on whole pixels, so a view is drawn as in a target of its size) without the targets' clears and the
// copies. That takes a game in play (a pause keeps its settled pictures in the targets), each view's
// camera drawn this frame in a target of its viewport's size, and no camera in two views.
bool DXDevice::ViewsFitInPlace(bool paused) {
    mInPlace.clear();
    // During a pause or without a window target and depth, the views are copied from their
    // targets.
    if (paused || !mBackBufferView || !mDepthView) return false;
    UINT width = 0, height = 0, depthWidth = 0, depthHeight = 0;
    // The window and its depth must match each other and the size the device records.
    if (!SizeOf(mBackBufferView, width, height) || !SizeOf(mDepthView, depthWidth, depthHeight) ||
        width != depthWidth || height != depthHeight || width != mWidth || height != mHeight)
        return false;
    for (const auto& [record, slot] : ViewRecords()) {
        Camera* key = nullptr;
        const CameraTarget* target = SlotTarget(slot, &key);
        // A slot without a usable target, or a camera already placed for another slot, makes the
        // whole frame fall back to copies.
        if (!target || !target->renderTarget || !target->depthStencil || mInPlace.count(key)) return false;
        std::shared_ptr<Camera> camera;
        // The shared camera is found in mCameras by its raw pointer, so an expired camera fails
        // here.
        for (const std::weak_ptr<Camera>& c : mCameras)
            if (c.lock().get() == key) camera = c.lock();
        if (!camera) return false;
        const std::shared_ptr<Object> object = camera->GetParent().lock();
        if (!object || GetComponentOfType<Transform>(object).expired()) return false;
        // The size the target has, or takes before the camera is drawn.
        const D3D11_VIEWPORT& v = mViewports[record];
        // The viewport must equal the camera's size, start on a whole pixel and lie inside the
        // window: a 640 by 720 view at (640, 0) fits a 1280-wide window, one at (700, 0) does not.
        if (v.Width != float(camera->GetCameraWidth()) || v.Height != float(camera->GetCameraHeight()) ||
            v.TopLeftX != std::floor(v.TopLeftX) || v.TopLeftY != std::floor(v.TopLeftY) || v.TopLeftX < 0 ||
            v.TopLeftY < 0 || v.TopLeftX + v.Width > float(width) || v.TopLeftY + v.Height > float(height))
            return false;
        mInPlace[key] = record;
    }
    // DrawSeams needs the black texel; it is created the first time and kept.
    return !mInPlace.empty() && (mBlackTexel || MakeBlackTexel());
}

// Without it the views are copied from their targets.
bool DXDevice::MakeBlackTexel() {
    // In the R8G8B8A8 format below, the highest byte is alpha, so this value is opaque black.
    const uint32_t black = 0xFF000000u;
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = desc.Height = 1;
    desc.MipLevels = desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc = {1, 0};
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    // One row of one 4-byte texel, so both pitches are 4.
    const D3D11_SUBRESOURCE_DATA data{&black, 4, 4};
    ID3D11Texture2D* texture = nullptr;
    if (HRESULT hr = mDevice->CreateTexture2D(&desc, &data, &texture); FAILED(hr)) {
        PrintHResult(hr);
        return false;
    }
    const HRESULT hr = mDevice->CreateShaderResourceView(texture, nullptr, &mBlackTexel);
    // The view holds its own reference to the texture, so the local one is released.
    texture->Release();
    if (FAILED(hr)) PrintHResult(hr);
    return SUCCEEDED(hr);
}

// Black, as the window's clear before the copies, wherever no view drawn in place lies.
int DXDevice::DrawSeams() {
    // The window less the views, as bands of rows between the views' top and bottom edges.
    std::vector<unsigned> rows = {0, mHeight};
    // Every view's top and bottom are band edges, so each view covers a band either fully or not
    // at all.
    for (const auto& [camera, record] : mInPlace) {
        const D3D11_VIEWPORT& v = mViewports[record];
        rows.push_back(unsigned(v.TopLeftY));
        rows.push_back(unsigned(v.TopLeftY + v.Height));
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // For a 1280 by 720 window with views (0, 0, 640, 360) and (640, 0, 640, 360): rows {0, 360,
    // 720}; band 0 to 360 is fully covered, band 360 to 720 gets one black 1280 by 360 rectangle.
    for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
        const unsigned top = rows[r], bottom = rows[r + 1];
        std::vector<std::pair<unsigned, unsigned>> covered;
        for (const auto& [camera, record] : mInPlace) {
            const D3D11_VIEWPORT& v = mViewports[record];
            if (unsigned(v.TopLeftY) <= top && unsigned(v.TopLeftY + v.Height) >= bottom)
                covered.emplace_back(unsigned(v.TopLeftX), unsigned(v.TopLeftX + v.Width));
        }
        std::sort(covered.begin(), covered.end());
        unsigned x = 0;
        auto seam = [&](unsigned to) {
            // No gap left of this span; nothing is drawn.
            if (to <= x) return 1;
            const D3D11_VIEWPORT rect{float(x), float(top), float(to - x), float(bottom - top), 0.0f, 1.0f};
            mContext->RSSetViewports(1, &rect);
            // The black texel is drawn over the gap through the same full-viewport quad the copies
            // use.
            return ProcessCameraBuffer(mBlackTexel);
        };
        for (const auto& [from, to] : covered) {
            if (seam(from) <= 0) return 0;
            // The maximum keeps the cursor from moving back where spans overlap.
            x = std::max(x, to);
        }
        // Fills from the last covered span to the window's right edge.
        if (seam(mWidth) <= 0) return 0;
    }
    return 1;
}

int DXDevice::ComposeViewports() {
    // No depth target: the views lie side by side and nothing after them tests depth in the window (the
    // GUI binds none), so clearing, testing and writing the window's depth would only cost time.
    mContext->OMSetRenderTargets(1, &mBackBufferView, nullptr);
    const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // In-place views are already in the window, so only the copy path clears it first.
    if (!mViewsInPlace) mContext->ClearRenderTargetView(mBackBufferView, black);
    mContext->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    // Identity, so the quad's clip-space corners reach the viewport unchanged.
    SetIdentityMatrix(mConstants.combined);
    mContext->OMSetBlendState(nullptr, nullptr, 0xffffffff);
    // Not left to the cameras' pass, which a pause skips: the GUI leaves its scissor state behind.
    mContext->RSSetState(mCullState);
    // The in-place path only fills what no view covers.
    if (mViewsInPlace) return DrawSeams();
    for (const auto& [record, slot] : ViewRecords()) {
        // Each record's viewport receives its slot's target, stretched over it by the quad.
        mContext->RSSetViewports(1, &mViewports[record]);
        if (DrawPlayerCamera(slot) <= 0) return DrawPlayerCamera(slot);
    }
    return 1;
}

int DXDevice::DrawPlayerCamera(unsigned slot) {
    const CameraTarget* target = SlotTarget(slot);
    // No target at all draws nothing and is not a failure; the black clear shows there.
    if (!target) return 1;
    if (ProcessCameraBuffer(target->shaderResource) <= 0) return ProcessCameraBuffer(target->shaderResource);
    return 1;
}

// Draws the given texture over the whole current viewport: a quad with corners at -1 and 1,
// texture (0, 0) at its top left, through "camerashader". The vertex and index buffers are made
// and released on every call.
int DXDevice::ProcessCameraBuffer(ID3D11ShaderResourceView* view) {
    static const float kWhite[4] = {1, 1, 1, 1};
    const Vertex quad[4] = {
        MakeColouredVertex({1, -1, 0.5f}, kWhite, 1, 1), MakeColouredVertex({-1, -1, 0.5f}, kWhite, 0, 1),
        MakeColouredVertex({-1, 1, 0.5f}, kWhite, 0, 0), MakeColouredVertex({1, 1, 0.5f}, kWhite, 1, 0)};
    // Two triangles, 0-3-2 and 0-2-1, share the 0-2 diagonal.
    static constexpr std::uint32_t kIndices[6] = {0, 3, 2, 0, 2, 1};
    const D3D11_BUFFER_DESC vertexDesc{
        UINT(sizeof quad), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    const D3D11_BUFFER_DESC indexDesc{
        UINT(sizeof kIndices), D3D11_USAGE_DEFAULT, D3D11_BIND_INDEX_BUFFER, 0, 0, 0};
    const D3D11_SUBRESOURCE_DATA vertexData{quad, 0, 0}, indexData{kIndices, 0, 0};
    ID3D11Buffer* vertices = nullptr;
    ID3D11Buffer* indices = nullptr;
    if (HRESULT hr = mDevice->CreateBuffer(&vertexDesc, &vertexData, &vertices); FAILED(hr)) {
        PrintHResult(hr);
        return 0;
    }
    if (HRESULT hr = mDevice->CreateBuffer(&indexDesc, &indexData, &indices); FAILED(hr)) {
        PrintHResult(hr);
        vertices->Release();
        return 0;
    }
    const UINT stride = sizeof(Vertex), offset = 0;
    mContext->IASetVertexBuffers(0, 1, &vertices, &stride, &offset);
    mContext->IASetIndexBuffer(indices, DXGI_FORMAT_R32_UINT, 0);
    auto* shader =
        dynamic_cast<DXShader*>(mHub ? mHub->mShaderManager->GetResource("camerashader") : nullptr);
    // A missing shader prints, releases both buffers and returns 0, which the callers retry once.
    if (!shader) {
        std::printf("ERROR: NULL SHADER PASSED TO PROCESS CAMERA BUFFER!");
        vertices->Release();
        indices->Release();
        return 0;
    }
    mContext->VSSetShader(shader->mVertexShader, nullptr, 0);
    mContext->PSSetShader(shader->mPixelShader, nullptr, 0);
    mContext->IASetInputLayout(shader->mInputLayout);
    // The camera shader's object buffer is written with the combined matrix ComposeViewports set;
    // the other matrices are those last left in mConstants.
    mConstants.cameraPosition = Vector4(0.0f, 0.0f, 0.0f, 1.0f);
    mConstants.cameraLookAt = Vector4(0.0f, 0.0f, 0.0f, 1.0f);
    WriteObjectBuffer();
    mContext->UpdateSubresource(mObjectBuffer.buffer, 0, nullptr, mObjectBuffer.bytes.data(), 0, 0);
    mContext->VSSetConstantBuffers(0, 1, &mObjectBuffer.buffer);
    // Only the view is bound here; the sampler in slot 0 is whatever a mesh draw last set.
    mContext->PSSetShaderResources(0, 1, &view);
    mContext->DrawIndexed(6, 0, 0);
    vertices->Release();
    indices->Release();
    return 1;
}

int DXDevice::Present() {
    // Presents with a sync interval of 1; after a failure Present is called once more only to
    // print its result, and 0 is returned either way.
    if (SUCCEEDED(mSwapChain->Present(1, 0))) return 1;
    PrintHResult(mSwapChain->Present(1, 0));
    return 0;
}
