#pragma once

#include <KaduHozUploadServiceExport.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <ResponseHandlers/QivResponseHandler.h>

namespace kaduhoz {

// Reads the "data" of a component callback reply: "componentId" (number or
// text), "exists" (only JSON true counts) and "name".
class KADUHOZ_UPLOAD_EXPORT ComponentUploadResultHandler
    : public QivResponseHandler<std::shared_ptr<ComponentUploadResult>>
{
public:
    ComponentUploadResultHandler();
    ComponentUploadResultHandler(const ComponentUploadResultHandler& other);
    ComponentUploadResultHandler& operator=(const ComponentUploadResultHandler& other);
    ~ComponentUploadResultHandler() override;

protected:
    void HandleData(const QJsonValue& data) override;
};

} // namespace kaduhoz
