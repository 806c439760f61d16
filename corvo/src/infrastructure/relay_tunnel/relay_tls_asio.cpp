// Boost.Asio's TLS code, compiled once here (corvo_base builds Asio as a separate library).
#include <boost/asio/ssl/impl/src.hpp>
