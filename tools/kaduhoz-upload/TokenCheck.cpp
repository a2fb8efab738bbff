#include "TokenCheck.h"

#include "ReplyWait.h"

#include <HostServices/EnvService.h>
#include <HostServices/UrlEncoder.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CustomReply.h>
#include <UploadClient/UploadClient.h>

#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace kaduhoz::cli {

namespace {

// The md5 of nothing: no file need be read for the question.
const wchar_t kEmptyMd5[] = L"d41d8cd98f00b204e9800998ecf8427e";

} // namespace

TokenCheck::Result TokenCheck::Run(const Options& options, QEventLoop& wait)
{
    UserService::Get()->SetToken(options.token.toStdWString());
    UserService::Get()->SetUserId(options.userId.toStdWString());
    EnvService::SetRybStructureEndPoint(options.platformUrl.toStdWString());
    UploadSettings::SetPlatformRequestTimeout(std::chrono::seconds(options.timeoutSeconds));
    UploadSettings::SetCaCertificatesFile(options.caFile.toStdWString());
    ApplyProxyAndRate(options);
    const QString platform = UrlEncoder::LoggableAddress(options.platformUrl, false);

    Result result;
    const UploadClient client;
    std::unique_ptr<CustomReply<std::shared_ptr<UploadPolicy>>> reply(client.GetComponentUploadPolicy(
        options.projectId.toStdWString(), L"token-check", kEmptyMd5, std::wstring()));
    if (!reply)
        return result;  // nothing could be sent: the files will say why
    // The request's own time-out ends it first; this one only guards.
    // An unfinished request goes with the reply.
    const QNetworkReply* network =
        ReplyWait::Finished(*reply, (options.timeoutSeconds + 5) * 1000, &wait) ? reply->Reply() : nullptr;
    const int status = network ? network->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (status == 401 || status == 403) {
        result.verdict = Verdict::Rejected;
        result.reason = QStringLiteral("the platform at %1 rejected the token (HTTP %2)")
                            .arg(UrlEncoder::LoggableAddress(options.platformUrl, false))
                            .arg(status);
    } else if (status == 0) {
        // The first file meets the same and says why; a service gone for good
        // then stops the batch.
        result.verdict = Verdict::Unanswered;
    }
    return result;
}

} // namespace kaduhoz::cli
