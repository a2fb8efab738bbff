#pragma once

#include "CommandLine.h"

#include <QByteArray>
#include <QJsonObject>

namespace kaduhoz::cli {

// The lines a coordinating kaduhoz-upload and its worker processes exchange
// over the workers' standard input and output: one compact JSON object per
// line. The first line to a worker is its settings ("settings"); then one
// file at a time ("i", "file"). A worker answers with events ("i", "event"
// and the event's fields) and takes the next file after "registered",
// "checked" or "failed".
class WorkerProtocol
{
public:
    static QByteArray Line(const QJsonObject& message);
    // An empty object for anything that is not one.
    static QJsonObject Parse(const QByteArray& line);

    // The settings a worker needs; the token travels only over the pipe,
    // never on a command line where other users could read it.
    static QJsonObject SettingsMessage(const Options& options);
    static Options SettingsFrom(const QJsonObject& message);

    static QJsonObject FileMessage(int index, const QString& absolutePath, const QString& name = QString());
};

} // namespace kaduhoz::cli
