#pragma once
// How the process's heap hands freed memory back to the system.

namespace platform {

/// Has large blocks (a received message, a decoded request) mapped on
/// their own and the heap's free top returned, so that memory a burst of
/// calls took goes back to the system when they end instead of staying
/// with the process. Called once, at start-up, before other threads run.
void return_freed_memory_promptly();

}  // namespace platform
