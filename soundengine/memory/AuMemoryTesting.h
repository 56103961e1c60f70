// Test control of the memory manager: failure injection into the pools and what pools still held
// when they went. Only tests include it.
#pragma once

#include <AU/AuTypes.h>

// The k-th pool allocation from now fails (1: the next one), once. An allocation is a Malloc, a
// Malign or a GetBlock, and a CreatePool that takes memory of its own; with `pool` named, only
// the allocations from that pool are counted (a CreatePool never is). 0 ends the injection.
void AuFailPoolAllocation(u32 k, AuMemPoolId pool = AU_INVALID_POOL_ID);
// Allocations still to pass before the armed one; 0 once it failed, or when none is armed. Armed
// with a large k, the count it went down by is how many allocations a run made.
u32 AuPoolAllocationsBeforeFailure();
// Whether an armed allocation failed since the last AuFailPoolAllocation.
bool AuPoolAllocationFailed();
// Bytes that destroyed pools still had handed out at their destruction, summed since the last call,
// which starts the sum again.
u64 AuTakePoolBytesLeftAtDestroy();
