#pragma once

#include <KaduHozUploadServiceExport.h>
#include <ResponseHandlers/IResponseHandler.h>

#include <QJsonValue>

namespace kaduhoz {

// Unwraps the platform server's envelope {"code", "message", "data"}: a code
// other than "success" (case and surrounding blanks ignored) is an error,
// otherwise the "data" value goes to HandleData.
//
// Exported for the two result types of the library only (see
// IResponseHandler).
template <typename T>
class QivResponseHandler : public IResponseHandler<T>
{
public:
    QivResponseHandler();
    QivResponseHandler(const QivResponseHandler& other);
    QivResponseHandler& operator=(const QivResponseHandler& other);
    ~QivResponseHandler() override;

protected:
    void HandleBody(const QJsonObject& body) override;

    // The envelope's "data" value as received (undefined when absent). Sets
    // m_result, may set m_error; called at most once per Handle.
    virtual void HandleData(const QJsonValue& data) = 0;
};

extern template class KADUHOZ_UPLOAD_EXPORT QivResponseHandler<std::shared_ptr<ComponentUploadResult>>;
extern template class KADUHOZ_UPLOAD_EXPORT QivResponseHandler<std::shared_ptr<UploadPolicy>>;

} // namespace kaduhoz
