/*
 * Drives one connection as a chain of callbacks: a TLS handshake where asked for, then header,
 * body, routing, answer, and back to the header while the connection is kept alive. Handlers hold
 * a shared_ptr to the session, so it lives while something is pending and ends once a handler
 * starts nothing more. OnHeader picks how the body is read; these ways meet in OnBody, except the
 * deliberate cut, which closes. m_buffer carries bytes read past the header into the next step, so
 * a step that reads the socket directly must use them up first.
 */
#include "HttpSession.h"

#include "AsciiCase.h"
#include "ConnectionTable.h"
#include "MultiPartParser.h"
#include "ServerState.h"
#include "Uninherited.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <string>
#include <string_view>

namespace kaduhoz {
namespace devserver {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// Storage bodies travel from the socket to their file in pieces of up to this
// size; the piece starts small and grows while reads fill it, so that a
// connection that has sent only its header holds little.
constexpr std::size_t kStorageChunk = 1024 * 1024;
constexpr std::size_t kFirstStorageChunk = 16 * 1024;

// For answers the session gives without asking the router. Building the body through QJsonObject
// escapes the message.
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

// The variant is built by index: 0 is plain TCP, 1 is TLS over TCP. The get_if<1> tests in the
// other methods rely on this order.
HttpSession::Stream HttpSession::MakeStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls)
{
    if (tls) {
        return Stream(std::in_place_index<1>, std::move(socket), *tls);
    }
    return Stream(std::in_place_index<0>, std::move(socket));
}

// m_stream is declared before the timers and so is built before them; both take their executor
// from it through Tcp(), which puts their handlers on the same strand as the socket's. Moving it
// below them in the class would make Tcp() read an unbuilt variant.
HttpSession::HttpSession(boost::asio::ip::tcp::socket socket, ServerState& state, const RequestRouter& router,
                         Limits limits, boost::asio::ssl::context* tls, ConnectionTable* table)
    : m_stream(MakeStream(std::move(socket), tls)),
      m_timer(Tcp().get_executor()),
      m_rateTimer(Tcp().get_executor()),
      m_table(table),
      m_state(state),
      m_router(router),
      m_limits(limits)
{
}

HttpSession::~HttpSession()
{
    if (m_table) {
        m_table->Remove(this);
    }
}

// Posts instead of closing at once, since the socket may be touched only on its strand. m_idle is
// tested again there: a header that arrived in the meantime has cleared it, and that request is
// then served.
void HttpSession::Evict()
{
    boost::asio::post(Tcp().get_executor(), [self = shared_from_this()] {
        if (self->m_idle) {
            self->Close();  // the pending read ends, and with it the session
        }
    });
}

// Called when a header is in and body bytes are still to come. With a rate of 0 no timer runs and
// m_bodyClock stays false, so StopBodyClock has nothing to do.
void HttpSession::StartBodyClock()
{
    m_bodyBytes = 0;
    if (m_limits.minBodyBytesPerSecond == 0) {
        return;
    }
    m_bodyClock = true;
    ArmBodyClock();
}

// Opens one window and judges it when the timer fires, then opens the next. With a rate of 1000
// and the default window of 10000 ms, a window owes 1000 * 10000 / 1000 = 10000 bytes.
void HttpSession::ArmBodyClock()
{
    m_windowBytes = 0;
    m_rateTimer.expires_after(m_limits.rateWindow);
    m_rateTimer.async_wait([self = shared_from_this()](boost::beast::error_code ec) {
        // A cancelled wait arrives with an error, but one that had already expired when cancel()
        // was called arrives without; the flag catches that case.
        if (ec || !self->m_bodyClock) {
            return;
        }
        // What the window should have brought: the rate's share, or the rest
        // of a body whose length is known, when that is less.
        std::uint64_t due = self->m_limits.minBodyBytesPerSecond
            * static_cast<std::uint64_t>(self->m_limits.rateWindow.count()) / 1000;
        const auto length = self->m_parser ? self->m_parser->content_length() : boost::none;
        // The window's own bytes are added back to get what was left when it opened. For a body of
        // 12000 with 11000 counted, 2000 of them in this window, that is 12000 - 11000 + 2000 =
        // 3000, less than a share of 10000, so 3000 is due. The test before it keeps the unsigned
        // subtraction from wrapping.
        if (length && *length >= self->m_bodyBytes) {
            due = std::min(due, *length - self->m_bodyBytes + self->m_windowBytes);
        }
        // The share can round down to 0 (rate 1, window 500 ms: 500 / 1000), and a window without
        // a single byte must still fail.
        if (self->m_windowBytes < std::max<std::uint64_t>(1, due)) {
            self->m_bodyClock = false;
            self->Close();  // a trickle holds a connection others could use; the read ends as cut
            return;
        }
        self->ArmBodyClock();
    });
}

void HttpSession::CountBody(std::size_t bytes)
{
    m_windowBytes += bytes;
    m_bodyBytes += bytes;
}

// May be called again after the clock has stopped, as Close does after OnBody. Cancelling ends the
// wait now, so that its handler does not hold the session until the window is over.
void HttpSession::StopBodyClock()
{
    if (m_bodyClock) {
        m_bodyClock = false;
        m_rateTimer.cancel();
    }
}

// The TCP layer under either kind of stream, for time-outs, the executor and closing. Over TLS,
// request and answer bytes must go through WithStream instead, or they would bypass the
// encryption.
boost::beast::tcp_stream& HttpSession::Tcp()
{
    if (auto* tls = std::get_if<1>(&m_stream)) {
        return tls->next_layer();
    }
    return std::get<0>(m_stream);
}

// The session must already be owned by a shared_ptr, as the first operation calls
// shared_from_this. m_idle is true from construction, so a session still in its handshake can be
// evicted as well.
void HttpSession::Start()
{
    auto* tls = std::get_if<1>(&m_stream);
    if (!tls) {
        ReadHeader();
        return;
    }
    Arm();
    tls->async_handshake(boost::asio::ssl::stream_base::server,
                         [self = shared_from_this()](boost::beast::error_code ec) { self->OnHandshake(ec); });
}

void HttpSession::OnHandshake(boost::beast::error_code ec)
{
    // Switches the time-out off between operations, so that time spent in the router or in a
    // delayed answer does not count as idle. The other completion handlers do the same, and Arm
    // starts it afresh.
    Tcp().expires_never();
    if (ec) {
        Close();  // a client that does not trust us, or speaks no TLS
        return;
    }
    ReadHeader();
}

void HttpSession::Arm()
{
    // The stream's timer covers the operation started next; a connection that
    // moves no byte for this long is closed.
    Tcp().expires_after(m_limits.idleTimeout);
}

// Begins each request. A Beast parser reads one message, so a new one is made, while m_buffer is
// kept: a client that sends requests back to back may already have the next one in it.
void HttpSession::ReadHeader()
{
    m_idle = true;
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    // The limit is checked against Content-Length while the header is parsed,
    // so it starts high; small routes lower it once the target is known.
    m_parser->body_limit(m_limits.maxStorageBody);
    Arm();
    WithStream([this](auto& stream) {
        http::async_read_header(stream, m_buffer, *m_parser,
                                [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                                    self->OnHeader(ec);
                                });
    });
}

// Answers or drops a failed header, then keeps what later steps need (version, keep-alive, role,
// faults), since OnBody discards the parser before it answers. Last, it chooses the way the body
// is read.
void HttpSession::OnHeader(boost::beast::error_code ec)
{
    Tcp().expires_never();
    m_idle = false;
    if (ec) {
        // After these errors there is no telling where a next request would start, so the
        // connection ends with the answer. m_bodyUnread makes a plain connection linger first, see
        // Linger.
        if (ec == http::error::header_limit) {
            m_keepAlive = false;
            m_bodyUnread = true;
            Answer(PlainError(431, "request header too large"));
        } else if (ec == http::error::body_limit) {
            m_keepAlive = false;
            m_bodyUnread = true;
            // bad_method only serves to get at Beast's HTTP error category: other errors in it
            // mean the bytes could not be parsed. end_of_stream and partial_message belong to it
            // too, but say that the peer closed, so they fall through to Close. The two limits are
            // in it as well and must be tested first.
            Answer(PlainError(413, "request body too large"));
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream
                   && ec != http::error::partial_message) {
            m_keepAlive = false;
            m_bodyUnread = true;
            Answer(PlainError(400, "malformed request"));
        } else {
            Close();  // the peer went away, or sent nothing for too long
        }
        return;
    }

    const auto& request = m_parser->get();
    m_version = request.version();
    m_keepAlive = request.keep_alive();
    m_role = RequestRouter::RoleFor(std::string_view(request.target().data(), request.target().size()));
    // Taken once, so that the cut below and the router call in OnBody work from the same faults.
    m_faults = m_state.GetFaults();
    const auto contentLength = m_parser->content_length();
    const bool storagePost = m_role == RequestRouter::Role::Storage && request.method() == http::verb::post;

    if (!storagePost) {
        // A declared length over the limit is refused before the body is read. A chunked body
        // declares none and passes here; the lowered body_limit below stops it while it is parsed,
        // and OnBody then answers 413.
        if (contentLength && *contentLength > RequestRouter::kMaxSmallBody) {
            if (m_role != RequestRouter::Role::Control) {
                m_state.Record(RecordOf(false));
            }
            m_keepAlive = false;
            m_bodyUnread = true;
            Answer(PlainError(413, "request body too large"));
            return;
        }
        m_parser->body_limit(RequestRouter::kMaxSmallBody);
    }

    // A request that is complete with its header has no body to invite, so it gets no interim
    // answer even if it asks for one.
    const bool expectContinue =
        !m_parser->is_done() && AsciiCase::Equals(std::string_view(request[http::field::expect].data(),
                                                             request[http::field::expect].size()),
                                             "100-continue");

    if (storagePost && m_faults.storageCloseMidBody) {
        // Take part of the body, then drop the connection without an answer.
        m_state.Record(RecordOf(false));
        // Half the declared length, but at least one byte: 1000 gives 500, and 1 gives 1. Without
        // a declared length the cut comes after one byte, and a length of 0 closes at once.
        m_cutRemaining = contentLength ? std::max<std::uint64_t>(1, *contentLength / 2) : 1;
        if (contentLength && *contentLength == 0) {
            m_cutRemaining = 0;
        }
        // Bytes that came along with the header count towards the cut: with 500 to take and 200
        // buffered, 300 are left to read from the socket.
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

    if (storagePost) {
        const auto type = request[http::field::content_type];
        // From here a set m_receiver marks the request as a storage upload for RecordOf and
        // OnBody. OnBody drops it on each way out, so it does not reach the next request.
        m_receiver = std::make_unique<StorageReceiver>(
            m_state.NewSpoolPath(),
            MultiPartParser::BoundaryFromContentType(std::string_view(type.data(), type.size())),
            m_state.RecordedBodyLimit());
    }
    // Held as a pointer so that the same choice can run now or after the 100 Continue is written.
    void (HttpSession::*read)() = storagePost ? &HttpSession::ReceiveStorage : &HttpSession::ReadBody;
    // No body: the request goes through OnBody like the others, without a read or a rate check.
    if (m_parser->is_done()) {
        OnBody({});
        return;
    }
    // Started before the 100 Continue goes out, so the wait for the client's reaction is part of
    // the first window.
    StartBodyClock();
    if (expectContinue) {
        SendContinue(read);
    } else {
        (this->*read)();
    }
}

// The message is a member because the write refers to it until it completes. `next` runs only when
// the write succeeded; otherwise the connection closes and no body is read.
void HttpSession::SendContinue(void (HttpSession::*next)())
{
    m_continue = {};
    m_continue.result(http::status::continue_);
    m_continue.version(m_version);
    Arm();
    WithStream([this, next](auto& stream) {
        http::async_write(stream, m_continue,
                          [self = shared_from_this(), next](boost::beast::error_code ec, std::size_t) {
                              self->Tcp().expires_never();
                              if (ec) {
                                  self->Close();
                                  return;
                              }
                              ((*self).*next)();
                          });
    });
}

// Reads piece by piece, the parser appending to the body's text. One read for the whole body would
// put all of it under a single idle time-out.
void HttpSession::ReadBody()
{
    Arm();
    WithStream([this](auto& stream) {
        http::async_read_some(stream, m_buffer, *m_parser,
                              [self = shared_from_this()](boost::beast::error_code ec, std::size_t n) {
                                  self->Tcp().expires_never();
                                  self->CountBody(n);
                                  if (!ec && !self->m_parser->is_done()) {
                                      self->ReadBody();  // each piece that arrives restarts the idle time
                                      return;
                                  }
                                  self->OnBody(ec);
                              });
    });
}

// With a known length the body bypasses the parser, and with it the parser's body limit; the
// length was already held against maxStorageBody when the header was parsed.
void HttpSession::ReceiveStorage()
{
    const auto contentLength = m_parser->content_length();
    if (!contentLength) {
        // Chunked: the parser decodes the chunks and hands the bytes on.
        m_parser->get().body().receiver = m_receiver.get();
        ReadStorageChunked();
        return;
    }
    // Known length: straight from the socket to the receiver in big reads.
    m_bodyRemaining = *contentLength;
    // What the header read took too much of comes first in the file. Only the body's share is
    // taken: for a body of 1000 with 1300 buffered, 1000 are written and 300 stay for the next
    // ReadHeader.
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(m_buffer.size(), m_bodyRemaining));
    const auto data = m_buffer.data();  // a flat buffer: one piece
    m_receiver->Write(std::string_view(static_cast<const char*>(data.data()), buffered));
    m_buffer.consume(buffered);
    m_bodyRemaining -= buffered;
    m_chunk.resize(kFirstStorageChunk);
    ReadStorageChunk();
}

void HttpSession::ReadStorageChunk()
{
    // Also reached at once when the whole body came with the header. Swapping with an empty vector
    // gives the memory back, where clear() would keep it as long as the connection stays open.
    if (m_bodyRemaining == 0) {
        std::vector<char>().swap(m_chunk);
        OnBody({});
        return;
    }
    // Not a byte beyond the body is asked for, since what follows belongs to the next request.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_chunk.size(), m_bodyRemaining));
    Arm();
    WithStream([this, want](auto& stream) {
        stream.async_read_some(boost::asio::buffer(m_chunk.data(), want),
                               [self = shared_from_this()](boost::beast::error_code ec, std::size_t n) {
                                   self->Tcp().expires_never();
                                   if (ec) {
                                       std::vector<char>().swap(self->m_chunk);
                                       self->OnBody(ec);
                                       return;
                                   }
                                   self->CountBody(n);
                                   self->m_receiver->Write(std::string_view(self->m_chunk.data(), n));
                                   self->m_bodyRemaining -= n;
                                   // Only a read that filled the piece doubles it: 16 KiB grows to
                                   // 32, 64 and so on, reaching 1 MiB after six full reads. This
                                   // must come after Write, as resize may move the bytes the view
                                   // points to.
                                   if (n == self->m_chunk.size() && n < kStorageChunk) {
                                       self->m_chunk.resize(n * 2);  // the bytes come fast: fewer, larger reads
                                   }
                                   self->ReadStorageChunk();
                               });
    });
}

// The loop of ReadBody for a chunked upload: the parser's body reader hands the decoded bytes to
// the receiver set in ReceiveStorage. Here the parser enforces the body limit as the body grows.
void HttpSession::ReadStorageChunked()
{
    Arm();
    WithStream([this](auto& stream) {
        http::async_read_some(stream, m_buffer, *m_parser,
                              [self = shared_from_this()](boost::beast::error_code ec, std::size_t n) {
                                  self->Tcp().expires_never();
                                  self->CountBody(n);
                                  if (!ec && !self->m_parser->is_done()) {
                                      self->ReadStorageChunked();
                                      return;
                                  }
                                  self->OnBody(ec);
                              });
    });
}

// Reads and drops bytes until the cut, then closes without an answer; OnHeader has already
// recorded the request. The rate clock does not run here, only the idle time-out.
void HttpSession::ReadUntilCut()
{
    if (m_cutRemaining == 0) {
        Close();
        return;
    }
    m_chunk.resize(64 * 1024);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_chunk.size(), m_cutRemaining));
    Arm();
    WithStream([this, want](auto& stream) {
        stream.async_read_some(boost::asio::buffer(m_chunk.data(), want),
                               [self = shared_from_this()](boost::beast::error_code ec, std::size_t n) {
                                   self->Tcp().expires_never();
                                   if (ec) {
                                       self->Close();
                                       return;
                                   }
                                   self->m_cutRemaining -= std::min<std::uint64_t>(n, self->m_cutRemaining);
                                   self->ReadUntilCut();
                               });
    });
}

// Reads the parser and the receiver, so it must run before OnBody releases them. bodyLength is the
// full size even where the body is shortened: 5000 bytes under a limit of 1000 are recorded as
// length 5000 with the first 1000 bytes.
RecordedRequest HttpSession::RecordOf(bool withBody) const
{
    const auto& request = m_parser->get();
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (withBody && m_receiver) {
        record.bodyLength = static_cast<std::size_t>(m_receiver->BytesReceived());
        record.body = m_receiver->Head();
    } else if (withBody) {
        const std::string& body = m_parser->get().body().text;
        record.bodyLength = body.size();
        record.body = body.substr(0, m_state.RecordedBodyLimit());
    }
    return record;
}

// Takes the finished or failed body. A failed one is recorded without its bytes, and its upload is
// dropped before the answer or the close. Control requests are left out of the record in each
// case.
void HttpSession::OnBody(boost::beast::error_code ec)
{
    StopBodyClock();
    if (ec == http::error::body_limit) {
        if (m_role != RequestRouter::Role::Control) {
            m_state.Record(RecordOf(false));
        }
        m_receiver.reset();
        m_keepAlive = false;
        m_bodyUnread = true;
        Answer(PlainError(413, "request body too large"));
        return;
    }
    if (ec) {
        if (m_role != RequestRouter::Role::Control) {
            m_state.Record(RecordOf(false));  // cut by the client, or idle too long
        }
        m_receiver.reset();
        Close();
        return;
    }

    if (m_receiver) {
        // The upload is finished before RecordOf and the router read from it.
        m_receiver->Finish();
    }
    if (m_role != RequestRouter::Role::Control) {
        m_state.Record(RecordOf(true));
    }
    const auto& message = m_parser->get();
    RequestRouter::Headers headers;
    for (const auto& field : message) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const std::string method(message.method_string());
    const std::string target(message.target());
    // Points into the parser's text, so the parser must outlive the call to Handle. An upload
    // leaves it empty, and the router reaches the data through request.upload.
    const std::string_view body = m_receiver ? std::string_view() : std::string_view(m_parser->get().body().text);
    RequestRouter::Request request{method, target, headers, body};
    request.upload = m_receiver.get();
    RequestRouter::Response response = m_router.Handle(request, m_faults);
    m_receiver.reset();  // removes the spool file unless the storage took it
    m_parser.reset();
    if (response.later) {
        // Nothing else happens on this connection until the answer comes.
        const int delayMs = response.delayMs;
        // Starts after the parser and the receiver are gone. The executor is passed along so that
        // the answer can come back on the session's strand, and the captured self keeps the
        // session alive meanwhile. The delay of the first response replaces the one in the answer
        // that arrives.
        response.later(Tcp().get_executor(), [self = shared_from_this(), delayMs](RequestRouter::Response ready) {
            ready.delayMs = delayMs;
            self->Answer(std::move(ready));
        });
        return;
    }
    Answer(std::move(response));
}

// Keeps the response in m_pending while the timer runs. The stream's time-out is off by then, so a
// delay longer than idleTimeout does not close the connection.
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
    if (!m_pending.file.isEmpty()) {
        SendFile();
        return;
    }
    m_response = {};
    m_response.version(m_version);
    m_response.result(static_cast<unsigned>(m_pending.status));
    m_response.set(http::field::server, "kaduhoz-devserver");
    // insert, not set, so that a header name given twice is sent twice.
    for (const auto& [name, value] : m_pending.headers) {
        m_response.insert(name, value);
    }
    const bool bodyless = m_pending.status == 204 || m_pending.status == 304 || m_pending.status < 200;
    // Declares a length without sending that many bytes, as the answer to a HEAD request does:
    // 1234 gives Content-Length: 1234 and no body. 204, 304 and 1xx must not carry a body, so for
    // them none is set.
    if (m_pending.headLength >= 0) {
        m_response.content_length(static_cast<std::uint64_t>(m_pending.headLength));
    } else if (!bodyless) {
        m_response.body() = std::move(m_pending.body);
        m_response.prepare_payload();
    }
    // Must follow version(): whether a Connection header is needed depends on it, as HTTP/1.1
    // stays open by default and HTTP/1.0 closes.
    m_response.keep_alive(m_keepAlive);
    m_pending = {};
    Arm();
    WithStream([this](auto& stream) {
        http::async_write(stream, m_response, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
            self->AfterResponse(ec);
        });
    });
}

// Sends a stored object straight from its file in pieces, so that its size does not weigh on
// memory.
void HttpSession::SendFile()
{
    boost::beast::error_code ec;
    http::file_body::value_type file;
    Uninherited::OpenForReading(m_pending.file.toLocal8Bit().constData(), file, ec);
    if (ec) {
        // Without this, SendResponse would see the file name and come straight back here. The
        // headers go too, as they were meant for the object and not for this text.
        m_pending.file.clear();
        m_pending.headers.clear();
        m_pending.status = 500;
        m_pending.body = "cannot read the object";
        SendResponse();
        return;
    }
    m_fileResponse.emplace();
    m_fileResponse->version(m_version);
    m_fileResponse->result(static_cast<unsigned>(m_pending.status));
    m_fileResponse->set(http::field::server, "kaduhoz-devserver");
    for (const auto& [name, value] : m_pending.headers) {
        m_fileResponse->insert(name, value);
    }
    m_fileResponse->body() = std::move(file);
    m_fileResponse->prepare_payload();
    m_fileResponse->keep_alive(m_keepAlive);
    m_pending = {};
    // The serializer refers to m_fileResponse, so it is made after it and destroyed before it.
    m_fileWriter.emplace(*m_fileResponse);
    // A completion handler that passes itself on from piece to piece until the serializer is done;
    // the shared_ptr inside it keeps the session alive between pieces.
    struct Step {
        std::shared_ptr<HttpSession> self;
        void operator()(boost::beast::error_code ec, std::size_t)
        {
            self->Tcp().expires_never();
            if (ec || self->m_fileWriter->is_done()) {
                self->m_fileWriter.reset();
                self->m_fileResponse.reset();
                self->AfterResponse(ec);
                return;
            }
            // Each piece sent restarts the idle time: a large object may take long.
            self->Arm();
            // The handler moves itself into the next write, which leaves self empty, so nothing
            // may follow this call.
            self->WithStream([this](auto& stream) { http::async_write_some(stream, *self->m_fileWriter, std::move(*this)); });
        }
    };
    Arm();
    WithStream([this](auto& stream) { http::async_write_some(stream, *m_fileWriter, Step{shared_from_this()}); });
}

// Decides what follows an answer: a TLS close, lingering, a plain close, or the next request. An
// unread body comes with keep-alive off, so over TLS it takes the first way and Linger sees plain
// connections only.
void HttpSession::AfterResponse(boost::beast::error_code ec)
{
    Tcp().expires_never();
    auto* tls = std::get_if<1>(&m_stream);
    if (!ec && !m_keepAlive && tls) {
        // The TLS close: tells the client the answer is whole, then closes.
        Tcp().expires_after(std::min(m_limits.idleTimeout, std::chrono::milliseconds(1000)));
        // The result is ignored: whether or not the client closes its side within the time set
        // above, the socket is closed.
        tls->async_shutdown([self = shared_from_this()](boost::beast::error_code) {
            self->Tcp().expires_never();
            self->Close();
        });
        return;
    }
    if (!ec && m_bodyUnread && !tls) {
        Linger();
        return;
    }
    if (ec || !m_keepAlive) {
        Close();
        return;
    }
    ReadHeader();
}

void HttpSession::Linger()
{
    // The answer went out before the request's body was read. Closing now,
    // with its bytes still arriving, would reset the connection, and a
    // client still sending could lose the answer: end our side, then take
    // and drop what still comes, up to a few MiB, until the client closes or
    // stays idle.
    constexpr std::uint64_t kMostBytes = 8 * 1024 * 1024;
    boost::beast::error_code ignored;
    Tcp().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_bodyUnread = false;
    // Here the counter is an allowance: 8388608 bytes, at least 128 reads of 64 KiB, are dropped
    // before Drain gives up on a client that keeps sending.
    m_cutRemaining = kMostBytes;
    Drain();
}

// Reads from the TCP layer directly, as only plain connections get here. Each read restarts the
// idle time, so a slow client ends through the time-out and a fast one through the allowance.
void HttpSession::Drain()
{
    m_chunk.resize(64 * 1024);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(m_chunk.size(), m_cutRemaining));
    Arm();
    Tcp().async_read_some(boost::asio::buffer(m_chunk.data(), want),
                          [self = shared_from_this()](boost::beast::error_code ec, std::size_t n) {
                              self->m_cutRemaining -= std::min<std::uint64_t>(n, self->m_cutRemaining);
                              if (ec || self->m_cutRemaining == 0) {
                                  self->Tcp().expires_never();
                                  self->Close();  // the client closed, went quiet, or sent too much
                                  return;
                              }
                              self->Drain();
                          });
}

// Closes the connection, not the session: pending socket operations end with an error, and the
// session goes when the last handler releases it. Errors are ignored, so it may be called on a
// socket that is already closed.
void HttpSession::Close()
{
    StopBodyClock();
    boost::beast::error_code ignored;
    Tcp().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    Tcp().socket().close(ignored);
}

}  // namespace devserver
}  // namespace kaduhoz
