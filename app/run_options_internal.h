// Test hooks of the run options. Private to app/ (and its tests).
#pragma once

#include <cstddef>

namespace app_testing {

// Allocates the block of a split command line; freed with std::free.
using BlockAllocator = void* (*)(size_t bytes);

// Replaces the allocator of CCmdLineTokens (nullptr: std::malloc again) and
// returns the previous one.
BlockAllocator SetTokenBlockAllocatorForTest(BlockAllocator allocator);

}  // namespace app_testing
