// Test-only command-line driver of the HPACK encoder and decoder, for differential tests
// against another HPACK implementation (tests/codec_py/test_hpack.py). One connection per
// run; one command per line of standard input, one answer line per block.
//
//   velmor_hpack_tool encode
//     size N                          update_max_size(N) (the peer's table size setting)
//     block STATUS|- [NAME=VALUE ...]  encode one block (names and values in hex);
//                                      prints the block in hex, or "error TEXT"
//   velmor_hpack_tool decode
//     HEX                             decode one block (empty line = empty block); prints
//                                      "ok NAME=VALUE ..." (hex) or "error TEXT"

#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hpack/decoder.hpp"
#include "hpack/encoder.hpp"

namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

int run_encode() {
    velmor::hpack::HeaderEncodeState state;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "size") {
            std::size_t size = 0;
            in >> size;
            state.update_max_size(size);
            continue;
        }
        std::string status_text;
        in >> status_text;
        std::optional<std::uint16_t> status;
        if (status_text != "-") {
            status = static_cast<std::uint16_t>(std::stoul(status_text));
        }
        std::vector<velmor::ResponseHeader> headers;
        std::string pair;
        while (in >> pair) {
            const std::size_t eq = pair.find('=');
            headers.push_back(velmor::ResponseHeader{
                velmor::PayloadBytes(velmor::Bytes::copy_from(unhex(pair.substr(0, eq)))),
                velmor::PayloadBytes(velmor::Bytes::copy_from(unhex(pair.substr(eq + 1))))});
        }
        velmor::Result<velmor::Bytes> block = state.encode_header_block(status, headers);
        std::cout << (block ? hex(block->view()) : "error " + block.error().to_string()) << '\n';
    }
    return 0;
}

int run_decode() {
    velmor::hpack::Decoder decoder;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string out = "ok";
        auto r = decoder.decode_block(
            velmor::Bytes::copy_from(unhex(line)), [&](velmor::hpack::Header&& h) {
                out += ' ' + hex(h.name_text()) + '=' + hex(h.value.view());
                return true;
            });
        std::cout << (r ? out : "error " + r.error().to_string()) << '\n';
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "encode") {
        return run_encode();
    }
    if (mode == "decode") {
        return run_decode();
    }
    std::cerr << "usage: velmor_hpack_tool encode|decode < commands\n";
    return 2;
}
