#pragma once

// A small client of an S3-compatible store for the external store mode:
// SigV4-signed HEAD, GET and PUT of objects and buckets over HTTP or HTTPS
// (certificate and host name always verified), path-style addressing (endpoint/bucket/key). Blocking; one connection per
// request; safe to use from several threads at once.

#include "DevServer.h"

#include <QString>

#include <cstdint>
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

    explicit ExternalStore(ExternalStoreOptions options);

    // Empty when the endpoint is usable, else why not.
    QString EndpointError() const;

    // endpoint + "/" + bucket: where browser-upload forms go.
    QString BucketUrl() const;

    Reply Head(const QString& objectKey) const;
    Reply Get(const QString& objectKey) const;
    Reply Put(const QString& objectKey, const std::string& bytes) const;
    Reply CreateBucket() const;

private:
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
