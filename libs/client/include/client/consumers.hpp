// The fan-out of the supervisor's messages to every consumer, and the state
// keeper that folds them into the live state document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "client/broadcast.hpp"
#include "client/manager.hpp"
#include "client/message.hpp"
#include "client/state.hpp"

namespace client::consumers {

// A message as the broadcast channel carries it: shared by every receiver,
// numbered in publishing order, with what the publisher prepared once for all
// of them (the HTTP side's rendering of the message; null when none).
struct Published {
    MessagePtr message;
    std::uint64_t sequence = 0;
    std::shared_ptr<const void> rendering;
};
using PublishedPtr = std::shared_ptr<const Published>;

using Sender = BroadcastSender<PublishedPtr>;
using Receiver = BroadcastReceiver<PublishedPtr>;

// Prepares, once per message and in publishing order, what every consumer of
// that message would otherwise compute for itself.
using Render = std::function<std::shared_ptr<const void>(const Message&, std::uint64_t sequence)>;

// Starts the fan-out task, which republishes every message of stream on a new
// broadcast channel (32 slots). Returns the channel's sender and its first
// receiver, which reads every message from the first one on.
[[nodiscard]] std::pair<Sender, Receiver> broadcast(boost::asio::any_io_executor executor,
                                                    manager::SupervisedStream stream,
                                                    Render render = {});

// Creates the live state document (an empty object) and starts the state
// keeper task, which applies every message of reciver to it: an Initial
// replaces the document, each update of an Updates message is merged into it.
// When the keeper falls behind and loses messages, the document misses updates:
// it then asks the supervisor, through reconnect, for a new connection whose
// reply to the subscription rebuilds the document.
[[nodiscard]] State keep_state(boost::asio::any_io_executor executor, Receiver reciver,
                               std::shared_ptr<manager::ReconnectRequest> reconnect = nullptr);

}  // namespace client::consumers

namespace client {
using consumers::broadcast;
using consumers::keep_state;
}  // namespace client
