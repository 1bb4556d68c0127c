#pragma once
// Two reads that do not depend on each other, run at the same time: each
// tool run is a process start, and the second need not wait for the first.
#include <functional>
#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace korvald::network {

/// Runs `first` on a thread of its own while `second` runs on the caller's
/// and returns both results once both have ended. Without a thread to be
/// had, `first` runs after `second` on the caller's.
template <class First, class Second>
std::pair<std::invoke_result_t<First&>, std::invoke_result_t<Second&>> side_by_side(First first, Second second) {
  std::future<std::invoke_result_t<First&>> other;
  try {
    other = std::async(std::launch::async, std::ref(first));
  } catch (const std::system_error&) {
    other = std::async(std::launch::deferred, std::ref(first));
  }
  auto here = second();
  return {other.get(), std::move(here)};
}

}  // namespace korvald::network
