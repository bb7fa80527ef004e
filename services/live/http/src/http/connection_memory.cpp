// serve_connection for Beast's in-memory test stream: tests and fuzz targets
// drive the connection code with it, without sockets.
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/connection_impl.hpp"

namespace live::http {

template boost::asio::awaitable<void> serve_connection<boost::beast::test::stream>(
    boost::beast::test::stream, Handler, ServerOptions, std::shared_ptr<Drain>);

}  // namespace live::http
