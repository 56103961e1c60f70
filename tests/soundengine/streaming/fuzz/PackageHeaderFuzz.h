// The package header's fuzz target, callable from the replaying test.
#pragma once

#include <AU/AuTypes.h>

#include <cstddef>
#include <cstdint>

namespace streamtest {

// Sets the input up as a package's header copy (held in memory of exactly its size) and, when it
// is accepted, looks languages and files up in it; the result of the set-up.
AURESULT ReadPackageHeader(const uint8_t* data, size_t size);

} // namespace streamtest
