// Boost.Asio's own code (the scheduler, the reactor, the error categories) compiled once here, for
// every target that links corvo_base (BOOST_ASIO_SEPARATE_COMPILATION), instead of in every unit.
#include <boost/asio/impl/src.hpp>
