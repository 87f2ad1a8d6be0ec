#pragma once
// The task of one HTTP/2 request stream: the request run (engine/request_run.hpp) over the
// HTTP/2 response transport (h2/response_transport.hpp) and an HTTP/2 input side, which
// hands the stream's body to the application and tells it when the stream was reset or the
// connection ended.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "bridge/admission.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "config/server_config.hpp"
#include "h2/response_transport.hpp"
#include "h2/stream_handler.hpp"
#include "http/request_context.hpp"
#include "http/request_input.hpp"

namespace velmor::h2 {

// Runs the request of one stream to its end. `admission` was taken when the stream
// opened; `whole_body` is the body of an h2c upgrading request, read before the switch,
// with its charge.
asio::awaitable<void> run_http_stream(StreamContext stream, ConnectionContext connection,
                                      bridge::RequestAdmission admission,
                                      std::optional<http::WholeBody> whole_body);

}  // namespace velmor::h2
