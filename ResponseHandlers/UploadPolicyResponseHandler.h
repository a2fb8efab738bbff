#pragma once

#include <KaduHozUploadServiceExport.h>
#include <ResponseHandlers/QivResponseHandler.h>
#include <ResponseHandlers/UploadPolicy.h>

namespace kaduhoz {

// Reads the "data" of an upload policy reply: "host" and the string members
// of "formParameters", the latter in sorted key order.
class KADUHOZ_UPLOAD_EXPORT UploadPolicyResponseHandler : public QivResponseHandler<std::shared_ptr<UploadPolicy>>
{
public:
    UploadPolicyResponseHandler();
    UploadPolicyResponseHandler(const UploadPolicyResponseHandler& other);
    UploadPolicyResponseHandler& operator=(const UploadPolicyResponseHandler& other);
    ~UploadPolicyResponseHandler() override;

protected:
    void HandleData(const QJsonValue& data) override;
};

} // namespace kaduhoz
