#include "RetryPause.h"

#include <UploadAgent/UploadSettings.h>

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QtGlobal>

namespace kaduhoz::cli {

namespace {

// The longest pause between two attempts, however many there are.
constexpr std::chrono::milliseconds kMaxPause(30000);

} // namespace

std::chrono::milliseconds RetryPause::After(int attemptsMade)
{
    // A random factor in [0.5, 1.5), so that many clients do not retry in step.
    const double base = static_cast<double>(UploadSettings::RetryBaseDelay().count());
    const double factor = 0.5 + QRandomGenerator::global()->generateDouble();
    const double pause = base * static_cast<double>(1u << qBound(0, attemptsMade - 1, 16)) * factor;
    return std::chrono::milliseconds(static_cast<long long>(qMin(pause, static_cast<double>(kMaxPause.count()))));
}

QString RetryPause::Text(std::chrono::milliseconds pause)
{
    return QString::number(static_cast<double>(pause.count()) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

bool RetryPause::Retryable(const QNetworkReply& reply)
{
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply.error() == QNetworkReply::ConnectionRefusedError || status == 429 || status == 503;
}

} // namespace kaduhoz::cli
