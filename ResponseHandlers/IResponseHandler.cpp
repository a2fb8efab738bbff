/*
 * Checks a finished reply in stages: a null pointer, a network or HTTP error and a body that is
 * not JSON each set m_error and stop. Only a parsed body reaches HandleBody, where subclasses fill
 * m_result or m_error. Handle clears both members first and hands them out last, so one handler
 * can serve calls one after another, but not overlapping ones.
 */
#include "IResponseHandler.h"

#include <HostServices/IHozLogger.h>
#include <HostServices/UrlEncoder.h>
#include <Transport/SslErrorNote.h>

#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <QVariant>

namespace kaduhoz {

namespace {

// The address may carry a user name and password; the log never does.
QString LoggableUrl(const QUrl& url)
{
    const QString text = url.toString();
    return text.contains(QLatin1Char('@')) ? UrlEncoder::LoggableAddress(text, true) : text;
}

// Qt's error texts repeat the address, user info included.
QString LoggableErrorString(const QNetworkReply& reply)
{
    // Qt's own text for it is "Unknown error".
    QString text = reply.error() == QNetworkReply::ContentReSendError
                       ? QStringLiteral("the connection closed before the answer; the request was not sent again")
                       : reply.errorString();
    const QUrl url = reply.url();
    // With empty user info the second loop below would search for a bare "@" and delete every one
    // in the text.
    if (url.userInfo().isEmpty())
        return text;
    const QString loggable = LoggableUrl(url);
    for (const QUrl::ComponentFormattingOption form : {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded})
        text.replace(url.toString(form), loggable);
    // Catches user info left where the address was spelled unlike the forms above. The forms
    // differ: a space in a password is %20 when fully encoded and a plain space when fully
    // decoded.
    for (const QUrl::ComponentFormattingOption form : {QUrl::PrettyDecoded, QUrl::FullyEncoded, QUrl::FullyDecoded})
        text.replace(url.userInfo(form) + QLatin1Char('@'), QString());
    return text;
}

} // namespace

template <typename T>
IResponseHandler<T>::IResponseHandler() = default;

template <typename T>
IResponseHandler<T>::IResponseHandler(const IResponseHandler& other) = default;

template <typename T>
IResponseHandler<T>& IResponseHandler<T>::operator=(const IResponseHandler& other) = default;

template <typename T>
IResponseHandler<T>::~IResponseHandler() = default;

template <typename T>
T IResponseHandler<T>::Handle(QNetworkReply* reply, std::wstring& error)
{
    // Nothing of an earlier call may leak into this one.
    m_result = T();
    m_error.clear();

    PrivateHandle(reply);

    error = m_error;
    return m_result;
}

template <typename T>
void IResponseHandler<T>::PrivateHandle(QNetworkReply* reply)
{
    if (reply == nullptr)
    {
        m_error = L"Reply is null!";
        return;
    }

    // Qt reports HTTP statuses of 400 and above as errors too, so the body of such an answer is
    // not read.
    if (reply->error() != QNetworkReply::NoError)
    {
        // No HTTP status at all (host unreachable, refused) reads as 0.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Qt's text for a refused certificate does not say which check refused it.
        const QString message = LoggableErrorString(*reply) + SslErrorNote::DetailOf(*reply);
        // Both arguments go into one arg() call, so a "%1" inside the message stays as it is.
        const QString text =
            QStringLiteral("request error:http code - %1, message - %2").arg(QString::number(status), message);
        IHozLogger::Get()->LogError(HozLogObject(
            QStringLiteral("fail to get response from %1.").arg(LoggableUrl(reply->url())) + text));
        m_error = text.toStdWString();
        return;
    }

    // Reading consumes the body: a second Handle on the same reply would find it empty, and empty
    // input is a JSON parse error.
    const QByteArray bytes = reply->readAll();
    IHozLogger::Get()->LogInfo(
        HozLogObject(QStringLiteral("succeed to get response from %1. response body:").arg(LoggableUrl(reply->url()))
                     + QString::fromUtf8(bytes)));

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
    {
        const QString text = QStringLiteral("fail to parse response body:error type - %1")
                                 .arg(QString::number(static_cast<int>(parseError.error)));
        IHozLogger::Get()->LogError(HozLogObject(text));
        m_error = text.toStdWString();
        return;
    }

    HandleBody(document.object());
}

// The member definitions are visible only in this translation unit, so another result type needs
// its own line here and in the header.
template class KADUHOZ_UPLOAD_INSTANTIATION_EXPORT IResponseHandler<std::shared_ptr<ComponentUploadResult>>;
template class KADUHOZ_UPLOAD_INSTANTIATION_EXPORT IResponseHandler<std::shared_ptr<UploadPolicy>>;

} // namespace kaduhoz
