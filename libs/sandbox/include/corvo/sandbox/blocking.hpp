#pragma once

#include "corvo/base/runtime.hpp"
#include "corvo/sandbox/sandbox.hpp"

#include <exception>
#include <type_traits>
#include <utility>

namespace corvo::sandbox {

namespace detail {

template <class R>
struct AsSandboxResult {
    using type = SandboxResult<R>;
};
template <class T>
struct AsSandboxResult<SandboxResult<T>> {
    using type = SandboxResult<T>;
};

// The job, reporting an exception it throws as a system error instead of letting it out.
template <class F>
auto catching(F f) {
    using R = std::invoke_result_t<F&>;
    using Out = typename AsSandboxResult<R>::type;
    return [f = std::move(f)]() mutable -> Out {
        try {
            if constexpr (std::is_void_v<R>) {
                f();
                return Out{};
            } else {
                return Out(f());
            }
        } catch (const std::exception& e) {
            return std::unexpected(SandboxError::system(e.what()));
        } catch (...) {
            return std::unexpected(SandboxError::system("unknown exception"));
        }
    };
}

}  // namespace detail

// The pool the back end's file and process work runs on: the task runtime's, unless a program
// without a task runtime of its own names another before the first call.
base::BlockingPool& blocking_pool();
void use_blocking_pool(base::BlockingPool& pool);

// Runs `f` (file or process work) on the runtime's blocking pool and resumes the caller on its own
// executor. The result is always set: f's value as a SandboxResult (kept as it is when f already
// gives one), or a system error with the exception's text when f throws.
//
// Pass `f` as a named, moved variable (see base::run_blocking):
//   auto job = [path] { return load(path); };
//   auto loaded = co_await run_blocking(std::move(job));
//   if (!*loaded) ...
template <class F>
auto run_blocking(F&& f) {
    return base::run_blocking(blocking_pool(), detail::catching(std::forward<F>(f)));
}

}  // namespace corvo::sandbox
