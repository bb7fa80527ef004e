// serve_connection for accepted TCP sockets.
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_impl.hpp"

namespace live::http {

template boost::asio::awaitable<void> serve_connection<boost::asio::ip::tcp::socket>(
    boost::asio::ip::tcp::socket, Handler, ServerOptions, std::shared_ptr<Drain>);

}  // namespace live::http
