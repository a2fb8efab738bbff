#pragma once

#include "CommandLine.h"

#include <QByteArray>
#include <QJsonObject>

#include <cstdint>

namespace kaduhoz::cli {

// The lines a coordinating kaduhoz-upload and its worker processes exchange
// over the workers' standard input and output: one compact JSON object per
// line. The first line to a worker is its settings ("settings"); then one
// file at a time ("i", "file", and "probe" when the file's first request is
// to a service that the file before could not reach). A worker answers with
// events ("i", "event" and the event's fields) and takes the next file after
// "registered", "checked" or "failed". A worker may hold a line back and
// write it with the next one; never a file's last, nor "probed", "retrying"
// or "registering", which the coordinator acts on.
class WorkerProtocol
{
public:
    // What the coordinator wants to hear of a file under way besides its
    // steps; a settings line without it asks for everything.
    struct Reports
    {
        bool progress = true;   // "progress": bytes hashed and sent, a few a second
        bool everyStep = true;  // "uploading" at once, not with the step after it
    };

    static QByteArray Line(const QJsonObject& message);
    // An empty object for anything that is not one.
    static QJsonObject Parse(const QByteArray& line);

    // The settings a worker needs; the token travels only over the pipe,
    // never on a command line where other users could read it.
    // The settings name the coordinator's process id too, so that a worker
    // sees whether it outlived it.
    static QJsonObject SettingsMessage(const Options& options);
    static QJsonObject SettingsMessage(const Options& options, const Reports& reports);
    static Options SettingsFrom(const QJsonObject& message);
    static Reports ReportsFrom(const QJsonObject& message);
    static qint64 ParentOf(const QJsonObject& message);  // 0 when not named

    // What a worker is given with a file besides its path.
    struct FileExtras
    {
        QString md5;        // the file's digest as an earlier run found it; empty: unknown
        bool confirmMd5IfStored = false;  // that digest is young: hashed after all if the store holds it
        QString name;       // the name to register it under; empty: its own
        QJsonObject probe;  // {"service": "store" | "platform" | "storage", "address"}; empty: none
    };
    // The worker's cap on its storage uploads from now on, in bytes per
    // second; taken at once, also while a file is under way. Sent only to a
    // worker whose settings name a rate (one that starts without a cap reads
    // its input between files only).
    static QJsonObject RateMessage(std::uint64_t bytesPerSecond);
    static bool IsRateMessage(const QJsonObject& message, std::uint64_t* bytesPerSecond);
    static QJsonObject FileMessage(int index, const QString& absolutePath, const FileExtras& extras);
    static QJsonObject FileMessage(int index, const QString& absolutePath);
};

} // namespace kaduhoz::cli
