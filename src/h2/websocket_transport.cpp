#include "h2/websocket_transport.hpp"

#include <algorithm>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "h2/response_transport.hpp"
#include "http/response_headers.hpp"

namespace velmor::h2 {

namespace {
// g++ 12 mishandles temporaries inside co_await expressions: batches are built apart.
CommandBatch batch_of(WriterCommand command) {
    CommandBatch batch;
    batch.push_back(std::move(command));
    return batch;
}
}  // namespace

asio::awaitable<VoidResult> H2WebSocketTransport::send_accept_response(
    const ResponseHeaders& completed) {
    ResponseHeaders headers = completed;
    // What plain responses drop (RFC 9113 §8.2.2), and a length: a 2xx answer to CONNECT
    // carries none (RFC 9110 §9.3.6). Peers refuse the whole response otherwise.
    drop_connection_specific(headers);
    std::erase_if(headers,
                  [](const ResponseHeader& h) { return h.name.view() == "content-length"; });
    CommandBatch batch = batch_of(cmd::SendHeaders{false, 200, stream_id(), std::move(headers)});
    co_return co_await writer_.send(std::move(batch));
}

asio::awaitable<VoidResult> H2WebSocketTransport::send_empty_response(std::uint16_t status) {
    ResponseHeaders headers;
    http::ResponseHeaderScan scan = http::inspect_response_headers(headers);
    http::apply_default_response_headers_with_scan(headers, scan, config_);
    CommandBatch batch = batch_of(cmd::SendHeaders{true, status, stream_id(), std::move(headers)});
    co_return co_await writer_.send(std::move(batch));
}

Result<websocket::TransportRead> H2WebSocketTransport::try_read() {
    using websocket::TransportRead;
    std::optional<StreamInput> item = std::exchange(held_, std::nullopt);
    if (!item && !input_closed_) {
        auto taken = body_.try_next();
        if (taken) {
            item = std::move(*taken);
        } else if (taken.error() == runtime::TryRecvError::Empty) {
            return TransportRead::would_block();
        } else {
            input_closed_ = true;
        }
    }
    if (!item) {
        peer_gone_ = true;
        return TransportRead{TransportRead::Kind::InputClosed, {}, {}};
    }
    switch (item->kind) {
        case StreamInput::Kind::Data:
            return TransportRead::bytes(std::move(item->data));
        case StreamInput::Kind::End:
            return TransportRead::end();
        case StreamInput::Kind::Reset:
            peer_gone_ = true;
            return TransportRead{
                TransportRead::Kind::Reset,
                {},
                Bytes::copy_from("stream reset: " +
                                 std::to_string(static_cast<std::uint32_t>(item->code)))};
    }
    return TransportRead::would_block();
}

Result<websocket::TransportRead> H2WebSocketTransport::try_read_end() {
    using websocket::TransportRead;
    if (!departed_) {
        return TransportRead::would_block();
    }
    for (;;) {
        Result<TransportRead> read = try_read();
        if (!read || read->kind != TransportRead::Kind::Data) {
            // The last item, or WouldBlock: the connection still holds it (parked behind
            // the DATA the channel had no room for) and hands it over as items are taken.
            return read;
        }
    }
}

Result<std::size_t> H2WebSocketTransport::try_write(websocket::WritePieces pieces) {
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        total += piece.size();
    }
    if (total == 0) {
        return std::size_t{0};
    }
    // The writer holds what it queues past this call: one copy, in one DATA command.
    BytesMut joined(total);
    for (const auto& piece : pieces) {
        joined.append(piece);
    }
    PayloadBytes data(joined.split());
    if (backlog_) {
        data = charge_copy_to_backlog(std::move(data), backlog_);
    }
    CommandBatch batch;
    batch.push_back(cmd::SendData{false, stream_id(), std::move(data)});
    Result<bool> queued = writer_.try_send(batch);
    if (!queued) {
        return fail(std::move(queued.error()));
    }
    return *queued ? total : 0;
}

asio::awaitable<VoidResult> H2WebSocketTransport::finish_session(bool close_sent) {
    if (close_sent) {
        // RFC 8441 §5.1: the orderly end of the server's side follows its close frame.
        CommandBatch end = batch_of(cmd::SendData{true, stream_id(), PayloadBytes()});
        VoidResult ended = co_await writer_.send(std::move(end));
        if (ended) {
            co_await await_peer_end();
        }
        co_return ended;
    }
    if (!peer_gone_) {
        CommandBatch reset = batch_of(cmd::ResetStream{frame::ErrorCode::NO_ERROR, stream_id()});
        (void)co_await writer_.send(std::move(reset));
    }
    co_return VoidResult{};
}

asio::awaitable<void> H2WebSocketTransport::await_peer_end() {
    using asio::experimental::deferred;
    asio::steady_timer timer(executor_);
    timer.expires_after(std::min<std::chrono::nanoseconds>(
        kCloseReplyWait, timer_span(config_.timeout_graceful_shutdown)));
    for (;;) {
        Result<websocket::TransportRead> read = try_read();
        if (!read || read->kind != websocket::TransportRead::Kind::WouldBlock) {
            if (read && read->kind == websocket::TransportRead::Kind::Data) {
                continue;  // the close reply, or what the peer sent before it: not read
            }
            co_return;  // its END_STREAM, a reset, or the connection's end
        }
        auto [order, read_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                async_wait_io(websocket::IoWait::Read, deferred), timer.async_wait(deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1) {
            // No reply in time: the stream task's end resets what is still open.
            co_return;
        }
    }
}

asio::awaitable<void> H2WebSocketTransport::abandon() {
    CommandBatch reset = batch_of(cmd::ResetStream{frame::ErrorCode::INTERNAL_ERROR, stream_id()});
    (void)co_await writer_.send(std::move(reset));
}

}  // namespace velmor::h2
