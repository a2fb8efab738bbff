/*
 * Defines a network reply with a typed result. Once the reply has finished, the installed handler
 * turns it into that result and may write the error text.
 */
#include "CustomReply.h"

#include <utility>

namespace kaduhoz {

template <typename T>
CustomReply<T>::CustomReply()
    : CustomReplyBase(nullptr)
{
}

template <typename T>
CustomReply<T>::~CustomReply() = default;

template <typename T>
void CustomReply<T>::SetResponseHandler(std::shared_ptr<IResponseHandler<T>> spResponseHandler)
{
    m_spResponseHandler = std::move(spResponseHandler);
}

template <typename T>
T CustomReply<T>::Result() const
{
    return m_spResult;
}

template <typename T>
void CustomReply<T>::OnReplyFinished()
{
    if (!m_spResponseHandler)
    {
        m_errorText = L"ResponseHandler not found.";
        m_spResult = T();
        return;
    }

    // Runs from the reply's finished signal: nothing may escape into Qt, a
    // standard exception or any other.
    try
    {
        m_spResult = m_spResponseHandler->Handle(Reply(), m_errorText);
    }
    catch (...)
    {
        // The handler may have changed the error text before it threw, so text and result are both
        // set anew.
        m_errorText = L"Unknown Error.";
        m_spResult = T();
    }
}

// The definitions are visible here alone: another result type needs its own instantiation, or its
// users fail to link.
template class KADUHOZ_UPLOAD_INSTANTIATION_EXPORT CustomReply<std::shared_ptr<ComponentUploadResult>>;
template class KADUHOZ_UPLOAD_INSTANTIATION_EXPORT CustomReply<std::shared_ptr<UploadPolicy>>;

} // namespace kaduhoz
