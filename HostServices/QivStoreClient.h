#pragma once

#include <KaduHozHostServicesExport.h>
#include <HostServices/QivUploadPolicy.h>

#include <chrono>
#include <memory>
#include <string>

namespace kaduhoz {

// Blocking client of the host's store service, whose base address comes from
// EnvService::GetStoreServiceEndPoint() on every call. Failures (no address,
// no connection, time-out, an answer that is not the expected JSON) give an
// empty result and one error log entry; nothing is thrown.
class KADUHOZ_HOST_EXPORT QivStoreClient
{
public:
    QivStoreClient();
    virtual ~QivStoreClient();

    // The key of the stored object with this MD5 text; empty when the store
    // holds none, or on failure.
    std::wstring GetObjectKeyByHttp(const std::wstring& md5) const;

    // An upload policy for a file with this MD5 text and name; empty on failure.
    std::shared_ptr<QivUploadPolicy> GetUploadPolicyByHttp(const std::wstring& md5,
                                                           const std::wstring& fileName) const;

    // Time-out of each request, for the whole process; 30 s unless set.
    // A value of zero or less restores the default.
    static std::chrono::milliseconds Timeout();
    static void SetTimeout(std::chrono::milliseconds timeout);
};

} // namespace kaduhoz
