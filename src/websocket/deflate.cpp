#include "websocket/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>

#include "common/utf8.hpp"

namespace velmor::websocket {

namespace {

// Room made before the first inflate call: four times the compressed size, at least this.
constexpr std::size_t kMinInitialInflateRoom = 64;
// Least room made when the output buffer fills up (it otherwise doubles).
constexpr std::size_t kMinGrowRoom = 256;
// Memory a paused message's own inflate stream holds: zlib's state and its 32 KiB window.
constexpr std::size_t kPausedStreamBytes = 48 * 1024;
// The smallest window zlib accepts for raw deflate (1.2.9 and later refuse 8).
constexpr int kMinZlibRawWindowBits = 9;
// Room for the sync tail and block headers beyond the payload when compressing.
constexpr std::size_t kCompressSlack = 16;

VelmorError compression_failed() {
    return WebSocketError::of(WebSocketErrorKind::CompressionFailed);
}

// Makes at least `room` bytes of spare room in `out`. A new block has exactly the size
// needed, where BytesMut::reserve might double: this is what keeps an inflated message's
// buffer within its limit.
void make_room(BytesMut& out, std::size_t room) {
    if (out.spare_capacity() >= room) {
        return;
    }
    BytesMut fresh(out.size() + room);
    fresh.append(out.span());
    out = std::move(fresh);
}

uInt clamp_uint(std::size_t n) {
    return static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
}

// zlib results that mean the data or the stream is broken. Z_BUF_ERROR only says that no
// progress was possible in this call (input used up, or output full) and is not a failure.
bool is_zlib_failure(int ret) {
    return ret == Z_DATA_ERROR || ret == Z_STREAM_ERROR || ret == Z_MEM_ERROR || ret == Z_NEED_DICT;
}

// The thread's zlib streams, made on first use and ended with the thread. A message uses a
// stream from its reset to its last output within one call, so the sessions of a thread
// never see each other's state. zlib's state points back at its z_stream, so each stream
// stays where it was made.
class ThreadStreams {
  public:
    ThreadStreams() = default;
    ThreadStreams(const ThreadStreams&) = delete;
    ThreadStreams& operator=(const ThreadStreams&) = delete;
    ~ThreadStreams() {
        if (inflate_) {
            inflateEnd(inflate_.get());
        }
        for (auto& stream : deflate_) {
            if (stream) {
                deflateEnd(stream.get());
            }
        }
    }

    static ThreadStreams& current() {
        static thread_local ThreadStreams streams;
        return streams;
    }

    // The raw inflate stream (15-bit window); nullptr when zlib cannot make it.
    z_stream* inflater() {
        if (!inflate_) {
            auto stream = std::make_unique<z_stream>();
            // Negative window bits: raw deflate data, no zlib header or trailer (RFC 7692
            // §7.2). inflateEnd must not run on a stream whose init failed.
            if (inflateInit2(stream.get(), -kDeflateWindowBits) != Z_OK) {
                return nullptr;
            }
            inflate_ = std::move(stream);
        }
        return inflate_.get();
    }

    // The raw deflate stream for `window_bits` (8 to 15, already checked); nullptr when
    // zlib cannot make it.
    z_stream* deflater(std::uint8_t window_bits) {
        auto& slot = deflate_[window_bits - kMinDeflateWindowBits];
        if (!slot) {
            auto stream = std::make_unique<z_stream>();
            // zlib refuses a 256-byte window for raw deflate; with Huffman coding only
            // nothing refers back, so the larger 9-bit window it then keeps is never used.
            const bool huffman_only = window_bits < kMinZlibRawWindowBits;
            const int bits = huffman_only ? kMinZlibRawWindowBits : window_bits;
            if (deflateInit2(stream.get(), kDeflateLevel, Z_DEFLATED, -bits, kDeflateMemoryLevel,
                             huffman_only ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY) != Z_OK) {
                return nullptr;
            }
            slot = std::move(stream);
        }
        return slot.get();
    }

  private:
    std::unique_ptr<z_stream> inflate_;
    std::array<std::unique_ptr<z_stream>, kMaxDeflateWindowBits - kMinDeflateWindowBits + 1>
        deflate_;
};

}  // namespace

std::expected<DecodedFrame, ProtocolFailure> finish_message(WebSocketFrameKind kind, Bytes payload,
                                                            std::optional<std::uint64_t> limit) {
    if (limit && payload.size() > *limit) {
        return protocol_failure(WebSocketProtocolError::MessageOverLimit);
    }
    switch (kind) {
        case WebSocketFrameKind::Text:
            if (auto bad = check_utf8(payload.span())) {
                return std::unexpected(ProtocolFailure{WebSocketProtocolError::InvalidUtf8, *bad});
            }
            return TextMessage{std::move(payload)};
        case WebSocketFrameKind::Binary:
            return BinaryMessage{std::move(payload)};
    }
    return BinaryMessage{std::move(payload)};
}

// ---- Inflater ------------------------------------------------------------------------

Result<Inflater> Inflater::create() {
    // Made here already, so that a stream zlib cannot make fails the session's start
    // rather than its first compressed message.
    if (ThreadStreams::current().inflater() == nullptr) {
        return fail(compression_failed());
    }
    return Inflater();
}

std::expected<Bytes, ProtocolFailure> Inflater::inflate_message(
    std::span<const std::uint8_t> payload, std::optional<std::uint64_t> limit) {
    z_stream* stream = ThreadStreams::current().inflater();
    // No stream: zlib is out of memory on this thread; the message cannot be read.
    if (stream == nullptr || inflateReset(stream) != Z_OK) {
        return protocol_failure(WebSocketProtocolError::InvalidDeflatePayload);
    }
    output_.clear();
    Progress progress;
    std::size_t wanted = 0;
    auto whole = feed(*stream, payload, progress, limit, nullptr, wanted);
    if (!whole) {
        return std::unexpected(whole.error());
    }
    return take_output();
}

std::expected<std::optional<Bytes>, ProtocolFailure> Inflater::inflate_held(
    Bytes payload, std::optional<std::uint64_t> limit, InboundHold& hold) {
    output_.clear();
    paused_.emplace(Paused{std::move(payload), {}, 0, nullptr});
    return resume_message(limit, hold);
}

std::expected<std::optional<Bytes>, ProtocolFailure> Inflater::resume_message(
    std::optional<std::uint64_t> limit, InboundHold& hold) {
    Paused& message = *paused_;
    z_stream* stream = message.stream.get();
    if (stream == nullptr) {
        // Not started yet: the thread's stream starts it.
        stream = ThreadStreams::current().inflater();
        if (stream == nullptr || inflateReset(stream) != Z_OK) {
            paused_.reset();
            return protocol_failure(WebSocketProtocolError::InvalidDeflatePayload);
        }
    }
    auto whole =
        feed(*stream, message.payload.span(), message.progress, limit, &hold, message.wanted);
    if (whole && !*whole && message.progress.started && !message.stream) {
        // The thread's stream goes on to other messages: this one keeps its state in a
        // stream of its own. When zlib cannot make one, the message is inflated whole now.
        auto* own = new z_stream{};
        if (inflateCopy(own, stream) == Z_OK) {
            message.stream.reset(own);
        } else {
            delete own;
            whole = feed(*stream, message.payload.span(), message.progress, limit, nullptr,
                         message.wanted);
        }
    }
    if (!whole) {
        paused_.reset();
        return std::unexpected(whole.error());
    }
    if (!*whole) {
        return std::optional<Bytes>{};
    }
    paused_.reset();
    return std::optional<Bytes>{take_output()};
}

std::size_t Inflater::held_bytes() const {
    std::size_t held = output_.capacity();
    if (paused_) {
        held += paused_->payload.size() + (paused_->stream ? kPausedStreamBytes : 0);
    }
    return held;
}

void Inflater::StreamEnd::operator()(z_stream_s* stream) const {
    inflateEnd(stream);
    delete stream;
}

std::expected<bool, ProtocolFailure> Inflater::feed(z_stream_s& z,
                                                    std::span<const std::uint8_t> payload,
                                                    Progress& progress,
                                                    std::optional<std::uint64_t> limit,
                                                    InboundHold* hold, std::size_t& wanted) {
    // The output never gets room beyond limit + 1 bytes: one byte past the limit is enough
    // to see that the message is too big.
    constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t cap = limit && *limit < kUnbounded ? *limit + 1 : kUnbounded;
    auto capped = [&](std::uint64_t room) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(room, cap - output_.size()));
    };
    for (;;) {
        if (!progress.feeding_tail && progress.consumed == payload.size()) {
            progress.feeding_tail = true;
            progress.consumed = 0;
        }
        const std::span<const std::uint8_t> input =
            progress.feeding_tail ? std::span<const std::uint8_t>(kDeflateSyncTail) : payload;
        const std::span<const std::uint8_t> left = input.subspan(progress.consumed);
        if (output_.spare_capacity() == 0) {
            // First four times the compressed size, then doubling.
            const std::size_t room =
                capped(output_.size() == 0
                           ? std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(payload.size()),
                                                     kMinInitialInflateRoom)
                           : std::max<std::size_t>(output_.size(), kMinGrowRoom));
            if (hold != nullptr && !hold->has_room_for(room)) {
                wanted = room;
                return false;
            }
            const std::size_t before = output_.capacity();
            make_room(output_, room);
            if (hold != nullptr) {
                hold->grow(output_.capacity() - before);
            }
        }
        const uInt in_avail = clamp_uint(left.size());
        const uInt out_avail = clamp_uint(capped(output_.spare_capacity()));
        z.next_in = const_cast<Bytef*>(left.data());
        z.avail_in = in_avail;
        z.next_out = output_.spare().data();
        z.avail_out = out_avail;
        const int ret = inflate(&z, progress.feeding_tail ? Z_FINISH : Z_SYNC_FLUSH);
        progress.started = true;
        const std::size_t consumed = in_avail - z.avail_in;
        const std::size_t produced = out_avail - z.avail_out;
        progress.consumed += consumed;
        output_.commit(produced);

        if (is_zlib_failure(ret)) {
            return protocol_failure(WebSocketProtocolError::InvalidDeflatePayload);
        }
        if (limit && output_.size() > *limit) {
            return protocol_failure(WebSocketProtocolError::MessageOverLimit);
        }
        if (ret == Z_STREAM_END) {
            return true;
        }
        // Done when every input byte, tail included, is used: inflate reads its input in
        // order, so it consumes the tail's empty stored block only after writing out
        // everything before it.
        if (progress.feeding_tail && progress.consumed == kDeflateSyncTail.size()) {
            return true;
        }
        // With input and room on offer zlib always moves; a call that does not would loop.
        if (consumed == 0 && produced == 0 && z.avail_out > 0 && consumed < left.size()) {
            return protocol_failure(WebSocketProtocolError::InvalidDeflatePayload);
        }
    }
}

Bytes Inflater::take_output() {
    // The message takes the block: an idle session keeps no output buffer.
    Bytes message = output_.split();
    output_ = BytesMut{};
    return message;
}

// ---- Compressor ----------------------------------------------------------------------

Result<Compressor> Compressor::create(std::uint8_t window_bits) {
    // The thread's stream is made here already (see Inflater::create).
    if (window_bits < kMinDeflateWindowBits || window_bits > kMaxDeflateWindowBits ||
        ThreadStreams::current().deflater(window_bits) == nullptr) {
        return fail(compression_failed());
    }
    return Compressor(window_bits);
}

Result<std::optional<Bytes>> Compressor::compress_message(std::span<const std::uint8_t> payload) {
    if (payload.empty()) {
        return std::optional<Bytes>{};
    }
    z_stream* stream = ThreadStreams::current().deflater(window_bits_);
    if (stream == nullptr || deflateReset(stream) != Z_OK) {
        return fail(compression_failed());
    }
    z_stream& z = *stream;
    BytesMut output(payload.size() + kCompressSlack);

    const std::uint8_t* in = payload.data();
    std::size_t in_left = payload.size();
    for (;;) {
        if (output.spare_capacity() == 0) {
            output.reserve(std::max<std::size_t>(output.size(), kMinGrowRoom));
        }
        const uInt in_avail = clamp_uint(in_left);
        const uInt out_avail = clamp_uint(output.spare_capacity());
        // Only the call that sees the last input byte flushes.
        const int flush = in_left <= std::numeric_limits<uInt>::max() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = in_avail;
        z.next_out = output.spare().data();
        z.avail_out = out_avail;
        const int ret = deflate(&z, flush);
        const std::size_t consumed = in_avail - z.avail_in;
        in += consumed;
        in_left -= consumed;
        output.commit(out_avail - z.avail_out);
        if (is_zlib_failure(ret)) {
            return fail(compression_failed());
        }
        // Room left over after the flush means it completed.
        if (in_left == 0 && z.avail_out > 0) {
            break;
        }
    }

    std::size_t size = output.size();
    if (size >= kDeflateSyncTail.size() &&
        std::memcmp(output.data() + size - kDeflateSyncTail.size(), kDeflateSyncTail.data(),
                    kDeflateSyncTail.size()) == 0) {
        size -= kDeflateSyncTail.size();
        output.truncate(size);
    }
    // RFC 7692 §6: a message is sent compressed only when that makes it smaller.
    if (size >= payload.size()) {
        return std::optional<Bytes>{};
    }
    return std::optional<Bytes>{output.split()};
}

// ---- Modes ---------------------------------------------------------------------------

namespace {

PayloadResult finished(std::expected<DecodedFrame, ProtocolFailure> message) {
    if (!message) {
        return std::unexpected(message.error());
    }
    return std::optional<DecodedFrame>(std::move(*message));
}

}  // namespace

PayloadResult PerMessageDeflateDisabled::decode_payload(WebSocketFrameKind kind,
                                                        bool /*compressed*/, Bytes payload,
                                                        std::optional<std::uint64_t> limit,
                                                        InboundHold* /*hold*/) {
    return finished(finish_message(kind, std::move(payload), limit));
}

PayloadResult PerMessageDeflateDisabled::resume_payload(std::optional<std::uint64_t> /*limit*/,
                                                        InboundHold& /*hold*/) {
    return std::optional<DecodedFrame>{};  // nothing is ever paused
}

Result<PerMessageDeflateEnabled> PerMessageDeflateEnabled::create(
    const DeflateAgreement& agreement) {
    auto inflater = Inflater::create();
    if (!inflater) {
        return fail(std::move(inflater.error()));
    }
    auto compressor = Compressor::create(agreement.server_max_window_bits);
    if (!compressor) {
        return fail(std::move(compressor.error()));
    }
    return PerMessageDeflateEnabled{std::move(*inflater), std::move(*compressor)};
}

PayloadResult PerMessageDeflateEnabled::decode_payload(WebSocketFrameKind kind, bool compressed,
                                                       Bytes payload,
                                                       std::optional<std::uint64_t> limit,
                                                       InboundHold* hold) {
    if (!compressed) {
        return finished(finish_message(kind, std::move(payload), limit));
    }
    if (hold == nullptr) {
        auto inflated = inflater.inflate_message(payload.span(), limit);
        if (!inflated) {
            return std::unexpected(inflated.error());
        }
        payload = Bytes{};  // the compressed bytes are not needed any more
        return finished(finish_message(kind, std::move(*inflated), limit));
    }
    paused_kind = kind;
    return finish_inflated(inflater.inflate_held(std::move(payload), limit, *hold), limit);
}

PayloadResult PerMessageDeflateEnabled::resume_payload(std::optional<std::uint64_t> limit,
                                                       InboundHold& hold) {
    return finish_inflated(inflater.resume_message(limit, hold), limit);
}

PayloadResult PerMessageDeflateEnabled::finish_inflated(
    std::expected<std::optional<Bytes>, ProtocolFailure> inflated,
    std::optional<std::uint64_t> limit) {
    if (!inflated) {
        return std::unexpected(inflated.error());
    }
    if (!*inflated) {
        return std::optional<DecodedFrame>{};  // paused
    }
    return finished(finish_message(paused_kind, std::move(**inflated), limit));
}

}  // namespace velmor::websocket
