// The one translation unit that compiles Asio's and Beast's implementation; every other
// file sees only their declarations (BOOST_ASIO_SEPARATE_COMPILATION), which keeps the
// build fast.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
