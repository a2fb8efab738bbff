#pragma once

#include <KaduHozUploadServiceExport.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kaduhoz {

// The library's own knobs, one process-wide value each. Every value is read
// when it is used, so a change applies from the next request on; any thread
// may set them. The defaults keep the documented behaviour: no transfer
// progress, one attempt per request. Values out of range restore the default.
class KADUHOZ_UPLOAD_EXPORT UploadSettings
{
public:
    // The longest wait for progress of the storage POST: connecting, the TLS
    // handshake, each write of the form, each read of the answer. An answer
    // that trickles in is ended by BlockingDeadline, which bounds the POST
    // as a whole. Default 30 s, the
    // HTTP library's own.
    static std::chrono::milliseconds StorageTimeout();
    static void SetStorageTimeout(std::chrono::milliseconds timeout);

    // Transfer time-out of each asynchronous request of UploadClient, after
    // which its reply finishes with a time-out error. Default 60 s.
    static std::chrono::milliseconds PlatformRequestTimeout();
    static void SetPlatformRequestTimeout(std::chrono::milliseconds timeout);

    // Overall deadline of one blocking request: the floor plus the bytes it
    // sends at the minimum rate, so a peer that trickles cannot hold the
    // host's thread for ever. Defaults: 30 s and 64 KiB/s.
    static std::chrono::milliseconds BlockingDeadlineFloor();
    static void SetBlockingDeadlineFloor(std::chrono::milliseconds floor);
    static std::uint64_t BlockingMinimumRate();  // bytes per second, at least 1
    static void SetBlockingMinimumRate(std::uint64_t bytesPerSecond);
    static std::chrono::milliseconds BlockingDeadline(std::uint64_t bytesToSend);

    // Opt-in: while the storage POST is in flight the task's progress is the
    // fraction of the file's bytes sent. Off by default.
    static bool TransferProgress();
    static void SetTransferProgress(bool on);

    // Opt-in: how many times a transient failure (connection refused or
    // reset, time-out, HTTP 429 and 5xx) of the store lookup, the policy and
    // the storage POST is tried again; a refused certificate, a failed TLS
    // handshake and a host name that does not resolve are not transient.
    // 0 (the default) means one attempt.
    static int RetryCount();
    static void SetRetryCount(int retries);
    // First back-off before a retry; it doubles with each attempt, with
    // jitter. Default 500 ms.
    static std::chrono::milliseconds RetryBaseDelay();
    static void SetRetryBaseDelay(std::chrono::milliseconds delay);

    // Opt-in: when the policy's "policy" field decodes (base64 JSON) and
    // holds a content-length-range, a file outside that range fails at once,
    // with no storage request, and its reason says by how much. A policy
    // that does not decode is posted as always. Off by default.
    static bool CheckSizeRange();
    static void SetCheckSizeRange(bool on);

    // Opt-in: on a storage answer other than 200, at most 64 KiB of its body
    // is read; when it is an S3 error document, its Code and Message (control
    // characters escaped) join the task's FailureReason and an error log
    // entry. Off by default: the answer's status alone, and no log entry.
    static bool StorageErrorDetail();
    static void SetStorageErrorDetail(bool on);

    // Opt-in, with retries (RetryCount above 0): a 403 from the storage
    // (an expired policy, a signature or access key it refuses, or a 403
    // without a document) is tried once more with a fresh policy from the
    // store service, and a retry whose policy has expired fetches a fresh one
    // before it is sent. Off by default: a 403 is final.
    static bool RenewPolicy();
    static void SetRenewPolicy(bool on);

    // Opt-in: a store lookup that failed (as opposed to "not stored") fails
    // the task with the store's reason; no policy is requested after it.
    // Off by default: a failed lookup reads as "not stored" and the upload
    // goes on with the policy request.
    static bool EndOnFailedLookup();
    static void SetEndOnFailedLookup(bool on);

    // A PEM file of CA certificates that the library's HTTPS requests trust
    // besides the system's (for example a company or test CA), on both of its
    // HTTP stacks: the storage POST and the blocking callback, and the
    // asynchronous platform requests. Empty (the default): the system's alone.
    // Certificates are always verified. On Windows the blocking stack uses
    // the system store only. The file is read and parsed once, here: one
    // that cannot be read, holds no certificate or holds a block that is not
    // a certificate is refused (false, with the reason in `reason`) and the
    // earlier setting stays. The store client shares this setting.
    static std::wstring CaCertificatesFile();
    static bool SetCaCertificatesFile(const std::wstring& pemFile, std::wstring* reason = nullptr);

    // Opt-in, once per process: the number of threads (1 to 64) of the HTTP
    // library's shared pool, which runs the I/O and the continuations of the
    // requests the host makes through that library, and the hand-over of the
    // upload rate cap's grants. The library's own legs (the store client, the
    // storage POST, the blocking callback) run on the calling thread and do
    // not use it. Its default of 40 hands each exchange from thread to
    // thread; 1 or 2 threads cost fewer context switches. Only a call before the
    // process's first such request can size the pool: true when it did.
    // Reset() leaves it as it is. Never set: the library's own default.
    static bool SetHttpThreadPoolSize(int threads);
    // The size SetHttpThreadPoolSize gave the pool; 0 when it never did.
    static int HttpThreadPoolSize();

    // Opt-in: the most bytes per second that the storage POSTs of the
    // process send, all tasks together: one schedule that every POST's body
    // draws from as it is sent. 0 (the default): no cap.
    static std::uint64_t MaxUploadRate();
    static void SetMaxUploadRate(std::uint64_t bytesPerSecond);

    // Opt-in: every request of every leg (store lookup and policy, storage
    // POST, both callbacks) goes through this HTTP proxy,
    // "http://[user:password@]host:port" (no scheme: http://; no port:
    // 1080); https through CONNECT, the credentials as basic proxy
    // authentication. The password is never logged or shown. A text that does
    // not parse is refused with its reason and the earlier setting stays.
    // Empty (the default): no proxy.
    static bool SetProxy(const std::string& url, std::string* reason = nullptr);
    static std::string Proxy();
    // Opt-in: without SetProxy, the environment decides as curl reads it:
    // https_proxy/HTTPS_PROXY, http_proxy (lower case only), all_proxy/
    // ALL_PROXY, no_proxy/NO_PROXY. Off by default: the environment unread.
    static void SetProxyFromEnvironment(bool on);
    static bool ProxyFromEnvironment();
    // Hosts reached directly, not through the proxy: a comma-separated list
    // of names (each with its subdomains), addresses, CIDR ranges,
    // "host:port" entries or "*". It replaces the environment's no_proxy.
    static void SetNoProxy(const std::string& list);
    static std::string NoProxy();

    // Every knob back to its default.
    static void Reset();

    UploadSettings() = delete;
};

} // namespace kaduhoz
