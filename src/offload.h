// Work that blocks inside a library (PAM, a directory's synchronous bind,
// name resolution, key generation) runs on a small pool of threads while
// the calling fiber waits parked in its loop, so the loop's other fibers
// keep running. Outside a fiber the work runs inline, on the caller.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

// Threads of the pool, started at the first offload from a fiber; a call
// after that start changes nothing. Default 4.
void offload_threads_set(unsigned threads);

// Runs `job` as offload() describes; an exception it throws comes out here.
void offload_run(const std::function<void()>& job);

// Runs `work()` off the loop and returns its result to the calling fiber.
template <typename Work>
auto offload(Work&& work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        offload_run([&work] { work(); });
    } else {
        std::optional<Result> result;
        offload_run([&work, &result] { result.emplace(work()); });
        return std::move(*result);
    }
}
