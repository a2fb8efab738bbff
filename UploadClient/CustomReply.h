#pragma once

#include <KaduHozUploadServiceExport.h>
#include <HostServices/CustomReplyBase.h>
#include <ResponseHandlers/ComponentUploadResult.h>
#include <ResponseHandlers/IResponseHandler.h>
#include <ResponseHandlers/UploadPolicy.h>

#include <memory>
#include <string>

namespace kaduhoz {

// What an asynchronous request of UploadClient returns: the network reply,
// the handler that reads it and, once Finished() has been emitted, the result
// and the error text. Made without a parent; the caller owns and deletes it.
//
// Exported for the two result types of the library only: the members are
// defined in CustomReply.cpp and instantiated there.
template <typename T>
class CustomReply : public CustomReplyBase
{
public:
    CustomReply();
    ~CustomReply() override;

    // Replaces any handler held before.
    void SetResponseHandler(std::shared_ptr<IResponseHandler<T>> spResponseHandler);

    // Empty until the reply has finished successfully; an empty result with
    // an empty ErrorText() means the server answered success without payload.
    T Result() const;

protected:
    void OnReplyFinished() override;

private:
    std::shared_ptr<IResponseHandler<T>> m_spResponseHandler;  // sole owner once the client returns
    T m_spResult;
};

extern template class KADUHOZ_UPLOAD_EXPORT CustomReply<std::shared_ptr<ComponentUploadResult>>;
extern template class KADUHOZ_UPLOAD_EXPORT CustomReply<std::shared_ptr<UploadPolicy>>;

} // namespace kaduhoz
