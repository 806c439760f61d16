#include "corvo/base/memory.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvo::base {

void return_free_memory() {
#if defined(__GLIBC__)
    boost::asio::post(task_runtime().blocking_pool(), [] { malloc_trim(0); });
#endif
}

}  // namespace corvo::base
