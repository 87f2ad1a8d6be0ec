#include "h2/response_transport.hpp"

#include <string_view>
#include <utility>

#include "http/file_body.hpp"
#include "http/response_headers.hpp"

namespace velmor::h2 {

namespace {

// RFC 9113 §8.2.2: connection-specific fields make an HTTP/2 message malformed, and peers
// refuse the response; an application written for HTTP/1.1 may still set them.
bool is_connection_specific(const ResponseHeader& h) {
    const std::string_view name = h.name.view();
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade";
}

}  // namespace

void drop_connection_specific(ResponseHeaders& headers) {
    std::erase_if(headers, is_connection_specific);
}

void H2HttpTransport::add_default_headers(http::ResponseStart& start) const {
    drop_connection_specific(start.headers);
    http::apply_default_response_headers_with_scan(start.headers, start.scan, config_);
}

asio::awaitable<VoidResult> H2HttpTransport::gone() {
    co_return fail(H2Error::of(H2ErrorKind::StreamChannelClosed));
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
        // RFC 9110 §8.6, §15.4.5: a 1xx or 204 states no length, a 304 the one its
        // application declared; neither the body it may have sent nor a 0 for none.
        a->start.settle_final_length(a->body);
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
        const bool no_content = http::status_has_no_content(a->start.status);
        bodyless_ = is_head_ || no_content;
        // The length is not counted: the head states a valid declaration (which the
        // controller holds the body to), and no declaration a client would refuse.
        a->start.settle_declared_length();
        add_default_headers(a->start);
        // A status without content is whole with its head, as over HTTP/1.1: whatever the
        // application streams after it, its trailers included, goes nowhere.
        ended_at_head_ = no_content;
        batch.push_back(
            cmd::SendHeaders{no_content, a->start.status, id, std::move(a->start.headers)});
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
        if (!ended_at_head_) {
            batch.push_back(cmd::SendData{true, id, PayloadBytes{}});
        }
        return;
    }
    if (auto* a = std::get_if<ra::FinishWithTrailers>(&action)) {
        if (ended_at_head_) {
            return;
        }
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
    // Abort: a started response that cannot be completed; one whose HEADERS ended its
    // stream is whole, and nothing more may go out on the stream (RFC 9113 §5.1).
    if (!ended_at_head_) {
        batch.push_back(cmd::ResetStream{frame::ErrorCode::INTERNAL_ERROR, id});
    }
}

asio::awaitable<VoidResult> H2HttpTransport::apply_response_actions(
    http::ResponseActionList& actions) {
    http::ResponseActionList pending = std::move(actions);
    actions.clear();
    if (gone_) {
        // Neither a closing answer nor its status: nobody receives it, and the access log
        // must not record a 500 that never went out.
        co_return fail(H2Error::of(H2ErrorKind::StreamChannelClosed));
    }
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

}  // namespace velmor::h2
