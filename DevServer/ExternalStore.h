#pragma once

// A small client of an S3-compatible store for the external store mode:
// SigV4-signed HEAD, GET and PUT of objects and buckets over HTTP or HTTPS
// (certificate and host name always verified), path-style addressing
// (endpoint/bucket/key). Each request runs under a deadline that covers the
// whole exchange. Over plain HTTP a connection the store keeps open is used
// again by a later request (a store pays for every connection it accepts);
// over HTTPS each request has a connection of its own. Asynchronous on an
// executor the caller gives, or blocking; safe to use from several threads
// at once.

#include "DevServer.h"

#include <QString>

#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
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
    class IdleConnections;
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
    std::shared_ptr<IdleConnections> m_idle;  // plain HTTP only; shared with exchanges under way
};

}  // namespace devserver
}  // namespace kaduhoz
