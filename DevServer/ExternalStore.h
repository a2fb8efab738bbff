#pragma once

// A small client of an S3-compatible store for the external store mode:
// SigV4-signed HEAD, GET and PUT of objects and buckets over HTTP or HTTPS
// (certificate and host name always verified), path-style addressing
// (endpoint/bucket/key). One connection per request, each under a deadline
// that covers the whole exchange. Asynchronous on an executor the caller
// gives, or blocking; safe to use from several threads at once.

#include "DevServer.h"

#include <QString>

#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace kaduhoz {
namespace devserver {

class ExternalStore {
public:
    struct Reply {
        int status = 0;               // 0: no answer; error says why
        std::string etag;             // as sent, quotes included
        qint64 contentLength = -1;    // -1 when absent
        std::string body;             // GET and error bodies
        QString error;                // never holds the secret or a signature
    };

    using Executor = boost::beast::tcp_stream::executor_type;
    using Done = std::function<void(Reply reply)>;

    explicit ExternalStore(ExternalStoreOptions options);

    // Empty when the endpoint is usable, else why not.
    QString EndpointError() const;

    // endpoint + "/" + bucket: where browser-upload forms go.
    QString BucketUrl() const;

    // Starts a HEAD of the object and returns at once; `done` runs once on
    // `executor`, by the deadline at the latest. The store outlives the call.
    void AsyncHead(const Executor& executor, const QString& objectKey, Done done) const;

    Reply Head(const QString& objectKey) const;
    Reply Get(const QString& objectKey) const;
    Reply Put(const QString& objectKey, const std::string& bytes) const;
    Reply CreateBucket() const;

private:
    class Exchange;
    void AsyncSend(const Executor& executor, const char* method, const QString& objectKey, const std::string& body,
                   Done done) const;
    Reply Send(const char* method, const QString& objectKey, const std::string& body) const;

    ExternalStoreOptions m_options;
    std::string m_host;               // host name or address
    std::string m_port;
    std::string m_hostHeader;         // "host:port" as sent and signed
    std::string m_basePath;           // endpoint path without trailing "/", often ""
    bool m_tls = false;               // https endpoint
    QString m_endpointError;
};

}  // namespace devserver
}  // namespace kaduhoz
