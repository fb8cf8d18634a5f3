// The one place Asio's TLS implementation is compiled (see BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
