/*
 * Wraps glibc's malloc_trim behind a switch looked up at the first call.
 */
#include "platform/heap.hpp"

#include <malloc.h>

#include <cstdlib>

namespace platform::heap {

void give_back() {
    static const bool skip = std::getenv("VESK_HELPER_SKIP_TRIM") != nullptr;
    if (!skip) ::malloc_trim(0);
}

}  // namespace platform::heap
