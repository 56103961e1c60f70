/*
 * Reads one FBX file into a Model through the FBX SDK. LoadFBX wraps Load, which imports and
 * triangulates the scene, walks it once for skeleton joints and once for meshes, then hands the
 * built meshes and joints to the model and tears the scene down. Each mesh node goes through a
 * fixed pipeline on shared member buffers: control points, skin weights and baked keys, one vertex
 * per triangle corner, material indices and colours, a merge of equal vertices, and finally a Mesh
 * that takes the result before the buffers are cleared for the next node. A byte budget is charged
 * before each large allocation, and mError, checked between steps, stops the walk early.
 */
#include "FBXLoader.h"

#include "DXDevice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <tuple>

namespace {

// Two vertex components closer than this count as equal in the merge; the grid's 0.001 cell is a
// hundred times wider.
constexpr float kVertexTolerance = 0.00001f;
// Blend weights that differ by at most this count as equal: 0.3 and 0.3009 match, 0.3 and 0.302 do
// not.
constexpr double kWeightTolerance = 0.001;

// A function-local static, so the factory exists on first use whatever the order of static
// initialisation; left empty, Make builds a plain FBXLoader.
FBXLoader::Factory& LoaderFactory() {
    static FBXLoader::Factory factory;
    return factory;
}

// False for a null node or a node without an attribute, so callers can pass any child as it comes.
bool IsType(FbxNode* node, FbxNodeAttribute::EType type) {
    return node && node->GetNodeAttribute() && node->GetNodeAttribute()->GetAttributeType() == type;
}

// The name after the last slash or backslash; the whole name when it has neither.
std::string FileName(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    // "textures/wood.png" gives "wood.png"; "wood.png" comes back unchanged.
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// One entry of a normal-like layer element for control point `point` and corner `corner`; false for
// a reference mode the loader does not know. Mapping modes it does not know leave `out` unread.
template <class Element, class Value> bool ReadEntry(Element* element, int point, int corner, Value& out) {
    // A mesh without this layer leaves `out` at the caller's default, as with the (1, 0, 0) normal
    // in ReadCorners.
    if (!element) return true;
    int entry = 0;
    switch (element->GetMappingMode()) {
    case FbxLayerElement::eByControlPoint:
        entry = point;
        break;
    // By polygon vertex the entry is the running corner number: corners 0 to 2 belong to triangle
    // 0, so corner 5 is the third corner of triangle 1.
    case FbxLayerElement::eByPolygonVertex:
        entry = corner;
        break;
    default:
        return true;
    }
    switch (element->GetReferenceMode()) {
    case FbxLayerElement::eDirect:
        out = element->GetDirectArray().GetAt(entry);
        return true;
    case FbxLayerElement::eIndexToDirect:
        // The index array names the slot of the direct array that holds the value.
        out = element->GetDirectArray().GetAt(element->GetIndexArray().GetAt(entry));
        return true;
    default:
        return false;
    }
}

// Inclusive on both sides; a NaN difference fails both comparisons, so NaN equals nothing, not
// even itself.
bool Near(float a, float b) {
    const float d = a - b;
    return d >= -kVertexTolerance && d <= kVertexTolerance;
}

bool PairsEqual(const std::vector<BlendPair>& a, const std::vector<BlendPair>& b) {
    // Two empty lists are equal; an empty list and a non-empty one never are.
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    // Only the first four pairs count: lists of 6 and 4 compare their first 4; lists of 2 and 3
    // take a count of 3, which the shorter lacks, so they differ.
    const std::size_t count = std::min<std::size_t>(4, std::max(a.size(), b.size()));
    if (a.size() < count || b.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i)
        if (a[i].joint != b[i].joint || !(std::fabs(a[i].weight - b[i].weight) <= kWeightTolerance))
            return false;
    return true;
}

// Compares the first three position components, the normal, the texture coordinates and the blend
// pairs; textureIndex and the rest of the record are ignored.
bool VerticesEqual(const Vertex& a, const std::vector<BlendPair>& ap, const Vertex& b,
                   const std::vector<BlendPair>& bp) {
    for (int i = 0; i < 3; ++i)
        if (!Near(a.position[i], b.position[i]) || !Near(a.normal[i], b.normal[i])) return false;
    return Near(a.texCoord[0], b.texCoord[0]) && Near(a.texCoord[1], b.texCoord[1]) && PairsEqual(ap, bp);
}

// Kept vertices by position cell. A cell is far wider than the tolerance, so every vertex equal to
// a given one lies in its cell or a neighbour; the search then takes the first kept of those, as a
// walk over all kept vertices would.
class VertexGrid {
public:
    using Cell = std::tuple<long long, long long, long long>;

    // Floors each coordinate divided by the 0.001 cell: x = 0.0025 lands in cell 2, x = -0.0005 in
    // cell -1. The clamp keeps the cast to long long in range for huge coordinates.
    static bool CellOf(const Vertex& v, Cell& cell) {
        long long c[3];
        for (int i = 0; i < 3; ++i) {
            if (!std::isfinite(v.position[i])) return false; // equal to nothing
            const double scaled = std::floor(double(v.position[i]) / kCell);
            c[i] = (long long)std::clamp(scaled, -kLimit, kLimit);
        }
        cell = {c[0], c[1], c[2]};
        return true;
    }

    // The first kept vertex equal to `v`, or -1.
    long long Find(const Cell& cell, const std::vector<Vertex>& kept,
                   const std::vector<std::vector<BlendPair>>& pairs, const Vertex& v,
                   const std::vector<BlendPair>& vp) const {
        // Searches the 27 cells around and including `cell`. Each cell's list is in ascending
        // order because Add gets growing indices, so a scan stops at a match or at an index not
        // below the best found so far, and the smallest match wins.
        long long first = -1;
        for (long long dx = -1; dx <= 1; ++dx)
            for (long long dy = -1; dy <= 1; ++dy)
                for (long long dz = -1; dz <= 1; ++dz) {
                    const auto it =
                        mCells.find({std::get<0>(cell) + dx, std::get<1>(cell) + dy, std::get<2>(cell) + dz});
                    if (it == mCells.end()) continue;
                    for (const std::uint32_t k : it->second) {
                        if (first >= 0 && k >= first) break;
                        if (VerticesEqual(kept[k], pairs[k], v, vp)) {
                            first = k;
                            break;
                        }
                    }
                }
        return first;
    }

    // Callers add each kept index once, in increasing order, which Find's early break relies on.
    void Add(const Cell& cell, std::uint32_t index) { mCells[cell].push_back(index); }

private:
    static constexpr double kCell = 0.001;
    // Clamped cells and their ±1 neighbours stay far inside the range of long long.
    static constexpr double kLimit = 1e15;
    // A cell appears in the map only once a vertex has been added to it.
    std::map<Cell, std::vector<std::uint32_t>> mCells;
};

} // namespace

// Replaces the factory for every later Make; an empty function restores the default.
void FBXLoader::SetFactory(Factory factory) {
    LoaderFactory() = std::move(factory);
}

std::unique_ptr<FBXLoader> FBXLoader::Make() {
    // An empty std::function converts to false, and the default loader is made then.
    return LoaderFactory() ? LoaderFactory()() : std::make_unique<FBXLoader>();
}

std::array<float, 16> FBXLoader::FbxAMatrixToMatrix(const FbxAMatrix& matrix) {
    std::array<float, 16> out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[std::size_t(4 * r + c)] = float(matrix.Get(r, c));
    return out;
}

FBXLoader::FBXLoader() = default;

FBXLoader::~FBXLoader() {
    // Releases the SDK objects, any meshes not yet handed to a model, and the per-mesh buffers.
    CleanUp();
}

void FBXLoader::DestroySdkObjects() {
    // The scene goes before the manager that created it; both pointers are then nulled, so a
    // second call does nothing.
    if (mScene) mScene->Destroy();
    if (mManager) mManager->Destroy();
    mScene = nullptr;
    mManager = nullptr;
}

void FBXLoader::CreateFBXManager() {
    // Any earlier manager and scene are destroyed first, so calling this twice leaves one set.
    DestroySdkObjects();
    mManager = FbxManager::Create();
    // If the manager cannot be made, the scene stays null, and Load checks for that before
    // importing.
    if (!mManager) return;
    mManager->SetIOSettings(FbxIOSettings::Create(mManager, "IOSRoot"));
    mScene = FbxScene::Create(mManager, "myScene");
}

Model* FBXLoader::LoadFBX(const std::string& file, const std::string& name, DXDevice* device) {
    // No exception leaves the loader: one bad model file must not end the game.
    try {
        // A null result without mError comes from the SDK side: a failed Initialize printed its
        // reason in Load, while a failed Import or manager creation prints nothing.
        if (Model* model = Load(file, name, device)) return model;
        if (mError) std::printf("%s\n", mError);
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
    } catch (...) {
        std::printf("Unknown failure while importing %s\n", file.c_str());
    }
    // Every failure path ends here, freeing the scene and any meshes built before the failure, so
    // the next LoadFBX starts from nothing.
    CleanUp();
    return nullptr;
}

Model* FBXLoader::Load(const std::string& file, const std::string& name, DXDevice* device) {
    // Each load starts with no error and the full 64 MiB budget, which all meshes of the file
    // share.
    mError = nullptr;
    mBudgetLeft = kModelBudgetBytes;
    // The manager and scene are made lazily, and made again after the previous load's CleanUp
    // destroyed them.
    if (!mManager || !mScene) CreateFBXManager();
    if (!mManager || !mScene) return nullptr;
    FbxImporter* importer = FbxImporter::Create(mManager, "myImporter");
    if (!importer) return nullptr;
    // A format of -1 lets the SDK detect the file's format.
    if (!importer->Initialize(file.c_str(), -1, mManager->GetIOSettings())) {
        char text[255];
        std::snprintf(text, sizeof text, "Error returned: %s\n", importer->GetStatus().GetErrorString());
        std::printf("Call to fbxsdk_2015_1::FbxImporter::Initialize() failed.\n%s", text);
        importer->Destroy();
        return nullptr;
    }
    // Triangulation replaces the scene's polygons in place; ReadCorners reads exactly three
    // corners per polygon, so it depends on this step.
    const bool imported = importer->Import(mScene, false);
    if (imported) {
        FbxGeometryConverter converter(mManager);
        converter.Triangulate(mScene, true, false);
    }
    // The importer is destroyed on both paths before the scene is walked.
    importer->Destroy();
    if (!imported) return nullptr;

    auto model = std::make_unique<Model>(name);
    FbxNode* root = mScene->GetRootNode();
    // Joints are collected before any mesh, because ReadJointsAndAnimation looks up each cluster's
    // joint by name among them.
    SkeletonWalk(root);
    // Without joints the mesh walk skips skin reading; CleanUp sets the flag back to true for the
    // next file.
    if (mJoints.empty()) mHasSkeleton = false;
    NodeWalk(root, device);
    // The unique_ptr frees the empty model here, while built meshes stay in mMeshes until the
    // CleanUp in LoadFBX deletes them.
    if (mError) return nullptr;

    FbxTime time;
    // Mesh transforms are the global transforms at frame 0 of a 60 frames-per-second clock, taken
    // while the scene still exists.
    time.SetFrame(0, FbxTime::eFrames60);
    for (std::size_t i = 0; i < mMeshes.size(); ++i) {
        const auto transform = FbxAMatrixToMatrix(
            mMeshNodes[i]->EvaluateGlobalTransform(time, FbxNode::eSourcePivot, false, false));
        model->AddMesh(mMeshes[i], transform.data());
        // Nulling the slot keeps CleanUp from deleting a mesh the model now owns; deleting a null
        // pointer does nothing.
        mMeshes[i] = nullptr; // the model owns it now
        model->mNodes.push_back(mMeshNodes[i]);
    }
    // The joints, with their bind poses and keys, are copied before CleanUp clears them.
    model->mSkeleton = mJoints;
    model->mFirstFrame = mFirstFrame;
    model->mLastFrame = mLastFrame;
    CleanUp();
    // The scene the nodes belonged to is gone.
    model->mNodes.clear();
    // Joint node pointers pointed into the destroyed scene, so each is nulled.
    for (Joint& joint : model->mSkeleton)
        joint.node = nullptr;
    return model.release();
}

void FBXLoader::CleanUp() {
    DestroySdkObjects();
    ClearMeshData();
    // Only meshes still owned by the loader are non-null here; Load nulls the ones it handed over.
    for (Mesh* mesh : mMeshes)
        delete mesh;
    mMeshes.clear();
    mMeshNodes.clear();
    mJoints.clear();
    mFirstFrame = mLastFrame = 0;
    mAnimationLength = 0;
    mAnimationName.clear();
    // Each file is assumed to have a skeleton until SkeletonWalk finds no joints.
    mHasSkeleton = true;
}

bool FBXLoader::Charge(std::uint64_t count, std::size_t each) {
    // Dividing the budget rather than multiplying the count cannot overflow: with 64 MiB left and
    // 100-byte items, up to 671088 items fit, and a count of 2^40 is refused without forming its
    // product.
    if (count > mBudgetLeft / each) {
        mError = "Model too large: its meshes and animation would need more than the 64 MiB a model may use.";
        return false;
    }
    // The product is at most mBudgetLeft here, so both the cast and the multiplication fit.
    mBudgetLeft -= std::size_t(count) * each;
    return true;
}

void FBXLoader::ClearMeshData() {
    mTriangleCount = 0;
    mVertices.clear();
    mVertexPairs.clear();
    // clear() keeps a hash map's bucket array, so swapping with a fresh 8-bucket map releases the
    // memory a large mesh left behind.
    decltype(mControlPoints)(8).swap(mControlPoints);
    mTriangles.clear();
    decltype(mMaterials)(8).swap(mMaterials);
}

// ---- the skeleton ----------------------------------------------------------------------------------

void FBXLoader::SkeletonWalk(FbxNode* root) {
    // Only the root's children start chains; each child's own children go to VisitSkeleton whether
    // or not the child is a joint.
    for (int i = 0; i < root->GetChildCount(); ++i) {
        FbxNode* child = root->GetChild(i);
        if (!child) continue;
        if (IsType(child, FbxNodeAttribute::eSkeleton)) {
            Joint joint;
            joint.name = child->GetName();
            joint.parent = -1;
            mJoints.push_back(std::move(joint));
        }
        for (int g = 0; g < child->GetChildCount(); ++g)
            VisitSkeleton(child->GetChild(g), int(mJoints.size()), 0);
    }
}

void FBXLoader::VisitSkeleton(FbxNode* node, int own, int parent) {
    if (!node) return;
    // A node that is not a joint adds nothing but is still descended into, so joints under plain
    // nodes are found.
    if (IsType(node, FbxNodeAttribute::eSkeleton)) {
        Joint joint;
        joint.name = node->GetName();
        joint.parent = parent;
        mJoints.push_back(std::move(joint));
    }
    for (int i = 0; i < node->GetChildCount(); ++i)
        VisitSkeleton(node->GetChild(i), int(mJoints.size()), own);
}

// ---- meshes ----------------------------------------------------------------------------------------

void FBXLoader::NodeWalk(FbxNode* node, DXDevice* device) {
    // Once any step sets mError, the whole walk unwinds without reading further nodes.
    if (!node || mError) return;
    if (IsType(node, FbxNodeAttribute::eMesh) && node->GetMesh()) {
        // The order matters: skin weights attach to control points, corners copy those weights,
        // material indices need the triangles, and the merge reads both before BuildMesh takes the
        // result.
        ReadControlPoints(node);
        if (mHasSkeleton && !mError) ReadJointsAndAnimation(node);
        if (!mError) ReadCorners(node);
        if (mError) return;
        // None of the remaining steps sets an error, so from here the mesh is always built.
        AssociateMaterials(node);
        ReadMaterials(node);
        MergeVertices();
        BuildMesh(node, device);
    }
    // Children are walked after the node itself, depth first, and meshes are built in that order.
    for (int i = 0; i < node->GetChildCount() && !mError; ++i)
        NodeWalk(node->GetChild(i), device);
}

void FBXLoader::ReadControlPoints(FbxNode* node) {
    FbxMesh* mesh = node->GetMesh();
    // The point, its map entry and room for four blend pairs.
    constexpr std::size_t kPointBytes = sizeof(ControlPoint) + 4 * sizeof(BlendPair) + 64;
    // A negative count from the SDK is charged as zero.
    if (!Charge(std::uint64_t(std::max(mesh->GetControlPointsCount(), 0)), kPointBytes)) return;
    // Points are keyed by their index in the mesh, the index that clusters and polygon corners
    // refer to.
    for (int k = 0; k < mesh->GetControlPointsCount(); ++k) {
        const FbxVector4 p = mesh->GetControlPointAt(k);
        auto point = std::make_unique<ControlPoint>();
        point->position[0] = float(p.mData[0]);
        point->position[1] = float(p.mData[1]);
        point->position[2] = float(p.mData[2]);
        point->pairs.reserve(4);
        mControlPoints[unsigned(k)] = std::move(point);
    }
}

void FBXLoader::ReadJointsAndAnimation(FbxNode* node) {
    FbxMesh* mesh = node->GetMesh();
    // The node's geometric offset enters both the bind pose and every baked key.
    const FbxAMatrix geometry(node->GetGeometricTranslation(FbxNode::eSourcePivot),
                              node->GetGeometricRotation(FbxNode::eSourcePivot),
                              node->GetGeometricScaling(FbxNode::eSourcePivot));
    for (int d = 0; d < mesh->GetDeformerCount(); ++d) {
        // Only skin deformers are asked for, so a null result skips the slot.
        auto* skin = static_cast<FbxSkin*>(mesh->GetDeformer(d, FbxDeformer::eSkin));
        if (!skin) continue;
        for (int c = 0; c < skin->GetClusterCount(); ++c) {
            FbxCluster* cluster = skin->GetCluster(c);
            FbxNode* link = cluster ? cluster->GetLink() : nullptr;
            const std::string linkName = link ? link->GetName() : "";
            // The lambda fails for a null link, so a null cluster or a cluster without a link ends
            // in the corrupted-skeleton error below before `cluster` is used.
            const auto joint = std::find_if(mJoints.begin(), mJoints.end(),
                                            [&](const Joint& j) { return link && j.name == linkName; });
            if (joint == mJoints.end()) {
                mError = "Skeleton information in FBX file is corrupted.";
                return;
            }
            // Joint indices are positions in mJoints, and the model's skeleton is copied in the
            // same order.
            const std::uint32_t jointIndex = std::uint32_t(joint - mJoints.begin());
            FbxAMatrix transform, transformLink;
            cluster->GetTransformMatrix(transform);
            cluster->GetTransformLinkMatrix(transformLink);
            // The inverse bind pose takes a point from mesh space, with its geometric offset, into
            // the joint's space at bind time.
            joint->bindPoseInverse = transformLink.Inverse() * transform * geometry;
            joint->node = link;

            const int* indices = cluster->GetControlPointIndices();
            const double* weights = cluster->GetControlPointWeights();
            for (int j = 0; j < cluster->GetControlPointIndicesCount(); ++j) {
                const auto point = mControlPoints.find(unsigned(indices[j]));
                // A negative or unknown point index finds no point, and its weight is dropped.
                if (indices[j] < 0 || point == mControlPoints.end()) continue;
                // Pairs accumulate across clusters, so a point weighted by three joints ends with
                // three pairs.
                point->second->pairs.push_back({jointIndex, weights[j]});
            }

            // A skin without a take keeps its bind pose and gets no keys.
            FbxAnimStack* stack = mScene->GetSrcObject<FbxAnimStack>(0);
            // Only the scene's first animation stack is used.
            FbxTakeInfo* take = stack ? mScene->GetTakeInfo(stack->GetName()) : nullptr;
            if (!take) {
                mAnimationName.clear();
                mFirstFrame = mLastFrame = 0;
                mAnimationLength = 0;
                continue;
            }
            mAnimationName = stack->GetName();
            const FbxLongLong first = take->mLocalTimeSpan.GetStart().GetFrameCount(FbxTime::eFrames60);
            const FbxLongLong last = take->mLocalTimeSpan.GetStop().GetFrameCount(FbxTime::eFrames60);
            mFirstFrame = std::int32_t(first);
            mLastFrame = std::int32_t(last);
            // An inclusive span: frames 0 to 59 give a length of 60.
            mAnimationLength = last - first + 1;
            // Refused before a key is baked: a key time far out must not cost minutes and gigabytes.
            if (last >= first && !Charge(std::uint64_t(last - first) + 1, sizeof(Keyframe))) return;
            // One key per frame of the span for each cluster's joint; a span that ends before it
            // starts bakes nothing.
            for (FbxLongLong f = first; f <= last; ++f) {
                FbxTime time;
                time.SetFrame(f, FbxTime::eFrames60);
                // Each key is the link's global transform in the mesh's space at that frame: the
                // inverse of the mesh's global transform with its geometric offset, times the
                // link's.
                const FbxAMatrix offset =
                    (node->EvaluateGlobalTransform(time, FbxNode::eSourcePivot, false, false) * geometry)
                        .Inverse();
                joint->keys.push_back(
                    {f, offset * link->EvaluateGlobalTransform(time, FbxNode::eSourcePivot, false, false)});
            }
        }
    }
    // Each point is padded to at least four pairs with joint 0 at weight 0; points with more keep
    // them all until ReadCorners picks the heaviest.
    for (auto& [index, point] : mControlPoints)
        while (point->pairs.size() < 4)
            point->pairs.push_back({0, 0.0});
}

void FBXLoader::ReadCorners(FbxNode* node) {
    FbxMesh* mesh = node->GetMesh();
    // The running corner number across all triangles, which polygon-vertex layers index.
    int corner = 0;
    const int polygons = mesh->GetPolygonCount();
    // Each corner's vertex and blend pairs, twice (read, then kept by the merge), and its index;
    // each triangle's record.
    constexpr std::size_t kCornerBytes =
        2 * (sizeof(Vertex) + sizeof(std::vector<BlendPair>) + 4 * sizeof(BlendPair)) +
        2 * sizeof(std::uint32_t);
    // Charged per triangle before any vertex is made; a refusal leaves mTriangles empty.
    if (!Charge(std::uint64_t(std::max(polygons, 0)), 3 * kCornerBytes + sizeof(Triangle))) return;
    mTriangles.resize(std::size_t(std::max(polygons, 0)));
    for (int i = 0; i < polygons; ++i) {
        // Three corners per polygon, which holds because Load triangulated the scene.
        for (int j = 0; j < 3; ++j, ++corner) {
            const int c = mesh->GetPolygonVertex(i, j);
            // Only the normal reaches the vertex; the binormal and tangent are read so that an
            // unknown reference mode in them still fails the load.
            FbxVector4 normal(1, 0, 0, 0), binormal, tangent;
            if (!ReadEntry(mesh->GetElementNormal(0), c, corner, normal) ||
                !ReadEntry(mesh->GetElementBinormal(0), c, corner, binormal) ||
                !ReadEntry(mesh->GetElementTangent(0), c, corner, tangent)) {
                mError = "Invalid Reference";
                return;
            }
            // Only the first UV layer is read, and a mesh without any UV element fails with this
            // error.
            const int uvLayer = 0;
            if (uvLayer >= 2 || uvLayer >= mesh->GetElementUVCount()) {
                mError = "Invalid UV Layer Number";
                return;
            }
            FbxGeometryElementUV* uvs = mesh->GetElementUV(uvLayer);
            FbxVector2 uv;
            if (uvs) {
                const auto reference = uvs->GetReferenceMode();
                if (reference != FbxLayerElement::eDirect && reference != FbxLayerElement::eIndexToDirect) {
                    mError = "Invalid Reference";
                    return;
                }
                // By control point the UV follows the point index, through the index array when
                // indirect; by polygon vertex the SDK gives the corner's UV index. Other mappings
                // leave uv at its default.
                if (uvs->GetMappingMode() == FbxLayerElement::eByControlPoint)
                    uv = uvs->GetDirectArray().GetAt(
                        reference == FbxLayerElement::eDirect ? c : uvs->GetIndexArray().GetAt(c));
                else if (uvs->GetMappingMode() == FbxLayerElement::eByPolygonVertex)
                    uv = uvs->GetDirectArray().GetAt(
                        mesh->GetTextureUVIndex(i, j, FbxLayerElement::eTextureDiffuse));
            }

            // A corner naming a point the mesh does not have sits at the origin without influences.
            static const ControlPoint kNowhere{{0.0f, 0.0f, 0.0f}, {}};
            const auto found = mControlPoints.find(unsigned(c));
            const ControlPoint& point = c >= 0 && found != mControlPoints.end() ? *found->second : kNowhere;
            Vertex vertex;
            vertex.position[0] = point.position[0];
            vertex.position[1] = point.position[1];
            vertex.position[2] = point.position[2];
            vertex.position[3] = 1.0f;
            for (int k = 0; k < 3; ++k)
                vertex.normal[k] = float(normal.mData[k]);
            vertex.texCoord[0] = float(uv.mData[0]);
            // V is flipped: an FBX v of 0.25 becomes 0.75.
            vertex.texCoord[1] = float(1.0 - uv.mData[1]);
            std::vector<BlendPair> pairs = point.pairs;
            // Heaviest first, equal weights keeping cluster order: weights 0.1, 0.6, 0.3 become
            // 0.6, 0.3, 0.1, and only the first four reach the vertex.
            std::stable_sort(pairs.begin(), pairs.end(),
                             [](const BlendPair& a, const BlendPair& b) { return a.weight > b.weight; });
            for (std::size_t k = 0; k < 4 && k < pairs.size(); ++k) {
                vertex.blendIndices[k] = pairs[k].joint;
                vertex.blendWeights[k] = float(pairs[k].weight);
            }
            // MergeVertices later sets this to the triangle's material.
            vertex.textureIndex = 0;
            // Before the merge every corner has its own vertex, so a mesh of n triangles has 3n
            // vertices here.
            mTriangles[std::size_t(i)].indices.push_back(std::uint32_t(mVertices.size()));
            mVertices.push_back(vertex);
            // The full sorted list stays beside the vertex for the merge's comparison.
            mVertexPairs.push_back(std::move(pairs));
        }
    }
    // Set only after every corner was read; an early error leaves it at 0.
    mTriangleCount = std::uint32_t(std::max(polygons, 0));
}

void FBXLoader::AssociateMaterials(FbxNode* node) {
    // Only the first material layer is read; without it every triangle keeps the 0xFFFFFFFF its
    // record starts with.
    FbxGeometryElementMaterial* element = node->GetMesh()->GetElementMaterial(0);
    if (!element || !element->GetIndexArray()) return;
    const auto* indices = element->GetIndexArray();
    const auto mapping = element->GetMappingMode();
    for (std::size_t i = 0; i < mTriangles.size(); ++i) {
        // By polygon only when there is exactly one index per triangle; all-same gives every
        // triangle entry 0; any other case marks the triangle with 0xFFFFFFFF.
        if (mapping == FbxLayerElement::eByPolygon && std::size_t(indices->GetCount()) == mTriangleCount)
            mTriangles[i].materialIndex = std::uint32_t(indices->GetAt(int(i)));
        else if (mapping == FbxLayerElement::eAllSame)
            mTriangles[i].materialIndex = std::uint32_t(indices->GetAt(0));
        else
            mTriangles[i].materialIndex = 0xFFFFFFFF;
    }
}

void FBXLoader::ReadMaterials(FbxNode* node) {
    for (int m = 0; m < node->GetMaterialCount(); ++m) {
        FbxSurfaceMaterial* surface = node->GetMaterial(m);
        if (!surface) continue;
        auto material = std::make_unique<Material>();
        // Only Phong surfaces fill the colours and shininess; any other material keeps the
        // Material defaults but still has its textures read.
        if (surface->GetClassId().Is(FbxSurfacePhong::ClassId)) {
            const auto* phong = static_cast<FbxSurfacePhong*>(surface);
            for (int i = 0; i < 3; ++i) {
                material->ambient[i] = float(phong->Ambient.Get()[i]);
                material->diffuse[i] = float(phong->Diffuse.Get()[i]);
                material->specular[i] = float(phong->Specular.Get()[i]);
            }
            material->shininess = float(phong->Shininess.Get());
        }
        // Materials are keyed by their slot on the node, the number AssociateMaterials stored in
        // each triangle.
        Material& stored = *mMaterials.emplace(unsigned(m), std::move(material)).first->second;
        for (int t = 0; t < FbxLayerElement::sTypeTextureCount; ++t) {
            const FbxProperty property = surface->FindProperty(FbxLayerElement::sTextureChannelNames[t]);
            if (!property.IsValid()) continue;
            for (int j = 0; j < property.GetSrcObjectCount<FbxTexture>(); ++j) {
                FbxTexture* texture = property.GetSrcObject<FbxTexture>(j);
                // Layered textures and textures that are not file textures are skipped.
                if (!texture || FbxCast<FbxLayeredTexture>(texture)) continue;
                const auto* file = FbxCast<FbxFileTexture>(texture);
                if (!file) continue;
                const std::string channel = property.GetName();
                // Only the diffuse and specular channels are recorded, as bare file names; a later
                // texture on the same channel replaces an earlier one.
                if (channel == "DiffuseColor")
                    stored.diffuseTexture = FileName(file->GetFileName());
                else if (channel == "SpecularColor")
                    stored.specularTexture = FileName(file->GetFileName());
            }
        }
    }
}

void FBXLoader::MergeVertices() {
    std::vector<Vertex> kept;
    std::vector<std::vector<BlendPair>> keptPairs;
    VertexGrid grid;
    // Triangles are visited in order and each corner index is rewritten in place, so the first
    // occurrence of a vertex fixes its new index.
    for (Triangle& triangle : mTriangles) {
        for (std::uint32_t& index : triangle.indices) {
            const Vertex& vertex = mVertices[index];
            const std::vector<BlendPair>& pairs = mVertexPairs[index];
            VertexGrid::Cell cell;
            const bool placed = VertexGrid::CellOf(vertex, cell);
            // A vertex with a non-finite coordinate is never searched for or added to the grid, so
            // it always stays a vertex of its own.
            long long found = placed ? grid.Find(cell, kept, keptPairs, vertex, pairs) : -1;
            if (found < 0) {
                found = (long long)kept.size();
                kept.push_back(vertex);
                keptPairs.push_back(pairs);
                if (placed) grid.Add(cell, std::uint32_t(found));
            }
            index = std::uint32_t(found);
            // textureIndex is not compared, so a vertex shared by triangles of two materials ends
            // with the material of the last triangle that used it.
            kept[std::size_t(found)].textureIndex = triangle.materialIndex;
        }
    }
    // The kept lists replace the per-corner ones, and the rewritten indices now point into them.
    mVertices = std::move(kept);
    mVertexPairs = std::move(keptPairs);
}

void FBXLoader::BuildMesh(FbxNode* node, DXDevice* device) {
    // The loader owns the Mesh through mMeshes until Load passes it to the model or CleanUp
    // deletes it.
    auto* mesh = new Mesh(node->GetName());
    mMeshes.push_back(mesh);
    mMeshNodes.push_back(node);
    mesh->SetVertices(mVertices);
    std::vector<std::uint32_t> indices;
    indices.reserve(mTriangles.size() * 3);
    // Indices are flattened in triangle order, three per triangle.
    for (const Triangle& triangle : mTriangles)
        indices.insert(indices.end(), triangle.indices.begin(), triangle.indices.end());
    mesh->SetIndices(std::move(indices));
    // Without a device the mesh gets its data but no GPU buffers.
    if (device) mesh->CreateBuffers(device->GetD3DDevice());
    // Material slots 0 to size-1 are copied in order; a slot with no material gets a default
    // Material.
    for (unsigned m = 0; m < mMaterials.size(); ++m) {
        const auto it = mMaterials.find(m);
        mesh->mMaterials.push_back(it != mMaterials.end() ? *it->second : Material());
    }
    // Clears the per-mesh buffers so the next mesh node starts empty.
    ClearMeshData();
}
