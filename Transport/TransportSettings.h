#pragma once

#include <KaduHozTransportExport.h>

#include <chrono>
#include <memory>
#include <string>

namespace kaduhoz {

class CaBundle;

// What the transport reads when it makes an exchange, one process-wide value
// each, read at every use. UploadSettings and the store client forward their
// knobs of the same meaning here. Values out of range restore the default.
class KADUHOZ_TRANSPORT_EXPORT TransportSettings
{
public:
    // A PEM file of CA certificates trusted besides the system's, on every
    // leg of both HTTP stacks. It is parsed once, when set: a file that
    // cannot be read, holds no certificate or holds a block that is not one
    // is refused with its reason and the earlier setting stays. Empty (the
    // default): the system's CAs alone.
    static std::wstring CaCertificatesFile();
    static bool SetCaCertificatesFile(const std::wstring& pemFile, std::wstring* reason = nullptr);
    // The certificates of that file; null when none is set.
    static std::shared_ptr<const CaBundle> CaCertificates();

    // Per-step time-out of the storage POST (connect, each chunk sent, the
    // answer's head). Default 30 s.
    static std::chrono::milliseconds StorageTimeout();
    static void SetStorageTimeout(std::chrono::milliseconds timeout);

    // Transfer time-out of each asynchronous platform request. Default 60 s.
    static std::chrono::milliseconds PlatformRequestTimeout();
    static void SetPlatformRequestTimeout(std::chrono::milliseconds timeout);

    // Inactivity time-out and overall deadline of each store request.
    // Defaults 30 s and 60 s.
    static std::chrono::milliseconds StoreTimeout();
    static void SetStoreTimeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds StoreDeadline();
    static void SetStoreDeadline(std::chrono::milliseconds deadline);

    TransportSettings() = delete;
};

} // namespace kaduhoz
