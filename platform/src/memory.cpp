#include "platform/memory.h"

#include <malloc.h>

namespace platform {
namespace {

// Blocks this large and larger are mapped on their own and unmapped when
// freed; the heap's free top beyond this is returned. The allocator would
// otherwise raise both after the first large block is freed, and keep the
// next ones in the heap for good.
constexpr int kOwnMappingBytes = 128 * 1024;

}  // namespace

void return_freed_memory_promptly() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  ::mallopt(M_TRIM_THRESHOLD, kOwnMappingBytes);
}

}  // namespace platform
