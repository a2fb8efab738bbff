#pragma once

#include <KaduHozHostServicesExport.h>
#include <HostServices/AnswerLimit.h>
#include <HostServices/QivUploadPolicy.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kaduhoz {

class HttpExchange;

// Blocking client of the host's store service, whose base address comes from
// EnvService::GetStoreServiceEndPoint() on every call. Failures (no address,
// no connection, time-out, an answer that is not the expected JSON) give an
// empty result and one error log entry; nothing is thrown. It keeps one
// keep-alive connection per base address for its life, checked before each
// reuse; a request is never sent twice by the client itself. Every read is
// bounded: the answer's header block (64 KiB), its chunk lines and its body
// (kMaxAnswerBytes).
class KADUHOZ_HOST_EXPORT QivStoreClient
{
public:
    // How the last request of this client ended.
    enum class FailureKind {
        None,       // it succeeded
        Transient,  // no connection, reset, time-out, HTTP 429 or 5xx: worth another try
        Permanent,  // anything else (no address, a refused certificate, a name that does not resolve,
                    // another status, a useless answer)
    };

    QivStoreClient();
    virtual ~QivStoreClient();
    QivStoreClient(const QivStoreClient&) = delete;
    QivStoreClient& operator=(const QivStoreClient&) = delete;

    // Asked while a request waits (every few tens of milliseconds): true
    // gives it up at once, as a permanent failure "cancelled".
    using Cancelled = std::function<bool()>;

    // The key of the stored object with this MD5 text; empty when the store
    // holds none, or on failure.
    std::wstring GetObjectKeyByHttp(const std::wstring& md5, const Cancelled& cancelled = {}) const;

    // An upload policy for a file with this MD5 text and name; empty on failure.
    std::shared_ptr<QivUploadPolicy> GetUploadPolicyByHttp(const std::wstring& md5, const std::wstring& fileName,
                                                           const Cancelled& cancelled = {}) const;

    // The outcome of this client's last request, and a short reason for a
    // person ("store service answered HTTP 503"); empty after a success.
    FailureKind LastFailureKind() const;
    std::wstring LastFailureReason() const;

    // Inactivity time-out of each request, for the whole process; 30 s unless
    // set. A value of zero or less restores the default.
    static std::chrono::milliseconds Timeout();
    static void SetTimeout(std::chrono::milliseconds timeout);

    // Overall deadline of each request, answer included, so that a peer that
    // trickles cannot hold the caller for ever; 60 s unless set. A value of
    // zero or less restores the default.
    static std::chrono::milliseconds Deadline();
    static void SetDeadline(std::chrono::milliseconds deadline);

    // A PEM file of CA certificates trusted besides the system's, for the
    // whole process and every leg (the same setting as
    // UploadSettings::SetCaCertificatesFile); empty (the default) trusts the
    // system's alone. A file that does not parse is refused with its reason
    // and the earlier setting stays. Certificates and host names are always
    // verified.
    static std::wstring CaCertificatesFile();
    static bool SetCaCertificatesFile(const std::wstring& path, std::wstring* reason = nullptr);

    // Answers of the store service are small; a longer one is refused.
    static constexpr std::size_t kMaxAnswerBytes = kAnswerLimitBytes;

private:
    struct Answer;
    bool Get(const std::string& pathAndQuery, Answer& answer, const Cancelled& cancelled) const;
    std::shared_ptr<HttpExchange> ExchangeFor(const std::string& base) const;
    void SetFailure(FailureKind kind, const std::wstring& reason) const;

    mutable std::mutex m_mutex;  // guards the two members below
    // One exchange per base address (and transport settings); shared with requests in flight.
    mutable std::map<std::string, std::shared_ptr<HttpExchange>> m_exchanges;
    mutable FailureKind m_lastKind = FailureKind::None;
    mutable std::wstring m_lastReason;
};

} // namespace kaduhoz
