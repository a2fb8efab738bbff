#pragma once

#include <KaduHozUploadServiceExport.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <ResponseHandlers/UploadPolicy.h>

#include <QJsonObject>

#include <memory>
#include <string>

class QNetworkReply;

namespace kaduhoz {

// Turns one finished QNetworkReply into a result of type T (a shared pointer,
// empty for "no result") and an error text. This level checks the transport
// and parses the body as JSON; subclasses read the JSON object.
//
// Exported for the two result types of the library only: the members are
// defined in IResponseHandler.cpp and instantiated there.
template <typename T>
class IResponseHandler
{
public:
    IResponseHandler();
    IResponseHandler(const IResponseHandler& other);  // shares the result record, copies the text
    IResponseHandler& operator=(const IResponseHandler& other);
    virtual ~IResponseHandler();

    // Does not take, close or delete the reply. `error` receives the error
    // text, empty on success; the result may be empty on success too.
    virtual T Handle(QNetworkReply* reply, std::wstring& error);

protected:
    // The top-level object of a body that parsed as JSON (an array gives an
    // empty object).
    virtual void HandleBody(const QJsonObject& body) = 0;

    T m_result;            // result of the current or last call
    std::wstring m_error;  // error text of the current or last call; empty: no error

private:
    void PrivateHandle(QNetworkReply* reply);
};

extern template class KADUHOZ_UPLOAD_EXPORT IResponseHandler<std::shared_ptr<ComponentUploadResult>>;
extern template class KADUHOZ_UPLOAD_EXPORT IResponseHandler<std::shared_ptr<UploadPolicy>>;

} // namespace kaduhoz
