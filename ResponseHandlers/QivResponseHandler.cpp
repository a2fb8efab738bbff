/*
 * Reads the envelope around a reply's payload: the code decides between setting an error text and
 * passing "data" on to HandleData. On a refusal HandleData is not called, so m_result stays empty
 * as Handle left it.
 */
#include "QivResponseHandler.h"

#include <HostServices/IHozLogger.h>

#include <QString>

namespace kaduhoz {

template <typename T>
QivResponseHandler<T>::QivResponseHandler() = default;

template <typename T>
QivResponseHandler<T>::QivResponseHandler(const QivResponseHandler& other) = default;

template <typename T>
QivResponseHandler<T>& QivResponseHandler<T>::operator=(const QivResponseHandler& other) = default;

template <typename T>
QivResponseHandler<T>::~QivResponseHandler() = default;

template <typename T>
void QivResponseHandler<T>::HandleBody(const QJsonObject& body)
{
    // toString() gives the empty text for an absent key and for non-strings.
    const QString code = body.value(QStringLiteral("code")).toString();
    const QString message = body.value(QStringLiteral("message")).toString();

    // Case and outer blanks do not count, so " Success " passes; a missing code or a numeric one
    // such as 0 becomes the empty text and is an error.
    if (code.trimmed().toLower() != QStringLiteral("success"))
    {
        const QString text =
            QStringLiteral("internal request error: custom code - %1, message - %2").arg(code, message);
        IHozLogger::Get()->LogError(HozLogObject(text));
        // this-> is needed because m_error belongs to a base class that depends on T.
        this->m_error = text.toStdWString();
        return;
    }

    HandleData(body.value(QStringLiteral("data")));
}

template class KADUHOZ_UPLOAD_INSTANTIATION_EXPORT QivResponseHandler<std::shared_ptr<ComponentUploadResult>>;
template class KADUHOZ_UPLOAD_INSTANTIATION_EXPORT QivResponseHandler<std::shared_ptr<UploadPolicy>>;

} // namespace kaduhoz
