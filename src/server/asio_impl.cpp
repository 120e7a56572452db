// Asio, its SSL layer and Beast are compiled once here; every other file of the
// server includes their headers in separate-compilation mode.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
