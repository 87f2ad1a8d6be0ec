#pragma once
// A response transport for tests: it records every operation with its arguments, in
// order, and can be told to fail at the k-th operation (counting from 0). Like a real
// transport it applies the length rule to a complete response before "sending" it, so
// the recorded head is the one a client would see (without the default headers).

#include <asio/awaitable.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "http/response_controller.hpp"
#include "response_test_support.hpp"

namespace velmor::http::test {

// The log and the scripted failure shared by the transports below.
class Recorder {
  public:
    // The error every failing operation returns.
    static VelmorError failure() { return IoError::from_errno(EPIPE); }

    std::vector<std::string> log;
    int fail_at = -1;
    // What the failing operation returns instead of failure(), when set.
    std::optional<VelmorError> fail_with;

  protected:
    VoidResult record(std::string entry) {
        int index = static_cast<int>(log.size());
        log.push_back(std::move(entry));
        if (index == fail_at) {
            return fail(fail_with ? *fail_with : failure());
        }
        return {};
    }
};

class RecordingTransport : public Recorder {
  public:
    asio::awaitable<VoidResult> send_final_response(ResponseStart start, FinalResponseBody body) {
        start.canonicalize_for_final_body(body);
        co_return record("final " + std::to_string(start.status) + " [" + render(start.headers) +
                         "] " + describe_final_body(body));
    }
    asio::awaitable<VoidResult> start_streaming_response(ResponseStart start) {
        co_return record("start " + std::to_string(start.status) + " [" + render(start.headers) +
                         "]");
    }
    asio::awaitable<VoidResult> send_streaming_body(PayloadBytes body) {
        co_return record("body " + std::string(body.view()));
    }
    asio::awaitable<VoidResult> send_streaming_file(OpenedFile file, std::uint64_t length) {
        co_return record(std::string(file.is_open() ? "file " : "no file ") +
                         std::to_string(length));
    }
    asio::awaitable<VoidResult> finish_streaming_response() { co_return record("finish"); }
    asio::awaitable<VoidResult> finish_streaming_with_trailers(ResponseHeaders trailers) {
        co_return record("trailers [" + render(trailers) + "]");
    }
    asio::awaitable<VoidResult> send_internal_error_response() { co_return record("500"); }
};

// A transport that carries out a whole action list itself (as HTTP/2 does): it records
// one "batch" entry naming the actions of a non-empty list and empties the list. It has
// none of the per-action operations, and needs none.
class BatchingTransport : public Recorder {
  public:
    asio::awaitable<VoidResult> apply_response_actions(ResponseActionList& actions) {
        if (actions.empty()) {
            co_return VoidResult{};
        }
        std::string entry = "batch";
        while (auto action = actions.pop_front()) {
            static constexpr const char* names[] = {"final",  "start",    "body", "file",
                                                    "finish", "trailers", "500",  "abort"};
            entry += std::string(" ") + names[action->index()];
        }
        co_return record(std::move(entry));
    }
};

}  // namespace velmor::http::test
