// Clipping, triangle set-up and rasterisation into one colour target and one depth target.
#pragma once

#include "programs.h"

#include <functional>
#include <memory>

namespace d3d11sw {

struct ClipVertex {
    float pos[4];
    float var[kMaxVaryings];
};

struct RasterJob {
    uint32_t* colour = nullptr; // null: no colour target bound
    float* depth = nullptr;     // null: no depth target bound (no test, no write)
    int pitch = 0;              // pixels per row of both targets
    // A viewport's corner on whole pixels: colour and depth point at it, and set-up, clipping and the
    // kernels count from it, so a view drawn into part of a larger target is the picture it would be
    // in a target of its own. `width` is the pixels from there to the end of a row.
    int originX = 0, originY = 0;
    int width = 0;
    // Pixels that may be written: viewport, scissor and target bounds, half-open.
    int clipX0 = 0, clipY0 = 0, clipX1 = 0, clipY1 = 0;
    D3D11_VIEWPORT viewport{};
    D3D11_CULL_MODE cull = D3D11_CULL_BACK;
    bool frontCounterClockwise = false;
    bool depthClip = true;
    bool blend = false;
    D3D11_RENDER_TARGET_BLEND_DESC blendDesc{};
    float blendFactor[4] = {1, 1, 1, 1};
    uint8_t writeMask = 0x0F;
    int varyings = 0;
    bool lastFlat = false;
    PsProgram program = PsProgram::Scene;
    const PsUniforms* ps = nullptr;
    bool vertexColour = false;
};

// Vertices snap to 1/256 of a pixel.
constexpr int kSubBits = 8;
constexpr int64_t kOne = 1 << kSubBits;

// A triangle ready to rasterise: snapped vertices in clockwise order, edge biases for the top-left
// rule, its pixel bounds, and attribute planes (value at the reference point plus x and y steps).
struct Setup {
    int64_t X[3], Y[3];
    int64_t bias[3];
    int minX, maxX, minY, maxY;
    float refX, refY;
    float z, zdx, zdy;
    float iw, iwdx, iwdy;
    float flat;
    float v[kMaxVaryings], vdx[kMaxVaryings], vdy[kMaxVaryings];
};

// The setups of a draw that touch one band of rows, in submission order.
struct SetupList {
    const Setup* setups;
    const uint32_t* index;
    size_t count;
    size_t size() const { return count; }
    const Setup& operator[](size_t i) const { return setups[index[i]]; }
};

// One draw's triangles, set up and waiting for the rasteriser; `ps` owns what job.ps points to.
struct PreparedDraw {
    RasterJob job;
    std::unique_ptr<PsUniforms> ps;
    std::vector<Setup> setups;
};

// Work for one colour/depth target pair (either may be null; both are pitch x height), done together
// band by band of rows: a band runs the pending clears and then every draw in submission order, so
// the picture is the one that drawing them one after the other gives, and the band stays in cache.
struct RasterQueue {
    uint32_t* colour = nullptr;
    float* depth = nullptr;
    int pitch = 0;
    int height = 0;
    bool clearColour = false;
    uint32_t colourValue = 0;
    bool clearDepth = false;
    float depthValue = 1.0f;
    // What the draws leave in the depth target is cleared before anything reads it.
    bool discardDepth = false;
    std::vector<PreparedDraw> draws;
    // Run on each band's rows [y0, y1) once its draws are done, while they are in cache, with the band's
    // colour (row y0 at `rows`); with it every row of the targets is visited, drawn into or not.
    std::function<void(const uint32_t* rows, int y0, int y1)> afterBand;
    // What the draws leave in the colour target is not kept once afterBand has seen it.
    bool discardColour = false;
    bool Empty() const { return !clearColour && !clearDepth && draws.empty(); }
    // Whether the draws go to scratch bands instead of the colour target's memory: work that starts
    // with a clear of a colour target not kept after afterBand, whose memory it neither reads nor writes.
    bool ColourInScratch() const { return colour && clearColour && discardColour && afterBand; }
};

// Clips against the view volume, culls and sets up the triangles (three `indices` each, into
// `vertices`), appending to `out`.
void SetUpTriangles(const RasterJob& job, const std::vector<ClipVertex>& vertices,
                    const std::vector<uint32_t>& indices, std::vector<Setup>& out);
// Hands the queued work to the rasteriser's threads (or does it at once when that is cheaper) and
// leaves the queue empty. The work starts once no earlier unfinished work draws into or samples from
// what it touches. Returns the ticket to wait for, 0 when the work is already done.
uint64_t Submit(RasterQueue& queue);
// Returns when the work of every ticket up to `ticket` is done, drawing bands meanwhile.
void Finish(uint64_t ticket);
// Submit and Finish.
void Execute(RasterQueue& queue);

// `indices` holds two entries per line, into `vertices`; drawn at once.
void DrawLines(const RasterJob& job, const std::vector<ClipVertex>& vertices,
               const std::vector<uint32_t>& indices);

// Clears: a plain loop of 32-bit stores is not vectorised at the game's optimisation level.
void Fill(uint32_t* to, size_t count, uint32_t value);
void Fill(float* to, size_t count, float value);

// Runs fn(y0, y1) over bands of [0, rows) on the rasteriser's threads.
void ForRows(int rows, const std::function<void(int, int)>& fn);

// The environment variable that sets the rasteriser's thread count, and the most it ever starts.
constexpr const char* kThreadsVariable = "TORVIK_RASTER_THREADS";
constexpr unsigned kMaxThreads = 16;
// Threads of the pool (the calling thread among them): one per CPU the process may run on, at most
// kMaxThreads, fewer when `setting` (the variable's value, or null) asks for fewer. A setting that is
// not a whole number from 1 is reported and ignored.
unsigned PoolSize(unsigned allowedCpus, const char* setting);

// 0 restores the pool's own size.
void SetThreadCount(unsigned n);
unsigned ThreadCount();

} // namespace d3d11sw
