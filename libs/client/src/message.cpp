#include "client/message.hpp"

namespace client::message {

std::optional<Message> parse(std::string) {
    return std::nullopt;
}

}  // namespace client::message
