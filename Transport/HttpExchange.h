#pragma once

#include <KaduHozTransportExport.h>
#include <Transport/TlsHandshakeNote.h>
#include <Transport/TransportFailure.h>

#include <QString>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace web::http::client {
class http_client_config;
}

namespace kaduhoz {

// A blocking HTTP/1.1 client of one base address, for the legs whose caller
// waits for the answer (the store's requests, the storage POST, the blocking
// callback). It runs on the calling thread, driving a private event loop in
// short slices, so every wait sees the deadline and a cancel; and it bounds
// every byte it reads: the status line and header block, each chunk line,
// and the body. A body streamed from a source is written while the socket is
// read, so that an answer that does not wait for the whole body is seen.
//
// It takes its settings from a cpprest client configuration, as the other
// legs do (TransportFactory makes both): the time-out of each wait for
// progress, the proxy and its credentials (CONNECT for https), the TLS
// context set-up (CA file, host identity, the note of a refused
// certificate) and whether certificates are checked at all.
//
// One connection is kept per exchange object and reused when it is still
// open; a request is never sent a second time by this class: a kept
// connection that breaks before the answer is a transient failure for the
// caller's own retry rules. Thread-safe: concurrent calls each get a
// connection of their own.
class KADUHOZ_TRANSPORT_EXPORT HttpExchange
{
public:
    using Clock = std::chrono::steady_clock;
    using Cancelled = std::function<bool()>;

    // The status line and the header block together, and each chunk line.
    static constexpr std::size_t kHeaderLimitBytes = 64 * 1024;

    // A request body read as it is sent, of a length known before it starts
    // (sent as Content-Length). Read on the calling thread, a step at a time.
    class BodySource
    {
    public:
        virtual ~BodySource() = default;
        virtual std::uint64_t Size() const = 0;
        // Up to `count` of the next bytes into `into`. A source that holds
        // its bytes back (a rate cap) waits for them until `until` at most,
        // and gives 0 when none came by then; -1 when the rest of the body
        // cannot be given: the exchange ends there, the body short.
        virtual std::int64_t Next(char* into, std::size_t count, Clock::time_point until) = 0;
        // How long the source has held bytes back so far: time the deadline
        // and the wait for progress do not count, as the peer did not take it.
        virtual Clock::duration Held() const { return Clock::duration::zero(); }
    };
    // Told the body bytes written so far, on the calling thread: after each
    // write and at every slice of a wait while the body goes out.
    using Progress = std::function<void(std::uint64_t bodyBytesWritten)>;

    struct Request
    {
        std::string method = "GET";
        std::string target;  // path and query, below the base address's path
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // Else the body of an answer outside 2xx is not read: the connection
        // closes at its head.
        bool readErrorBodies = false;
        // When set, the header lines as they go out (each ending in CRLF, no
        // blank line) in place of the ones written from `headers`: no Host,
        // Content-Length, agent or Connection line is added. For a caller
        // that must send the bytes another stack sent.
        std::string head;
        // With readErrorBodies, when not 0: of a body outside 2xx only this
        // many bytes are read, whatever its length; the connection closes there.
        std::size_t errorBodyBytes = 0;
        // Instead of `body`, when set: the body streamed from it, while the
        // socket is read too, so that an answer that comes before the whole
        // body went out (a refusal that does not wait for it) is read and
        // judged as the answer. Not owned; used during Send only.
        BodySource* bodySource = nullptr;
        Progress progress;  // with bodySource
    };

    enum class Ending {
        Answered,   // status and body
        Failed,     // the exchange broke on the way: kind, what and tls tell
        TooLarge,   // the answer passed a bound (what says which); status is set when its head arrived
        Deadline,   // the caller's deadline passed
        Cancelled,  // the caller's Cancelled said so
        Invalid,    // the request cannot be sent as it is; nothing was sent
    };

    struct Result
    {
        Ending ending = Ending::Failed;
        int status = 0;
        std::string body;
        bool bodyTooLarge = false;  // TooLarge: by the body (its declared length or its bytes)
        TransportFailure::Kind kind = TransportFailure::Kind::Broken;  // Failed
        QString what;                    // Failed, TooLarge, Invalid: for a log entry; never a credential
        TlsHandshakeNote::Failure tls;   // Failed: what TLS tells about it
        // Once the answer's head arrived (Answered, TooLarge by the body):
        // its reason phrase and its fields in the order they came.
        std::string reason;
        std::vector<std::pair<std::string, std::string>> headers;
        std::uint64_t bodyBytesSent = 0;  // of a streamed body: written to the connection
        bool early = false;               // answered before the streamed body was all written

        // The first field of that name, case aside; empty when there is none.
        std::string Header(const std::string& name) const;

        bool Transient() const { return ending == Ending::Failed && TransportFailure::IsTransient(kind); }
    };

    // `base` is "http[s]://host[:port][/path]"; throws web::uri_exception
    // when it does not parse and std::invalid_argument for another scheme or
    // no host. A non-empty `refusal` fails every request with it (a proxy
    // setting that does not parse: never sent direct instead).
    HttpExchange(const std::string& base, const web::http::client::http_client_config& config,
                 const std::string& refusal = std::string());
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    // Sends the request and reads its answer, by `deadline` at the latest;
    // `cancelled` is asked every few tens of milliseconds. Never throws.
    Result Send(const Request& request, Clock::time_point deadline, const Cancelled& cancelled = Cancelled());

    // The whole address a target of this exchange goes to.
    std::string Url(const std::string& target) const;
    std::chrono::milliseconds Timeout() const;

private:
    struct Connection;
    struct Settings;
    class Run;

    std::unique_ptr<Connection> TakeKept();
    void Keep(std::unique_ptr<Connection> connection);

    std::unique_ptr<Settings> m_settings;
    std::mutex m_mutex;  // guards m_kept and m_keptSince
    std::unique_ptr<Connection> m_kept;
    Clock::time_point m_keptSince;
};

} // namespace kaduhoz
