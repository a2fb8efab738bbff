/*
 * Runs child programs for the CLI tests and gathers each one's exit code and output into a
 * ProcessResult. Ordinary runs go through QProcess with pipes, so standard output and error arrive
 * separately; the terminal variant forks onto a pseudo terminal, where both arrive mixed in `out`.
 * Unless the caller hands over another environment, the child gets the cleaned one, with a cache
 * directory shared by the runs of one test process.
 */
#include "CliProcess.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#ifndef _WIN32
#include <cerrno>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>
#endif

namespace kaduhoz::test {

QJsonObject ProcessResult::Json() const
{
    // Text that does not parse gives a null document, whose object() is empty, so a caller sees
    // missing keys and not an error.
    return QJsonDocument::fromJson(out).object();
}

QProcessEnvironment CleanEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"KADUHOZ_PLATFORM_URL", "KADUHOZ_STORE_URL", "KADUHOZ_TOKEN", "KADUHOZ_USER_ID"})
        environment.remove(QString::fromLatin1(name));
    // The command honours the proxy variables: the tests talk to loopback.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        environment.remove(QString::fromLatin1(name));
    // The command keeps a digest cache in the user's cache directory: the
    // tests' runs keep theirs in one of the test process.
    static const QTemporaryDir cacheHome;
    // The directory is static and lives until the test process ends; a test that needs a cache of
    // its own inserts another value over this one.
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), cacheHome.path());
    return environment;
}

ProcessResult RunProgram(const QString& program, const QStringList& arguments,
                         const QProcessEnvironment& environment, const QString& workingDir, const QByteArray& input)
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
    if (!input.isEmpty())
        process.write(input);
    // The end of input reaches the child after the bytes written above; a child that reads to the
    // end would otherwise wait until the guard below.
    process.closeWriteChannel();
    // Only a guard against a hung child; no case comes near it.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    // A crash or the kill above gives -1, which no normal exit on Unix can give.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

ProcessResult RunUpload(const QStringList& arguments, const QProcessEnvironment& environment,
                        const QString& workingDir, const QByteArray& input)
{
    return RunProgram(QStringLiteral(KADUHOZ_UPLOAD_EXE), arguments, environment, workingDir, input);
}

#ifndef _WIN32
ProcessResult RunUploadInTerminal(const QStringList& arguments, int columns, int rows, const QString& workingDir)
{
    ProcessResult result;
    // Everything the child needs is made before the fork: after it only
    // exec may run.
    std::vector<std::string> strings = {KADUHOZ_UPLOAD_EXE};
    for (const QString& argument : arguments)
        strings.push_back(argument.toStdString());
    // The pointers lead into `strings`, so that vector must not change any more; execve also needs
    // the closing null.
    std::vector<char*> argv;
    for (std::string& text : strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentStrings;
    for (const QString& entry : CleanEnvironment().toStringList()) {
        // The inherited TERM is dropped so that the xterm entry below is the only one.
        if (!entry.startsWith(QLatin1String("TERM=")))
            environmentStrings.push_back(entry.toStdString());
    }
    environmentStrings.push_back("TERM=xterm");
    std::vector<char*> envp;
    for (std::string& text : environmentStrings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string directory = workingDir.toStdString();

    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child < 0)
        return result;
    if (child == 0) {
        // An empty or missing directory ends the child with 126 and a failed exec with 127; both
        // come back as exit codes with `started` true.
        if (chdir(directory.c_str()) != 0)
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    result.started = true;
    char buffer[4096];
    for (;;) {
        // The terminal is drained before waitpid: a child blocked on a full terminal buffer would
        // never exit.
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0)
            result.out.append(buffer, static_cast<int>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the child has closed the terminal
    }
    close(master);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
#endif

} // namespace kaduhoz::test
