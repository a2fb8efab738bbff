#include "CustomReply.h"

#include <exception>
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

    // Runs from the reply's finished signal: nothing may escape into Qt.
    try
    {
        m_spResult = m_spResponseHandler->Handle(Reply(), m_errorText);
    }
    catch (const std::exception&)
    {
        m_errorText = L"Unknown Error.";
        m_spResult = T();
    }
    catch (...)
    {
        // An exception through a Qt signal is undefined behaviour: stop any.
        m_errorText = L"Unknown Error.";
        m_spResult = T();
    }
}

// GCC and Clang take the visibility from the extern declarations in the
// header (and warn when it is repeated here); MSVC wants dllexport here.
#ifdef _MSC_VER
#define KADUHOZ_INSTANTIATION_EXPORT KADUHOZ_UPLOAD_EXPORT
#else
#define KADUHOZ_INSTANTIATION_EXPORT
#endif

template class KADUHOZ_INSTANTIATION_EXPORT CustomReply<std::shared_ptr<ComponentUploadResult>>;
template class KADUHOZ_INSTANTIATION_EXPORT CustomReply<std::shared_ptr<UploadPolicy>>;

} // namespace kaduhoz
