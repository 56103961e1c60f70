// The decision-tree fuzz target, callable from the replaying tests.
#pragma once

#include <AU/AuTypes.h>

#include <cstddef>
#include <cstdint>

namespace treetest {

// Input: u8 depth (modulo 8), u8 mode, u16 tree probability, one u32 value per argument, then the
// tree's bytes. Sets the tree and resolves the values every way (exact and weighted, with the
// right count and wrong ones, the one-level lookups). SetTree's result.
AURESULT ResolveTreeEveryWay(const uint8_t* data, size_t size);

} // namespace treetest
