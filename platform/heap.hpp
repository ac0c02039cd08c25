#pragma once
// Giving freed heap memory back to the system, for long-running helpers that
// keep their resident size small.

namespace platform::heap {

// Returns the free memory at the top of the heap and in free pages to the
// system (malloc_trim with 0). VESK_HELPER_SKIP_TRIM in the environment
// (read once) leaves the heap alone: a benchmark's comparison.
void give_back();

}  // namespace platform::heap
