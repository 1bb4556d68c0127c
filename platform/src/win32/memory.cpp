#include "platform/memory.h"

namespace platform {

// The Windows heap already hands blocks of 512 KiB and more to the system
// on their own and gives them back when they are freed.
void return_freed_memory_promptly() {}

}  // namespace platform
