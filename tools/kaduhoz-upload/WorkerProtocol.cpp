/*
 * Builds and reads the JSON messages that a coordinator and its worker processes pass over pipes,
 * one object per line. Outgoing messages are built as objects by the SettingsMessage, RateMessage
 * and FileMessage functions, then turned into bytes by Line; incoming bytes go through Parse and
 * then to the reader for their kind. The functions keep no state, so the order of messages is up
 * to the callers. Absent or mistyped fields do not raise errors: the readers put defaults in their
 * place. Writer and reader agree only through the key strings, so a key must change on both sides
 * together.
 */
#include "WorkerProtocol.h"

#include "NameCodec.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

namespace kaduhoz::cli {

QByteArray WorkerProtocol::Line(const QJsonObject& message)
{
    // Compact JSON escapes every line break inside strings: one line each.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject WorkerProtocol::Parse(const QByteArray& line)
{
    // Broken JSON gives a null document, whose object is empty, so callers see missing fields
    // instead of a parse error. WorkerSession, for one, then reads index -1 and skips the line.
    return QJsonDocument::fromJson(line).object();
}

QJsonObject WorkerProtocol::SettingsMessage(const Options& options)
{
    // Default Reports have both flags true, the same result ReportsFrom gives for a message
    // without "reports".
    return SettingsMessage(options, Reports());
}

QJsonObject WorkerProtocol::SettingsMessage(const Options& options, const Reports& reports)
{
    // "reports" and "parent" sit beside "settings", not inside it, because ReportsFrom and
    // ParentOf look for them at the top level. The 64-bit values go as doubles, JSON's number type
    // here, which hold whole numbers exactly up to 2^53.
    return QJsonObject{{QStringLiteral("settings"),
                        QJsonObject{{QStringLiteral("platform"), options.platformUrl},
                                    {QStringLiteral("store"), options.storeUrl},
                                    {QStringLiteral("token"), options.token},
                                    {QStringLiteral("userId"), options.userId},
                                    {QStringLiteral("project"), options.projectId},
                                    {QStringLiteral("category"), options.categoryCode},
                                    {QStringLiteral("appName"), options.appName},
                                    {QStringLiteral("appVersion"), options.appVersion},
                                    {QStringLiteral("timeout"), options.timeoutSeconds},
                                    {QStringLiteral("retries"), options.retries},
                                    {QStringLiteral("maxTimeMs"), static_cast<double>(options.maxTimeMs)},
                                    {QStringLiteral("blocking"), options.blocking},
                                    {QStringLiteral("verbose"), options.verbose},
                                    {QStringLiteral("dryRun"), options.dryRun},
                                    {QStringLiteral("caFile"), options.caFile},
                                    {QStringLiteral("proxy"), options.proxy},
                                    {QStringLiteral("noProxy"), options.noProxy},
                                    {QStringLiteral("proxyEnv"), options.proxyFromEnvironment},
                                    {QStringLiteral("rate"), static_cast<double>(options.maxUploadRate)}}},
                       {QStringLiteral("reports"), QJsonObject{{QStringLiteral("progress"), reports.progress},
                                                               {QStringLiteral("everyStep"), reports.everyStep}}},
                       {QStringLiteral("parent"), static_cast<double>(QCoreApplication::applicationPid())}};
}

WorkerProtocol::Reports WorkerProtocol::ReportsFrom(const QJsonObject& message)
{
    const QJsonObject r = message.value(QStringLiteral("reports")).toObject();
    Reports reports;
    // A missing "reports" object reads as an empty one, so each flag falls back to true on its
    // own.
    reports.progress = r.value(QStringLiteral("progress")).toBool(true);
    reports.everyStep = r.value(QStringLiteral("everyStep")).toBool(true);
    return reports;
}

Options WorkerProtocol::SettingsFrom(const QJsonObject& message)
{
    const QJsonObject s = message.value(QStringLiteral("settings")).toObject();
    Options options;
    options.platformUrl = s.value(QStringLiteral("platform")).toString();
    options.storeUrl = s.value(QStringLiteral("store")).toString();
    options.token = s.value(QStringLiteral("token")).toString();
    options.userId = s.value(QStringLiteral("userId")).toString();
    options.projectId = s.value(QStringLiteral("project")).toString();
    options.categoryCode = s.value(QStringLiteral("category")).toString();
    options.appName = s.value(QStringLiteral("appName")).toString();
    options.appVersion = s.value(QStringLiteral("appVersion")).toString();
    // The fallback of 60 seconds also applies when the value is not a whole number that fits an
    // int.
    options.timeoutSeconds = s.value(QStringLiteral("timeout")).toInt(60);
    options.retries = s.value(QStringLiteral("retries")).toInt(0);
    // Read as a double because toInt would fall back for values beyond int: 3000000000 ms would
    // become 0, which WorkerSession takes as no time budget.
    options.maxTimeMs = static_cast<qint64>(s.value(QStringLiteral("maxTimeMs")).toDouble(0));
    options.blocking = s.value(QStringLiteral("blocking")).toBool();
    options.verbose = s.value(QStringLiteral("verbose")).toBool();
    options.dryRun = s.value(QStringLiteral("dryRun")).toBool();
    options.caFile = s.value(QStringLiteral("caFile")).toString();
    options.proxy = s.value(QStringLiteral("proxy")).toString();
    options.noProxy = s.value(QStringLiteral("noProxy")).toString();
    options.proxyFromEnvironment = s.value(QStringLiteral("proxyEnv")).toBool(true);
    // 0 means no cap, and WorkerSession then starts without its read-ahead thread.
    options.maxUploadRate = static_cast<std::uint64_t>(s.value(QStringLiteral("rate")).toDouble(0));
    return options;
}

qint64 WorkerProtocol::ParentOf(const QJsonObject& message)
{
    return static_cast<qint64>(message.value(QStringLiteral("parent")).toDouble(0));
}

QJsonObject WorkerProtocol::RateMessage(std::uint64_t bytesPerSecond)
{
    return QJsonObject{{QStringLiteral("rate"), static_cast<double>(bytesPerSecond)}};
}

bool WorkerProtocol::IsRateMessage(const QJsonObject& message, std::uint64_t* bytesPerSecond)
{
    // The size test tells this from a settings line, whose own "rate" is nested, and from a file
    // line, which has at least "i" and "file". So {"rate":500} matches and {"rate":"500"} does
    // not; on false the output is left untouched.
    if (message.size() != 1 || !message.value(QStringLiteral("rate")).isDouble())
        return false;
    *bytesPerSecond = static_cast<std::uint64_t>(message.value(QStringLiteral("rate")).toDouble());
    return true;
}

QJsonObject WorkerProtocol::FileMessage(int index, const QString& absolutePath)
{
    return FileMessage(index, absolutePath, FileExtras());
}

QJsonObject WorkerProtocol::FileMessage(int index, const QString& absolutePath, const FileExtras& extras)
{
    QJsonObject message{{QStringLiteral("i"), index}, {QStringLiteral("file"), absolutePath}};
    // JSON holds text: a name that is not UTF-8 goes as its bytes too.
    if (!NameCodec::IsUtf8(absolutePath))
        message.insert(QStringLiteral("fileBytes"), QString::fromLatin1(QFile::encodeName(absolutePath).toBase64()));
    if (!extras.md5.isEmpty())
        message.insert(QStringLiteral("md5"), extras.md5);
    // The flag qualifies the digest, so without an md5 it is dropped. Optional keys are left out
    // when unset, and the reader takes absence as false or empty.
    if (!extras.md5.isEmpty() && extras.confirmMd5IfStored)
        message.insert(QStringLiteral("confirmMd5"), true);
    if (!extras.name.isEmpty())
        message.insert(QStringLiteral("name"), extras.name);
    if (!extras.probe.isEmpty())
        message.insert(QStringLiteral("probe"), extras.probe);
    return message;
}

} // namespace kaduhoz::cli
