#include "HttpSession.h"

#include "ServerState.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <string>
#include <string_view>

namespace kaduhoz {
namespace devserver {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

RequestRouter::Response PlainError(int status, const char* message)
{
    RequestRouter::Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    response.body = QJsonDocument(QJsonObject{{QStringLiteral("error"), QLatin1String(message)}})
                        .toJson(QJsonDocument::Compact)
                        .toStdString();
    return response;
}

}  // namespace

HttpSession::HttpSession(boost::asio::ip::tcp::socket socket, ServerState& state, const RequestRouter& router)
    : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_state(state), m_router(router)
{
}

void HttpSession::Start()
{
    ReadHeader();
}

void HttpSession::ReadHeader()
{
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    // The limit is checked against Content-Length while the header is parsed,
    // so it starts high; small routes lower it once the target is known.
    m_parser->body_limit(kMaxStorageBody);
    http::async_read_header(m_socket, m_buffer, *m_parser,
                            [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                self->OnHeader(ec);
                            });
}

void HttpSession::OnHeader(boost::beast::error_code ec)
{
    if (ec) {
        if (ec == http::error::header_limit) {
            m_keepAlive = false;
            Answer(PlainError(431, "request header too large"));
        } else if (ec == http::error::body_limit) {
            m_keepAlive = false;
            Answer(PlainError(413, "request body too large"));
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream
                   && ec != http::error::partial_message) {
            m_keepAlive = false;
            Answer(PlainError(400, "malformed request"));
        } else {
            Close();  // the peer went away
        }
        return;
    }

    const auto& request = m_parser->get();
    m_version = request.version();
    m_keepAlive = request.keep_alive();
    m_role = RequestRouter::RoleFor(std::string_view(request.target().data(), request.target().size()));
    m_faults = m_state.GetFaults();
    const auto contentLength = m_parser->content_length();

    if (m_role != RequestRouter::Role::Storage) {
        if (contentLength && *contentLength > RequestRouter::kMaxSmallBody) {
            if (m_role != RequestRouter::Role::Control) {
                m_state.Record(RecordOf(nullptr));
            }
            m_keepAlive = false;
            Answer(PlainError(413, "request body too large"));
            return;
        }
        m_parser->body_limit(RequestRouter::kMaxSmallBody);
    }

    const bool expectContinue =
        !m_parser->is_done() && EqualsNoCase(std::string_view(request[http::field::expect].data(),
                                                             request[http::field::expect].size()),
                                             "100-continue");

    if (m_role == RequestRouter::Role::Storage && request.method() == http::verb::post
        && m_faults.storageCloseMidBody) {
        // Take part of the body, then drop the connection without an answer.
        m_state.Record(RecordOf(nullptr));
        m_cutRemaining = contentLength ? std::max<std::uint64_t>(1, *contentLength / 2) : 1;
        if (contentLength && *contentLength == 0) {
            m_cutRemaining = 0;
        }
        const std::uint64_t buffered = std::min<std::uint64_t>(m_buffer.size(), m_cutRemaining);
        m_cutRemaining -= buffered;
        m_buffer.consume(static_cast<std::size_t>(buffered));
        if (expectContinue) {
            SendContinue(&HttpSession::ReadUntilCut);
        } else {
            ReadUntilCut();
        }
        return;
    }

    // A large upload of known length goes from the socket into its final
    // buffer in big reads; the parser would copy it again in 64 KiB steps.
    m_direct = m_role == RequestRouter::Role::Storage && contentLength && !m_parser->is_done();
    void (HttpSession::*read)() = m_direct ? &HttpSession::ReadBodyDirect : &HttpSession::ReadBody;
    if (m_parser->is_done()) {
        OnBody({});
    } else if (expectContinue) {
        SendContinue(read);
    } else {
        (this->*read)();
    }
}

void HttpSession::SendContinue(void (HttpSession::*next)())
{
    m_continue = {};
    m_continue.result(http::status::continue_);
    m_continue.version(m_version);
    http::async_write(m_socket, m_continue,
                      [self = shared_from_this(), next](boost::beast::error_code ec, std::size_t) {
                          if (ec) {
                              self->Close();
                              return;
                          }
                          ((*self).*next)();
                      });
}

void HttpSession::ReadBody()
{
    http::async_read(m_socket, m_buffer, *m_parser,
                     [self = shared_from_this()](boost::beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

void HttpSession::ReadBodyDirect()
{
    const std::uint64_t length = *m_parser->content_length();
    try {
        m_body.clear();
        m_body.resize(static_cast<std::size_t>(length));
    } catch (const std::exception&) {  // std::bad_alloc, std::length_error
        std::string().swap(m_body);
        m_state.Record(RecordOf(nullptr));
        m_keepAlive = false;
        Answer(PlainError(413, "request body too large for this machine"));
        return;
    }
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(m_buffer.size(), length));
    boost::asio::buffer_copy(boost::asio::buffer(&m_body[0], buffered), m_buffer.data());
    m_buffer.consume(buffered);
    boost::asio::async_read(
        m_socket, boost::asio::buffer(&m_body[0] + buffered, m_body.size() - buffered),
        [](const boost::beast::error_code& ec, std::size_t) -> std::size_t { return ec ? 0 : 4 * 1024 * 1024; },
        [self = shared_from_this()](boost::beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

const std::string& HttpSession::Body() const
{
    return m_direct ? m_body : m_parser->get().body();
}

void HttpSession::ReadUntilCut()
{
    if (m_cutRemaining == 0) {
        Close();
        return;
    }
    m_scratch.resize(64 * 1024);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_scratch.size(), m_cutRemaining));
    m_socket.async_read_some(boost::asio::buffer(m_scratch.data(), want),
                             [self = shared_from_this()](boost::beast::error_code ec, std::size_t n) {
                                 if (ec) {
                                     self->Close();
                                     return;
                                 }
                                 self->m_cutRemaining -= std::min<std::uint64_t>(n, self->m_cutRemaining);
                                 self->ReadUntilCut();
                             });
}

RecordedRequest HttpSession::RecordOf(const std::string* body) const
{
    const auto& request = m_parser->get();
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (body) {
        record.bodyLength = body->size();
        record.body = body->substr(0, ServerState::kMaxRecordedBody);
    }
    return record;
}

void HttpSession::OnBody(boost::beast::error_code ec)
{
    if (ec == http::error::body_limit) {
        if (m_role != RequestRouter::Role::Control) {
            m_state.Record(RecordOf(nullptr));
        }
        m_keepAlive = false;
        Answer(PlainError(413, "request body too large"));
        return;
    }
    if (ec) {
        if (m_role != RequestRouter::Role::Control) {
            m_state.Record(RecordOf(nullptr));  // cut by the client
        }
        std::string().swap(m_body);
        Close();
        return;
    }

    const auto& message = m_parser->get();
    if (m_role != RequestRouter::Role::Control) {
        m_state.Record(RecordOf(&Body()));
    }
    RequestRouter::Headers headers;
    for (const auto& field : message) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const std::string method(message.method_string());
    const std::string target(message.target());
    const RequestRouter::Request request{method, target, headers, Body()};
    RequestRouter::Response response = m_router.Handle(request, m_faults);
    m_parser.reset();  // a large upload's bytes are not needed any more
    std::string().swap(m_body);
    m_direct = false;
    Answer(std::move(response));
}

void HttpSession::Answer(RequestRouter::Response response)
{
    m_pending = std::move(response);
    if (m_pending.delayMs > 0) {
        m_timer.expires_after(std::chrono::milliseconds(m_pending.delayMs));
        m_timer.async_wait([self = shared_from_this()](boost::beast::error_code ec) {
            if (ec) {
                self->Close();
                return;
            }
            self->SendResponse();
        });
        return;
    }
    SendResponse();
}

void HttpSession::SendResponse()
{
    m_response = {};
    m_response.version(m_version);
    m_response.result(static_cast<unsigned>(m_pending.status));
    m_response.set(http::field::server, "kaduhoz-devserver");
    for (const auto& [name, value] : m_pending.headers) {
        m_response.insert(name, value);
    }
    const bool bodyless = m_pending.status == 204 || m_pending.status == 304 || m_pending.status < 200;
    if (!bodyless) {
        m_response.body() = std::move(m_pending.body);
        m_response.prepare_payload();
    }
    m_response.keep_alive(m_keepAlive);
    m_pending = {};
    http::async_write(m_socket, m_response, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
        if (ec || !self->m_keepAlive) {
            self->Close();
            return;
        }
        self->ReadHeader();
    });
}

void HttpSession::Close()
{
    boost::beast::error_code ignored;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

}  // namespace devserver
}  // namespace kaduhoz
