// How many threads the rasteriser's pool starts: one per CPU the process may run on, never more, and
// fewer when TORVIK_RASTER_THREADS asks. The ctest entry "d3d11_pool_on_one_cpu" runs RasterPool.* again
// under `taskset -c 0`.
#include "raster.h"

#include <d3d11_test_control.h>

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>

namespace {

struct SizeCase {
    unsigned cpus;
    const char* setting;
    unsigned threads;
};

TEST(RasterPool, SizeFollowsTheAllowedCpusAndTheSetting) {
    const SizeCase cases[] = {
        {2, nullptr, 2},   {1, nullptr, 1}, {8, nullptr, 8},
        {64, nullptr, 16}, {0, nullptr, 1}, {8, "", 8},
        {8, "3", 3},       {2, "8", 2},     {8, "1", 1},
        {64, "32", 16},    {8, "0", 8},     {8, "-1", 8},
        {8, "+2", 8},      {8, " 2", 8},    {8, "2 ", 8},
        {8, "two", 8},     {8, "2x", 8},    {4, "99999999999999999999", 4},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(d3d11sw::PoolSize(c.cpus, c.setting), c.threads)
            << c.cpus << " CPUs, setting \"" << (c.setting ? c.setting : "(none)") << "\"";
}

// The pool as built for this process: under `taskset -c 0` (the second ctest entry) that is one
// thread, whatever the machine has.
TEST(RasterPool, StartsNoMoreThreadsThanTheProcessMayRunOn) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned allowed = unsigned(CPU_COUNT(&set));
    d3d11test::SetRasterThreads(0);
    EXPECT_EQ(d3d11test::RasterThreads(), d3d11sw::PoolSize(allowed, std::getenv(d3d11sw::kThreadsVariable)));
    EXPECT_LE(d3d11test::RasterThreads(), allowed);
    // Asking for more than the pool has gives the pool.
    d3d11test::SetRasterThreads(allowed + 4);
    EXPECT_LE(d3d11test::RasterThreads(), allowed);
    d3d11test::SetRasterThreads(0);
}

} // namespace
