/*
 * Looks up a program that an earlier build step left under the consumers directory and decides
 * whether it is fit to run; nothing is built here. Find checks the step's stamp file first, then
 * its age against the library and the given sources, then the program itself, and the first check
 * that fails fills `failure` and leaves `executable` empty. Environment and Installed both work
 * from the `prefix` that Find sets before its checks.
 */
#include "ExampleBuild.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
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

// The newest modification among `paths` and the files under them.
QDateTime Newest(const QStringList& paths)
{
    QDateTime newest;
    const auto consider = [&newest](const QFileInfo& info) {
        if (!newest.isValid() || info.lastModified() > newest)
            newest = info.lastModified();
    };
    for (const QString& path : paths) {
        const QFileInfo info(path);
        // A path that is neither a directory nor an existing file adds nothing, so if no path
        // yields a file the result stays an invalid QDateTime, which the caller must test for.
        if (!info.isDir()) {
            if (info.exists())
                consider(info);
            continue;
        }
        QDirIterator files(path, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            files.next();
            consider(files.fileInfo());
        }
    }
    return newest;
}

} // namespace

ExampleBuild ExampleBuild::Find(const QString& name, const QString& executable, const QStringList& sources)
{
    const QString root = QStringLiteral(KADUHOZ_CONSUMERS_DIR);
    const QString build = QStringLiteral("%1/%2").arg(root, name);
    const QString command = QStringLiteral(KADUHOZ_CONSUMERS_COMMAND);
    ExampleBuild result;
    result.prefix = root + QStringLiteral("/prefix");
    const QFileInfo stamp(QStringLiteral(KADUHOZ_CONSUMERS_STAMP));
    if (!stamp.exists()) {
        result.failure = QStringLiteral("%1 has not been built against an installed package; run first:\n  %2")
                             .arg(name, command);
        return result;
    }
    const QDateTime newest = Newest(QStringList{QStringLiteral(KADUHOZ_LIBRARY_FILE)} + sources);
    // Only a strictly newer file makes the build stale; one with the same time as the stamp
    // passes.
    if (newest.isValid() && newest > stamp.lastModified()) {
        result.failure = QStringLiteral("%1 was built before its sources or the library last changed; run first:\n  %2")
                             .arg(name, command);
        return result;
    }
    QString program = build + QLatin1Char('/') + executable + kExe;
    if (!QFileInfo::exists(program))
        program = build + QStringLiteral("/Release/") + executable + kExe;  // multi-config generators
    if (QFileInfo::exists(program))
        result.executable = program;
    else
        result.failure = QStringLiteral("the build made no %1; run:\n  %2").arg(program, command);
    return result;
}

QProcessEnvironment ExampleBuild::Environment(QProcessEnvironment base) const
{
    const QString libraryPath = base.value(kLibraryPathVariable);
    // The separator is added only when there was a value: "/a" becomes "<prefix>/lib:/a" on Linux,
    // while an unset variable gives "<prefix>/lib" alone. A trailing separator would leave an
    // empty entry, which the Linux loader reads as the current directory.
    base.insert(kLibraryPathVariable, prefix + QLatin1Char('/') + kLibraryDir
                                          + (libraryPath.isEmpty() ? QString() : kListSeparator + libraryPath));
    return base;
}

QString ExampleBuild::Installed(const QString& name) const
{
    return prefix + QStringLiteral("/bin/") + name + kExe;
}

} // namespace kaduhoz::test
