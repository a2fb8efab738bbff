// kaduhoz-upload: uploads files as components of a project and registers them
// with the platform, the way a desktop host drives the upload library. With no
// platform address it brings its own: the local emulator, in-process.

#include "CommandLine.h"
#include "Console.h"
#include "ExitCode.h"
#include "InputFiles.h"
#include "NameCodec.h"
#include "Report.h"
#include "SignalWatch.h"
#include "UploadRun.h"
#include "WorkerSession.h"

#include <DevServer/DevServer.h>
#include <HostServices/UrlEncoder.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRandomGenerator>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

#ifndef KADUHOZ_TOOL_VERSION
#define KADUHOZ_TOOL_VERSION "0"
#endif

namespace {

using namespace kaduhoz;
using namespace kaduhoz::cli;

bool g_verbose = false;

// Qt's own diagnostics (and the library's debug warnings) are for --verbose;
// otherwise they would tear the live display.
void MessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (g_verbose || type == QtCriticalMsg || type == QtFatalMsg)
        Console::Err(QStringLiteral("kaduhoz-upload: qt: %1\n").arg(Console::Escaped(message)));
}

QJsonObject EmulatorSummary(const devserver::DevServer& server, bool kept)
{
    int store = 0, storage = 0, platform = 0;
    for (const devserver::RecordedRequest& request : server.Requests()) {
        const QString target = QString::fromStdString(request.target);
        if (target.startsWith(QLatin1String("/store/")))
            ++store;
        else if (target.startsWith(QLatin1String("/storage/")) && request.method == "POST")
            ++storage;
        else if (target.startsWith(QLatin1String("/structural/")))
            ++platform;
    }
    return QJsonObject{{QStringLiteral("url"), server.BaseUrl()},
                       {QStringLiteral("dataDir"), QDir::toNativeSeparators(server.DataDir())},
                       {QStringLiteral("dataKept"), kept},
                       {QStringLiteral("requests"),
                        QJsonObject{{QStringLiteral("store"), store},
                                    {QStringLiteral("storageUploads"), storage},
                                    {QStringLiteral("platform"), platform}}}};
}

void Err(const QString& text)
{
    // Broken between words on a terminal, not in the middle of one.
    Console::Err(WrapWords(QStringLiteral("kaduhoz-upload: ") + text, Console::IsTerminal(stderr) ? Console::Columns(stderr) : 0)
                 + QLatin1Char('\n'));
}

int Coordinate(Options options)
{
    g_verbose = options.verbose;
    qInstallMessageHandler(MessageHandler);

    // The checks come first: a FIFO or a device is named, never opened.
    if (!options.filesFrom.isEmpty()) {
        QString error;
        if (!InputFiles::ReadList(options.filesFrom, options.filesFromNul, &options.files, &error)) {
            Err(Console::Escaped(error));
            return kExitUsage;
        }
    }
    InputFiles::Selection selection;
    selection.recursive = options.recursive;
    selection.hidden = options.hidden;
    selection.nameFromPath = options.nameFromPath;
    selection.include = options.include;
    selection.exclude = options.exclude;
    InputFiles input(selection);
    const std::vector<InputFiles::Entry> entries = input.Expand(options.files);
    if (!options.quiet) {
        for (const InputFiles::Entry& skipped : input.Skipped())
            Err(QStringLiteral("%1: skipped: %2").arg(Console::Escaped(skipped.path), skipped.error));
        for (const QString& note : input.Duplicates())
            Err(note);
        for (const QString& warning : input.NameCollisions(entries))
            Err(warning);
        for (const InputFiles::Entry& entry : entries) {
            if (entry.error.isEmpty() && !NameCodec::IsUtf8(QFileInfo(entry.path).fileName()))
                Err(QStringLiteral("%1: the name is not UTF-8; it is registered as %2")
                        .arg(Console::Escaped(entry.path), Console::Escaped(entry.name)));
        }
    }
    if (entries.empty()) {
        Err(input.NothingReason());
        return kExitNothingToUpload;
    }

    // Without a platform address the emulator stands in for all three
    // services, with a token of its own that only its workers are given:
    // the user's token (KADUHOZ_TOKEN) is for a real platform and never
    // goes to a local port others can reach.
    std::unique_ptr<devserver::DevServer> emulator;
    if (options.platformUrl.isEmpty()) {
        QByteArray token(16, '\0');
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(token.data()), token.size() / 4);
        options.token = QString::fromLatin1(token.toHex());
        devserver::DevServerOptions serverOptions;
        if (!options.dataDir.isEmpty())
            serverOptions.dataDir = QDir(options.dataDir).absolutePath();
        serverOptions.token = options.token;
        serverOptions.recordedBodyBytes = 0;  // the summary counts requests; their bodies would only take memory
        if (!options.s3Endpoint.isEmpty()) {
            serverOptions.external.endpoint = options.s3Endpoint;
            serverOptions.external.bucket = options.s3Bucket;
            serverOptions.external.region = options.s3Region;
            serverOptions.external.accessKey = options.s3AccessKey;
            serverOptions.external.secretKey = options.s3SecretKey;
            serverOptions.external.caFile = options.caFile;
        }
        emulator = std::make_unique<devserver::DevServer>(serverOptions);
        QString error;
        if (!emulator->Start(&error)) {
            Err(QStringLiteral("cannot start the local emulator: %1").arg(Console::Escaped(error)));
            return kExitCannotRun;
        }
        options.platformUrl = emulator->PlatformUrl();
        options.storeUrl = emulator->StoreUrl();
        options.proxyFromEnvironment = false;  // a proxy of the environment cannot reach our loopback
        if (!options.quiet) {
            Err(QStringLiteral("no --platform given: using the local emulator at %1").arg(emulator->BaseUrl()));
            Err(QStringLiteral("emulator data in %1 (%2)")
                             .arg(Console::Escaped(QDir::toNativeSeparators(emulator->DataDir())),
                                  options.dataDir.isEmpty() ? QStringLiteral("removed on exit")
                                                            : QStringLiteral("kept for the next run")));
        }
    } else {
        // Not ours: whether it takes the token is asked before any file goes.
        options.checkToken = true;
    }
    if (options.jobs == 0) {
        // Each small file waits for four exchanges in turn; workers overlap
        // them. Measured on loopback too (bench/cli): four workers run the
        // embedded emulator about three times as fast as one.
        options.jobs = 4;
    }

    std::vector<FileRecord> records;
    records.reserve(entries.size());
    for (const InputFiles::Entry& entry : entries) {
        FileRecord record;
        record.path = entry.path;
        record.absolutePath = QFileInfo(entry.path).absoluteFilePath();
        record.fileName = entry.name;
        record.size = entry.size;
        if (!entry.error.isEmpty()) {
            record.step = FileRecord::Step::Failed;
            record.uploadFailed = true;
            record.error = entry.error;
            Err(QStringLiteral("%1: %2").arg(Console::Escaped(entry.path), entry.error));
        }
        records.push_back(record);
    }

    // The live block goes where the user looks: standard output when it is a
    // terminal, else standard error when that is one (--json > out.json).
    Display::Mode mode = options.json ? Display::Mode::Quiet : Display::Mode::Ends;
    const bool showLive = options.progress == Options::Progress::On
        || (options.progress == Options::Progress::Auto && !options.verbose
            && (Console::IsTerminal(stdout) || Console::IsTerminal(stderr)));
    if (options.quiet)
        mode = Display::Mode::Quiet;
    else if (showLive && !options.json && (Console::IsTerminal(stdout) || !Console::IsTerminal(stderr)))
        mode = Display::Mode::Live;
    else if (showLive)
        mode = options.json ? Display::Mode::LiveOnErrorOnly : Display::Mode::LiveOnError;
    else if (options.verbose && !options.json)
        mode = Display::Mode::Steps;

    UploadRun run(options, std::move(records), mode, QCoreApplication::applicationFilePath());
    run.Exec();
    const int signal = run.Signal();
    const auto finish = [&](int status) {
        // The temporary data goes before the process does, also when stopped.
        emulator.reset();
        return status;
    };
    if (run.StoppedAtOnce()) {
        Err(QStringLiteral("stopped at once"));
        return finish(SignalWatch::ExitStatus(signal));
    }

    const std::vector<FileRecord>& done = run.Records();
    // Standard output may close only now, under the summary (`| head` had its lines).
    const bool closedBefore = run.OutputClosed() || Console::StdoutClosed();
    if (!closedBefore) {
        if (options.json) {
            QJsonObject summary{
                {QStringLiteral("platform"), UrlEncoder::LoggableAddress(options.platformUrl, false)},
                {QStringLiteral("store"), UrlEncoder::LoggableAddress(options.storeUrl, false)},
                {QStringLiteral("projectId"), options.projectId},
                {QStringLiteral("categoryCode"), options.categoryCode},
                {QStringLiteral("callback"), options.blocking ? QStringLiteral("blocking") : QStringLiteral("async")},
                {QStringLiteral("dryRun"), options.dryRun},
                {QStringLiteral("jobs"), options.jobs},
                {QStringLiteral("interrupted"), signal != 0},
                {QStringLiteral("signal"), signal != 0 ? QJsonValue(QLatin1String(SignalWatch::Name(signal))) : QJsonValue()},
                {QStringLiteral("emulator"), emulator ? QJsonValue(EmulatorSummary(*emulator, !options.dataDir.isEmpty()))
                                                      : QJsonValue()}};
            Console::Write(stdout, JsonReport(summary, done, options.dryRun, run.ElapsedMs()));
        } else if (!options.quiet) {
            const bool terminal = Console::IsTerminal(stdout);
            const int columns = terminal ? Console::Columns(stdout) : 0;
            // On a terminal the table is asked for; the failures come whole either way.
            // The table fits and the failures are broken to fit already; the rest is broken here.
            QString fitted = QStringLiteral("\n");
            if (!terminal || options.table || options.verbose)
                fitted += SummaryTable(done, options.dryRun, columns) + QStringLiteral("\n");
            const QString failures = FailureList(done, columns);
            if (!failures.isEmpty())
                fitted += failures + QStringLiteral("\n");
            QString text = SummaryLine(done, options.dryRun, run.ElapsedMs());
            if (emulator) {
                const QJsonObject requests =
                    EmulatorSummary(*emulator, false).value(QStringLiteral("requests")).toObject();
                text += QStringLiteral("local emulator: %1, %2, %3\n")
                            .arg(Counted(requests.value(QStringLiteral("store")).toInt(), "store request", "store requests"),
                                 Counted(requests.value(QStringLiteral("storageUploads")).toInt(), "storage upload",
                                         "storage uploads"),
                                 Counted(requests.value(QStringLiteral("platform")).toInt(), "platform request",
                                         "platform requests"));
            }
            if (signal != 0) {
                int abandoned = 0;
                for (const FileRecord& record : done)
                    abandoned += record.step == FileRecord::Step::Interrupted ? 1 : 0;
                text += QStringLiteral("interrupted by %1: what finished is registered; %2\n")
                            .arg(QLatin1String(SignalWatch::Name(signal)),
                                 abandoned == 0   ? QStringLiteral("no file was under way")
                                 : abandoned == 1 ? QStringLiteral("the file under way was abandoned")
                                                  : QStringLiteral("the %1 files under way were abandoned").arg(abandoned));
            }
            Console::Out(fitted + WrapWords(text, columns));
        }
    }
    if ((run.OutputClosed() || Console::StdoutClosed()) && !options.json && !options.quiet) {
        // Standard output is gone: what became of the files goes to standard error.
        const int columns = Console::IsTerminal(stderr) ? Console::Columns(stderr) : 0;
        const QString failures = FailureList(done, columns);
        Console::Err((failures.isEmpty() ? QString() : failures + QStringLiteral("\n"))
                     + WrapWords(SummaryLine(done, options.dryRun, run.ElapsedMs()), columns));
    }
    // Failures after the checks, on standard error: with --json standard
    // output holds only the document, with --quiet nothing.
    if (options.json || options.quiet) {
        for (const FileRecord& record : done) {
            // Those that failed their checks were named before the run.
            if (record.step == FileRecord::Step::Failed && record.startedMs >= 0)
                Err(QStringLiteral("%1: %2").arg(Console::Escaped(record.path), Console::Escaped(record.error)));
        }
    }

    // Addresses may carry a user and a password: only their loggable form is written.
    const QString platform = UrlEncoder::LoggableAddress(options.platformUrl, false);
    const QString store = UrlEncoder::LoggableAddress(options.storeUrl, false);
    if (run.TokenRejected())
        Err(QStringLiteral("the platform at %1 rejected the token; the batch was stopped. Give the right "
                                    "one with --token or KADUHOZ_TOKEN")
                         .arg(platform));
    if (!run.ServiceStop().isEmpty()) {
        Err(run.ServiceStop());
    } else {
        if (run.PlatformUnreachable())
            Err(QStringLiteral("cannot reach the platform at %1").arg(platform));
        if (run.StoreUnreachable())
            Err(QStringLiteral("cannot reach the store service at %1").arg(store));
    }
    if (!run.WorkerError().isEmpty())
        Err(run.WorkerError());

    if (signal != 0)
        return finish(SignalWatch::ExitStatus(signal));
#ifndef _WIN32
    if (Console::StdoutClosed())
        return finish(SignalWatch::ExitStatus(SIGPIPE));
#endif
    return finish(run.Verdict());
}

int Run(int argc, char** argv)
{
    Console::Prepare();
#ifndef _WIN32
    // File names and arguments are UTF-8 whatever the locale says (under the
    // "C" locale Qt would read them as Latin-1), and a name that is not
    // keeps its bytes.
    NameCodec::Install();
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kaduhoz-upload"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KADUHOZ_TOOL_VERSION));

    const ParseResult parsed = ParseCommandLine(QCoreApplication::arguments().mid(1));
    switch (parsed.action) {
    case ParseResult::Action::Help:
        Console::Out(UsageText());
        return 0;
    case ParseResult::Action::Version:
        Console::Out(QStringLiteral("kaduhoz-upload %1\n").arg(QStringLiteral(KADUHOZ_TOOL_VERSION)));
        return 0;
    case ParseResult::Action::UsageError:
        Console::Err(QStringLiteral("kaduhoz-upload: %1\nTry 'kaduhoz-upload --help'.\n").arg(Console::Escaped(parsed.error)));
        return kExitUsage;
    case ParseResult::Action::Worker: {
        qInstallMessageHandler(MessageHandler);
        WorkerSession session;
        return session.Run();
    }
    case ParseResult::Action::Run:
        break;
    }
    return Coordinate(parsed.options);
}

} // namespace

int main(int argc, char** argv)
{
    // Nothing in the library throws by design; should anything still escape,
    // the user gets one line, not a trace.
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kaduhoz-upload: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kaduhoz-upload: internal error\n");
    }
    return 1;
}
