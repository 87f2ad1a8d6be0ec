#pragma once
// Small helpers shared by the response tests: header lists from text, header lists and
// final bodies as text, and a descriptor whose closing can be observed without racing fd reuse.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "http/opened_file.hpp"
#include "http/payload.hpp"
#include "http/response_controller.hpp"

namespace velmor::http::test {

inline ResponseHeaders make_headers(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    ResponseHeaders out;
    for (auto [name, value] : fields) {
        out.push_back(
            {PayloadBytes(Bytes::copy_from(name)), PayloadBytes(Bytes::copy_from(value))});
    }
    return out;
}

// "name: value" lines joined by '|'.
inline std::string render(const ResponseHeaders& headers) {
    std::string out;
    for (const auto& field : headers) {
        if (!out.empty()) {
            out += '|';
        }
        out.append(field.name.view());
        out += ": ";
        out.append(field.value.view());
    }
    return out;
}

// "empty", "bytes:<text>", "file:<length>", "head:<length>" or "head:streamed".
inline std::string describe_final_body(const FinalResponseBody& body) {
    if (std::holds_alternative<final_body::StreamedHead>(body)) {
        return "head:streamed";
    }
    if (std::holds_alternative<final_body::Empty>(body)) {
        return "empty";
    }
    if (auto* b = std::get_if<final_body::Bytes>(&body)) {
        return "bytes:" + std::string(b->body.view());
    }
    if (auto* f = std::get_if<final_body::File>(&body)) {
        return "file:" + std::to_string(f->length);
    }
    return "head:" + std::to_string(std::get<final_body::HeadLength>(body).length);
}

// The write end of a pipe wrapped as an OpenedFile; `closed()` tells, from the read end,
// whether every handle to it has been closed (a read then sees end of file instead of
// EAGAIN).
class ClosingProbe {
  public:
    ClosingProbe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            std::abort();
        }
        read_end_ = fds[0];
        write_end_ = fds[1];
    }
    ClosingProbe(const ClosingProbe&) = delete;
    ClosingProbe& operator=(const ClosingProbe&) = delete;
    ~ClosingProbe() {
        ::close(read_end_);
        if (write_end_ >= 0) {
            ::close(write_end_);
        }
    }

    // The OpenedFile owning the write end; call once.
    OpenedFile file() { return OpenedFile(std::exchange(write_end_, -1)); }
    bool closed() const {
        char byte;
        return ::read(read_end_, &byte, 1) == 0;
    }

  private:
    int read_end_ = -1;
    int write_end_ = -1;
};

}  // namespace velmor::http::test
