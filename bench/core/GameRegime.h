// The game's regime of posting (PostingBench.cpp), read by the report in main().
#pragma once

#include <AU/AuTypes.h>

// Posts of one producer in one frame.
constexpr u32 kGameFrameBurst = 1000;
