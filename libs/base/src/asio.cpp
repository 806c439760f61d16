// Boost.Asio's own code (the scheduler, the reactor, the error categories) compiled once here, for
// every target that links corvo_base (BOOST_ASIO_SEPARATE_COMPILATION), instead of in every unit.
// Asio's per-thread state is laid out by the size of its block cache, set for the whole build.
#ifndef BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE
#error "BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE is set by the top-level CMakeLists.txt for every unit"
#endif
#include <boost/asio/impl/src.hpp>
