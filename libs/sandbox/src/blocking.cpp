#include "corvo/sandbox/blocking.hpp"

namespace corvo::sandbox {

boost::asio::thread_pool& blocking_pool() {
    static boost::asio::thread_pool pool(4);
    return pool;
}

}  // namespace corvo::sandbox
