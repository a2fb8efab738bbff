#include "CliProcess.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>

namespace kaduhoz::test {

QJsonObject ProcessResult::Json() const
{
    return QJsonDocument::fromJson(out).object();
}

QProcessEnvironment CleanEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"KADUHOZ_PLATFORM_URL", "KADUHOZ_STORE_URL", "KADUHOZ_TOKEN", "KADUHOZ_USER_ID"})
        environment.remove(QString::fromLatin1(name));
    return environment;
}

ProcessResult RunProgram(const QString& program, const QStringList& arguments,
                         const QProcessEnvironment& environment, const QString& workingDir)
{
    ProcessResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setProcessEnvironment(environment);
    if (!workingDir.isEmpty())
        process.setWorkingDirectory(workingDir);
    process.start();
    result.started = process.waitForStarted();
    if (!result.started)
        return result;
    process.closeWriteChannel();
    // Only a guard against a hung child; no case comes near it.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

ProcessResult RunUpload(const QStringList& arguments, const QProcessEnvironment& environment,
                        const QString& workingDir)
{
    return RunProgram(QStringLiteral(KADUHOZ_UPLOAD_EXE), arguments, environment, workingDir);
}

quint16 ClosedLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace kaduhoz::test
