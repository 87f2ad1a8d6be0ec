#include "h2/stream_task.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/request_run.hpp"
#include "http/file_body.hpp"
#include "http/request_input.hpp"
#include "http/response_headers.hpp"
#include "net/socket_io.hpp"
#include "runtime/async_util.hpp"

namespace velmor::h2 {

namespace {

// RFC 9113 §8.2.2: connection-specific fields make an HTTP/2 message malformed, and peers
// refuse the response; an application written for HTTP/1.1 may still set them.
bool is_connection_specific(const ResponseHeader& h) {
    const std::string_view name = h.name.view();
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

void drop_connection_specific(ResponseHeaders& headers) {
    std::erase_if(headers, is_connection_specific);
}

}  // namespace

void H2HttpTransport::add_default_headers(http::ResponseStart& start) const {
    drop_connection_specific(start.headers);
    http::apply_default_response_headers_with_scan(start.headers, start.scan, config_);
}

asio::awaitable<VoidResult> H2HttpTransport::refuse(std::uint16_t status) {
    status_ = status;
    ResponseHeaders headers;
    auto scan = http::inspect_response_headers(headers);
    http::apply_default_response_headers_with_scan(headers, scan, config_);
    CommandBatch batch;
    batch.push_back(cmd::SendHeaders{true, status, writer_.stream_id(), std::move(headers)});
    co_return co_await writer_.send(std::move(batch));
}

void H2HttpTransport::append(CommandBatch& batch, http::ResponseAction action,
                             std::optional<http::response_action::SendFile>& file,
                             bool& file_ends) {
    namespace ra = http::response_action;
    const std::uint32_t id = writer_.stream_id();
    if (auto* a = std::get_if<ra::FinalResponse>(&action)) {
        status_ = a->start.status;
        a->start.canonicalize_for_final_body(a->body);
        add_default_headers(a->start);
        const bool no_content = http::status_has_no_content(a->start.status);
        if (auto* bytes = std::get_if<http::final_body::Bytes>(&a->body);
            bytes != nullptr && !bytes->body.empty() && !no_content && !is_head_) {
            bytes_sent_ += bytes->body.size();
            batch.push_back(cmd::SendFinalResponse{a->start.status, id, std::move(a->start.headers),
                                                   std::move(bytes->body)});
            return;
        }
        if (auto* f = std::get_if<http::final_body::File>(&a->body);
            f != nullptr && f->length > 0 && !no_content && !is_head_) {
            batch.push_back(
                cmd::SendHeaders{false, a->start.status, id, std::move(a->start.headers)});
            file = ra::SendFile{std::move(f->file), f->length};
            file_ends = true;
            return;
        }
        batch.push_back(cmd::SendHeaders{true, a->start.status, id, std::move(a->start.headers)});
        return;
    }
    if (auto* a = std::get_if<ra::StartStreaming>(&action)) {
        status_ = a->start.status;
        bodyless_ = is_head_ || http::status_has_no_content(a->start.status);
        add_default_headers(a->start);
        batch.push_back(cmd::SendHeaders{false, a->start.status, id, std::move(a->start.headers)});
        return;
    }
    if (auto* a = std::get_if<ra::SendBody>(&action)) {
        if (!bodyless_) {
            bytes_sent_ += a->body.size();
            batch.push_back(cmd::SendData{false, id, std::move(a->body)});
        }
        return;
    }
    if (auto* a = std::get_if<ra::SendFile>(&action)) {
        if (!bodyless_ && a->length > 0) {
            file = std::move(*a);
            file_ends = false;
        }
        return;
    }
    if (std::holds_alternative<ra::FinishStreaming>(action)) {
        batch.push_back(cmd::SendData{true, id, PayloadBytes{}});
        return;
    }
    if (auto* a = std::get_if<ra::FinishWithTrailers>(&action)) {
        drop_connection_specific(a->trailers);
        batch.push_back(cmd::SendTrailers{id, std::move(a->trailers)});
        return;
    }
    if (std::holds_alternative<ra::InternalError>(action)) {
        status_ = 500;
        // No headers at all: nothing of the application's, and a fixed answer.
        batch.push_back(cmd::SendHeaders{true, 500, id, {}});
        return;
    }
    // Abort: a started response that cannot be completed.
    batch.push_back(cmd::ResetStream{frame::ErrorCode::INTERNAL_ERROR, id});
}

asio::awaitable<VoidResult> H2HttpTransport::apply_response_actions(
    http::ResponseActionList& actions) {
    http::ResponseActionList pending = std::move(actions);
    actions.clear();
    CommandBatch batch;
    while (auto action = pending.pop_front()) {
        std::optional<http::response_action::SendFile> file;
        bool file_ends = false;
        append(batch, std::move(*action), file, file_ends);
        if (!file) {
            continue;
        }
        // What came before the file goes first; the file's pieces follow it.
        if (VoidResult sent = co_await writer_.send(std::move(batch)); !sent) {
            co_return sent;
        }
        batch = CommandBatch{};
        if (VoidResult sent = co_await send_file(std::move(file->file), file->length, file_ends);
            !sent) {
            co_return sent;
        }
    }
    co_return co_await writer_.send(std::move(batch));
}

asio::awaitable<VoidResult> H2HttpTransport::send_file(http::OpenedFile file, std::uint64_t length,
                                                       bool end_stream) {
    http::PathStreamer streamer(std::move(file), length);
    while (streamer.remaining() > 0) {
        auto piece = co_await streamer.next();
        if (!piece) {
            co_return fail(std::move(piece.error()));
        }
        bytes_sent_ += piece->size();
        CommandBatch batch;
        batch.push_back(cmd::SendData{end_stream && streamer.remaining() == 0, writer_.stream_id(),
                                      PayloadBytes(Bytes::copy_from(*piece))});
        if (VoidResult sent = co_await writer_.send(std::move(batch)); !sent) {
            co_return sent;
        }
    }
    co_return VoidResult{};
}

namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> keep_result(asio::awaitable<VoidResult> run, VoidResult* out) {
    *out = co_await std::move(run);
}

// The request's input side over HTTP/2: the stream's body items forwarded to the
// application's channel while it runs, and the stream watched for a reset (by the peer, a
// timeout or the server) or the end of the connection. Either ends the run: the
// application's receive() then gives "http.disconnect" and its sends raise OSError.
class H2RequestInput {
  public:
    H2RequestInput(BodySource& body, StreamWriter& writer, bool has_body, bool count_bytes,
                   std::optional<Bytes> whole_body)
        : body_(body),
          writer_(writer),
          has_body_(has_body),
          count_bytes_(count_bytes),
          whole_body_(std::move(whole_body)) {}

    http::RequestBodySource body_source() {
        if (whole_body_) {
            received_ = whole_body_->size();
            Bytes body = std::move(*whole_body_);
            whole_body_.reset();
            return http::RequestBodySource::whole(std::move(body));
        }
        if (!has_body_) {
            return http::RequestBodySource::empty();
        }
        input_ = http::prepare_request_input(count_bytes_);
        return http::RequestBodySource::streaming(std::move(*input_.receiver));
    }

    asio::awaitable<engine::InputOutcome> run_beside(std::shared_ptr<bridge::HttpExchange>,
                                                     asio::awaitable<VoidResult> run) {
        // Stays a failure when the stream went away before the run ended.
        VoidResult result = fail(H2Error::of(H2ErrorKind::StreamChannelClosed));
        co_await (keep_result(std::move(run), &result) || watch_stream());
        input_.sender.reset();
        if (input_.body_bytes) {
            received_ = input_.body_bytes->load();
        }
        co_return engine::InputOutcome{std::move(result)};
    }

    std::uint64_t received() const { return received_; }

  private:
    // Returns when the stream is over for the application: reset, or the connection ended.
    // The reset is watched beside the body too: an application that stopped reading must
    // still learn of it.
    asio::awaitable<void> watch_stream() {
        if (input_.sender) {
            co_await (forward_body() || writer_.wait_reset());
        } else {
            co_await writer_.wait_reset();
        }
    }

    // Hands the body over; returns only when the stream went away before its end.
    asio::awaitable<void> forward_body() {
        bool forward = true;
        for (;;) {
            std::optional<StreamInput> item = co_await body_.next();
            if (!item || item->kind == StreamInput::Kind::Reset) {
                co_return;  // the connection ended, or the stream was reset
            }
            if (item->kind == StreamInput::Kind::End) {
                if (forward) {
                    co_await runtime::send_best_effort(*input_.sender, http::StreamInput::end());
                }
                input_.sender.reset();
                co_await net::never();
            }
            if (input_.body_bytes) {
                input_.body_bytes->fetch_add(item->data.size(), std::memory_order_relaxed);
            }
            // Once the application stops reading the rest is still taken, so that the
            // connection keeps returning credit for it.
            if (forward && !co_await runtime::send_if_open(
                               *input_.sender, http::StreamInput::chunk(std::move(item->data)))) {
                forward = false;
            }
        }
    }

    BodySource& body_;
    StreamWriter& writer_;
    bool has_body_;
    bool count_bytes_;
    std::optional<Bytes> whole_body_;
    http::RequestInput input_;
    std::uint64_t received_ = 0;
};

}  // namespace

asio::awaitable<void> run_http_stream(StreamContext stream, ConnectionContext connection,
                                      bridge::RequestAdmission admission,
                                      std::optional<Bytes> whole_body) {
    const ServerConfig& config = *connection.config;
    const bool has_body = !stream.start.stream.end_stream;
    const bool is_head = stream.start.stream.head.method.is(MethodKind::Head);
    auto request = std::make_shared<const RequestContext>(
        RequestContext::make(std::move(connection), std::move(stream.start.stream.head)));
    H2HttpTransport transport(stream.writer, config, is_head);
    H2RequestInput input(stream.body, stream.writer, has_body, config.access_log,
                         std::move(whole_body));
    (void)co_await engine::run_request(transport, input, std::move(request), &admission);
}

}  // namespace velmor::h2
