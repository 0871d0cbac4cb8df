// The compiled parts of Boost.Asio, SSL and Beast, built once here rather than
// in every file that uses them (see BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
