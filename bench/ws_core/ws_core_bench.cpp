// The per-message cost of the pure accepted-session core of a WebSocket session: masked
// client frames are pushed in socket-sized reads, every message is taken out and echoed
// back, and the output is taken once per read, as a session loop would do it. No sockets,
// no Python: what the core itself costs per echoed message. Driven by
// bench/ws_core_bench.py, which compares it with the websockets library's Sans-I/O core.
//
// Usage: ws_core_bench MESSAGES SIZE text|binary deflate|plain [READ_SIZE]
// Prints one JSON object: messages, seconds, cpu_seconds, output_bytes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string_view>
#include <vector>

#include "websocket/session/accepted.hpp"

namespace velmor::bench {

struct WsCoreCostParams {
    std::uint64_t messages = 0;
    std::size_t size = 32;          // payload bytes per message
    bool text = true;               // text (ASCII) or binary (random) messages
    bool deflate = false;           // permessage-deflate agreed; the client compresses
    std::size_t read_size = 65536;  // bytes per simulated read
};

struct WsCoreCostResult {
    std::uint64_t messages = 0;
    double seconds = 0;      // wall time of the echo loop
    double cpu_seconds = 0;  // thread CPU time of the echo loop
    std::uint64_t output_bytes = 0;
};

namespace {

using namespace velmor::websocket;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One masked client frame.
void append_client_frame(std::vector<std::uint8_t>& out, std::uint8_t first,
                         std::span<const std::uint8_t> payload, std::mt19937& rng) {
    out.push_back(first);
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xFFFF) {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(n >> shift));
        }
    }
    std::uint8_t key[4];
    for (auto& k : key) {
        k = static_cast<std::uint8_t>(rng());
    }
    out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<std::uint8_t>(payload[i] ^ key[i % 4]));
    }
}

// The client's bytes for `count` messages.
std::vector<std::uint8_t> client_stream(const WsCoreCostParams& p, std::size_t count) {
    std::mt19937 rng(42);
    std::vector<std::uint8_t> payload(p.size);
    static constexpr char words[] = "the quick brown fox jumps over the lazy dog ";
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = p.text
                         ? static_cast<std::uint8_t>(words[(i * 7 + i / 13) % (sizeof words - 1)])
                         : static_cast<std::uint8_t>(rng());
    }
    auto client_deflate = Compressor::create();
    std::vector<std::uint8_t> out;
    const std::uint8_t opcode = p.text ? 0x1 : 0x2;
    for (std::size_t m = 0; m < count; ++m) {
        payload[0] = static_cast<std::uint8_t>(p.text ? 'a' + m % 26 : m);
        if (p.deflate) {
            auto packed = client_deflate->compress_message(payload);
            if (packed && packed->has_value()) {
                append_client_frame(out, 0xC0 | opcode, (*packed)->span(), rng);
                continue;
            }
        }
        append_client_frame(out, 0x80 | opcode, payload, rng);
    }
    return out;
}

template <class Mode>
WsCoreCostResult echo(Mode mode, const WsCoreCostParams& p) {
    // One round of distinct frames (about 4 MiB of input), replayed until done.
    const std::size_t frame_guess = p.size + 14;
    const std::size_t round =
        std::max<std::size_t>(1, std::min<std::size_t>(p.messages, (4u << 20) / frame_guess));
    const std::vector<std::uint8_t> stream = client_stream(p, round);
    const Bytes input = Bytes::copy_from(std::span<const std::uint8_t>(stream));

    const SteadyTime now = std::chrono::steady_clock::now();
    AcceptedSessionCore<Mode> core(
        std::move(mode),
        SessionSettings{16u << 20, std::nullopt, std::nullopt, std::chrono::seconds(30)}, now);
    WsCoreCostResult result;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    while (result.messages < p.messages) {
        for (std::size_t at = 0; at < input.size() && result.messages < p.messages;
             at += p.read_size) {
            core.push_input(input.slice(at, std::min(p.read_size, input.size() - at)));
            while (auto event = core.next_inbound()) {
                auto* message = std::get_if<InboundMessage>(&*event);
                if (message == nullptr) {
                    return result;  // the stream is well-formed; never reached
                }
                (void)core.send_message(message->kind, PayloadBytes(std::move(message->payload)));
                ++result.messages;
            }
            result.output_bytes += core.take_output().size();
        }
    }
    result.cpu_seconds = thread_cpu_seconds() - cpu_start;
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace

WsCoreCostResult run_ws_core_cost(const WsCoreCostParams& params) {
    if (params.deflate) {
        auto mode = PerMessageDeflateEnabled::create();
        if (!mode) {
            return {};
        }
        return echo(std::move(*mode), params);
    }
    return echo(PerMessageDeflateDisabled{}, params);
}

}  // namespace velmor::bench

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s MESSAGES SIZE text|binary deflate|plain [READ_SIZE]\n",
                     argv[0]);
        return 2;
    }
    velmor::bench::WsCoreCostParams p;
    p.messages = std::strtoull(argv[1], nullptr, 10);
    p.size = std::strtoull(argv[2], nullptr, 10);
    p.text = std::string_view(argv[3]) == "text";
    p.deflate = std::string_view(argv[4]) == "deflate";
    if (argc > 5) {
        p.read_size = std::max<std::size_t>(1, std::strtoull(argv[5], nullptr, 10));
    }
    const auto r = velmor::bench::run_ws_core_cost(p);
    std::printf(
        "{\"messages\": %llu, \"seconds\": %.6f, \"cpu_seconds\": %.6f, "
        "\"output_bytes\": %llu}\n",
        static_cast<unsigned long long>(r.messages), r.seconds, r.cpu_seconds,
        static_cast<unsigned long long>(r.output_bytes));
    return r.messages >= p.messages ? 0 : 1;
}
