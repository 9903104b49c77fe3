// Asio, compiled once for the whole program (its TLS layer and Beast have their own units, so
// that the three build in parallel).
#include <boost/asio/impl/src.hpp>
