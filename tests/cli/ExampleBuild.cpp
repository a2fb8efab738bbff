#include "ExampleBuild.h"

#include <QDir>
#include <QFileInfo>

namespace kaduhoz::test {
namespace {

#ifdef _WIN32
const QString kExe = QStringLiteral(".exe");
const QString kLibraryPathVariable = QStringLiteral("PATH");
const QString kLibraryDir = QStringLiteral("bin");
const QChar kListSeparator = QLatin1Char(';');
#else
const QString kExe;
const QString kLibraryPathVariable = QStringLiteral("LD_LIBRARY_PATH");
const QString kLibraryDir = QStringLiteral("lib");
const QChar kListSeparator = QLatin1Char(':');
#endif

// Empty when the step succeeded, else what it said.
QString Failure(const ProcessResult& run, const char* what)
{
    if (run.started && run.exitCode == 0)
        return QString();
    return QStringLiteral("%1 failed:\n%2").arg(QLatin1String(what), run.All());
}

} // namespace

ExampleBuild ExampleBuild::Make(const QString& cmake, const QString& generator, const QString& buildDir,
                                const QString& sourceDir, const QString& workDir, const QString& executable,
                                const QStringList& configure)
{
    QDir(workDir).removeRecursively();
    ExampleBuild result;
    result.prefix = workDir + QStringLiteral("/prefix");
    const QString build = workDir + QStringLiteral("/build");
    result.failure = Failure(RunProgram(cmake, {QStringLiteral("--install"), buildDir, QStringLiteral("--prefix"),
                                                result.prefix}),
                             "install");
    if (result.failure.isEmpty())
        result.failure = Failure(RunProgram(cmake, QStringList{QStringLiteral("-S"), sourceDir, QStringLiteral("-B"),
                                                               build, QStringLiteral("-G"), generator,
                                                               QStringLiteral("-DCMAKE_BUILD_TYPE=Release"),
                                                               QStringLiteral("-DCMAKE_PREFIX_PATH=") + result.prefix}
                                                       + configure),
                                 "configure");
    if (result.failure.isEmpty())
        result.failure = Failure(RunProgram(cmake, {QStringLiteral("--build"), build, QStringLiteral("--config"),
                                                    QStringLiteral("Release")}),
                                 "build");
    if (!result.failure.isEmpty())
        return result;
    QString program = build + QLatin1Char('/') + executable + kExe;
    if (!QFileInfo::exists(program))
        program = build + QStringLiteral("/Release/") + executable + kExe;  // multi-config generators
    if (QFileInfo::exists(program))
        result.executable = program;
    else
        result.failure = QStringLiteral("the build made no %1").arg(program);
    return result;
}

QProcessEnvironment ExampleBuild::Environment(QProcessEnvironment base) const
{
    const QString libraryPath = base.value(kLibraryPathVariable);
    base.insert(kLibraryPathVariable, prefix + QLatin1Char('/') + kLibraryDir
                                          + (libraryPath.isEmpty() ? QString() : kListSeparator + libraryPath));
    return base;
}

QString ExampleBuild::Installed(const QString& name) const
{
    return prefix + QStringLiteral("/bin/") + name + kExe;
}

} // namespace kaduhoz::test
