#pragma once

#include <KaduHozUploadServiceExport.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <ResponseHandlers/UploadPolicy.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/CustomReply.h>

#include <QString>

#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkRequest;

namespace kaduhoz {

// Client of the platform server's upload endpoints. Copies share one network
// manager; use them on the thread that made the first client. The manager
// keeps one connection per address for its requests while the server keeps
// it open; a callback is never sent twice on it.
class KADUHOZ_UPLOAD_EXPORT UploadClient
{
public:
    UploadClient();
    UploadClient(const UploadClient& other);
    UploadClient& operator=(const UploadClient& other);
    virtual ~UploadClient();

    // On: each request of this client (and of copies made after) is carried
    // on the calling thread, which waits for its answer there instead of
    // handing it to the transport's threads; the reply is returned finished
    // in all but its signals, which come from the event loop as before. For a
    // host whose thread has nothing else to do meanwhile. Off by default.
    void SetSynchronous(bool synchronous);

    // Asks for the upload policy of a component file. Returns at once; the
    // caller owns the reply object (null if nothing could be sent).
    CustomReply<std::shared_ptr<UploadPolicy>>* GetComponentUploadPolicy(const std::wstring& projectId,
                                                                        const std::wstring& name,
                                                                        const std::wstring& md5,
                                                                        const std::wstring& md) const;

    // Registers an uploaded file as a component of the record's project.
    // Returns at once; the caller owns the reply object (null if nothing
    // could be sent).
    CustomReply<std::shared_ptr<ComponentUploadResult>>* CallBackComponentUpload(
        const CallbackComponentUploadEntiy& entity) const;

    // The same callback as one blocking exchange; an empty pointer on any
    // failure.
    std::shared_ptr<ComponentUploadResult> CallBackComponentUploadByHttp(
        const CallbackComponentUploadEntiy& entity) const;

private:
    // False, with no header set, when the token holds a control character.
    bool ConfigureAuthorization(QNetworkRequest& request) const;

    std::shared_ptr<QNetworkAccessManager> m_spNetworkAccessManager;  // shared by all copies
    QString m_baseUrl;                                                // read once, at construction
    bool m_synchronous = false;
};

} // namespace kaduhoz
