#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kaduhoz::test {

// One finished run of a program, as a user would see it.
struct ProcessResult
{
    bool started = false;
    int exitCode = -1;
    int signal = 0;  // the signal that ended it, where it was asked (UploadProcess); 0 for none
    QByteArray out;
    QByteArray err;

    QString Out() const { return QString::fromUtf8(out); }
    QString Err() const { return QString::fromUtf8(err); }
    QString All() const { return Out() + Err(); }
    // The --json document on standard output; empty when it is none.
    QJsonObject Json() const;
};

// The environment of the test without the variables that would steer the
// command (addresses, token, user id).
QProcessEnvironment CleanEnvironment();

// `input` is written to its standard input, which is then closed.
ProcessResult RunProgram(const QString& program, const QStringList& arguments,
                         const QProcessEnvironment& environment = CleanEnvironment(),
                         const QString& workingDir = QString(), const QByteArray& input = QByteArray());

// kaduhoz-upload from the build tree.
ProcessResult RunUpload(const QStringList& arguments,
                        const QProcessEnvironment& environment = CleanEnvironment(),
                        const QString& workingDir = QString(), const QByteArray& input = QByteArray());

#ifndef _WIN32
// kaduhoz-upload with its standard output and error on a pseudo terminal of
// the given size, run in `workingDir`; `out` holds everything the terminal
// received.
ProcessResult RunUploadInTerminal(const QStringList& arguments, int columns, int rows, const QString& workingDir);
#endif

} // namespace kaduhoz::test
