/*
 * Gives a stream task its request body, from the channel when there is one and otherwise as a
 * single End made here. Both ways of taking a channel item report it to the ingress, which lets
 * the connection move further parked items into the room it left.
 */
#include "h2/stream_handler.hpp"

#include <asio/use_awaitable.hpp>

#include "runtime/as_tuple.hpp"

namespace velmor::h2 {

asio::awaitable<std::optional<StreamInput>> BodySource::next() {
    if (!rx_) {
        if (end_given_) {
            co_return std::nullopt;
        }
        // Set before End goes out, so the next call reports a closed channel instead of a second
        // End.
        end_given_ = true;
        co_return StreamInput::end();
    }
    if (auto item = rx_->try_receive()) {
        ingress_->body_taken(id_);
        co_return std::move(*item);
    }
    auto [ec, item] = co_await rx_->async_receive(runtime::kAsTuple);
    if (ec) {
        co_return std::nullopt;
    }
    if (item) {
        ingress_->body_taken(id_);
    }
    co_return item;
}

runtime::TryRecv<StreamInput> BodySource::try_next() {
    if (!rx_) {
        if (end_given_) {
            return std::unexpected(runtime::TryRecvError::Closed);
        }
        end_given_ = true;
        return StreamInput::end();
    }
    auto item = rx_->try_receive();
    if (item) {
        ingress_->body_taken(id_);
    }
    return item;
}

}  // namespace velmor::h2
