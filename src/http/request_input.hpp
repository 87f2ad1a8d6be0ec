#pragma once
// How a request body reaches the application's receive(): not at all, in one piece, or as
// a stream of items over a bounded channel fed by the protocol handler.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/held_input.hpp"
#include "runtime/channel.hpp"

namespace velmor::http {

// One request-body item.
struct StreamInput {
    enum class Kind : std::uint8_t { Data = 0, End = 1, Reset = 2 };
    Bytes data;  // Data
    // Data: the bytes charged to their holder's account until the application takes them
    // (or they are dropped), so that what is read ahead counts towards its bounds.
    HeldBytes held;
    std::uint32_t code = 0;  // Reset: the HTTP/2 error code
    Kind kind = Kind::Data;
    bool last = false;  // Data: the body ends with these bytes (no End item follows)

    static StreamInput chunk(Bytes bytes, HeldBytes held = {}) {
        return {std::move(bytes), std::move(held), 0, Kind::Data, false};
    }
    static StreamInput end() { return {{}, {}, 0, Kind::End, false}; }
    static StreamInput reset(std::uint32_t code) { return {{}, {}, code, Kind::Reset, false}; }
};

using BodySender = runtime::Sender<StreamInput>;
using BodyReceiver = runtime::Receiver<StreamInput>;

// Items a body channel holds before its producer waits.
inline constexpr std::size_t kBodyChannelCapacity = 32;
// Not from an RFC: the request-body bytes read ahead of an application that has not taken
// them, per HTTP/1.1 request (kBodyReadAhead) and per HTTP/2 stream
// (kStreamBodyReadAhead); past it the producer waits for the application (HTTP/1.1 stops
// reading, HTTP/2 parks what arrives and withholds credit).
// Chosen by measurement over HTTP/1.1: with 128 KiB a 1 GiB upload to an application that
// reads cost the server twice the CPU (both threads woken every other read) and ran at
// half the speed; with 256 KiB it ran as before; 512 KiB gained nothing more, while each
// request that is never read holds what this allows.
inline constexpr std::size_t kBodyReadAhead = 256 * 1024;
// The same over HTTP/2, where a body's pieces reach the application through one more hop
// (the stream's task): an upload to an application that reads loses about a fifth of its
// throughput at 256 KiB (the application empties what it was handed before the next piece
// reaches it) and none at 512 KiB.
inline constexpr std::size_t kStreamBodyReadAhead = 512 * 1024;

// A body read whole before its application started (an h2c upgrade's), with what it is
// charged to until the application takes it.
struct WholeBody {
    Bytes data;
    HeldBytes held;
};

struct RequestBodySource {
    enum class Kind : std::uint8_t { Empty = 0, Full = 1, Streaming = 2 };
    Kind kind = Kind::Empty;
    Bytes full;                          // Full
    std::optional<BodyReceiver> stream;  // Streaming
    // Streaming: the read-ahead of the protocol that feeds `stream` (kBodyReadAhead,
    // kStreamBodyReadAhead), which is also the most one receive() event carries: a whole
    // number of KiB, at least 1 KiB and under 64 MiB.
    std::size_t read_ahead = 0;

    static RequestBodySource empty() { return {}; }
    static RequestBodySource whole(Bytes body) {
        return {Kind::Full, std::move(body), std::nullopt, 0};
    }
    static RequestBodySource streaming(BodyReceiver rx, std::size_t read_ahead) {
        return {Kind::Streaming, {}, std::optional<BodyReceiver>(std::move(rx)), read_ahead};
    }
};

// The two ends of a streamed body and the access log's received-byte counter.
struct RequestInput {
    std::optional<BodySender> sender;
    std::optional<BodyReceiver> receiver;
    std::shared_ptr<std::atomic<std::uint64_t>> body_bytes;
};

inline RequestInput prepare_request_input(bool count_bytes) {
    auto [tx, rx] = runtime::make_channel<StreamInput>(kBodyChannelCapacity);
    RequestInput input;
    input.sender.emplace(std::move(tx));
    input.receiver.emplace(std::move(rx));
    if (count_bytes) {
        input.body_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    }
    return input;
}

}  // namespace velmor::http
