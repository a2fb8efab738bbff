// kaduhoz-upload: uploads files as components of a project and registers them
// with the platform, the way a desktop host drives the upload library. With no
// platform address it brings its own: the local emulator, in-process.

#include "CommandLine.h"
#include "Console.h"
#include "Report.h"
#include "ToolLogger.h"
#include "UploadRun.h"

#include <DevServer/DevServer.h>
#include <HostServices/AppService.h>
#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/UserService.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QTextCodec>

#include <chrono>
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
        Console::Err(QStringLiteral("kaduhoz-upload: qt: %1\n").arg(message));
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

int Run(int argc, char** argv)
{
    Console::Prepare();
#ifndef _WIN32
    // File names and arguments are UTF-8 whatever the locale says; under the
    // "C" locale Qt would read them as Latin-1.
    if (QTextCodec* utf8 = QTextCodec::codecForName("UTF-8"))
        QTextCodec::setCodecForLocale(utf8);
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
        Console::Err(QStringLiteral("kaduhoz-upload: %1\nTry 'kaduhoz-upload --help'.\n").arg(parsed.error));
        return 2;
    case ParseResult::Action::Run:
        break;
    }
    Options options = parsed.options;
    g_verbose = options.verbose;
    qInstallMessageHandler(MessageHandler);

    auto logger = std::make_shared<ToolLogger>(options.verbose);
    IHozLogger::Install(logger);

    // Without a platform address the emulator stands in for all three
    // services, with the same token the library is given.
    std::unique_ptr<devserver::DevServer> emulator;
    if (options.platformUrl.isEmpty()) {
        if (options.token.isEmpty())
            options.token = QStringLiteral("dev-token");
        devserver::DevServerOptions serverOptions;
        if (!options.dataDir.isEmpty())
            serverOptions.dataDir = QDir(options.dataDir).absolutePath();
        serverOptions.token = options.token;
        emulator = std::make_unique<devserver::DevServer>(serverOptions);
        QString error;
        if (!emulator->Start(&error)) {
            Console::Err(QStringLiteral("kaduhoz-upload: cannot start the local emulator: %1\n").arg(error));
            return 1;
        }
        options.platformUrl = emulator->PlatformUrl();
        options.storeUrl = emulator->StoreUrl();
        Console::Err(QStringLiteral("kaduhoz-upload: no --platform given: using the local emulator at %1\n"
                                    "kaduhoz-upload: emulator data in %2 (%3)\n")
                         .arg(emulator->BaseUrl(), QDir::toNativeSeparators(emulator->DataDir()),
                              options.dataDir.isEmpty() ? QStringLiteral("removed on exit")
                                                        : QStringLiteral("kept for the next run")));
    } else if (options.token.isEmpty()) {
        Console::Err(QStringLiteral("kaduhoz-upload: no token given (--token or KADUHOZ_TOKEN)\n"));
    }

    UserService::Get()->SetToken(options.token.toStdWString());
    UserService::Get()->SetUserId(options.userId.toStdWString());
    AppService::Get()->SetProjectAppName(options.appName.toStdWString());
    AppService::Get()->SetProductVersion(
        (options.appVersion.isEmpty() ? QStringLiteral(KADUHOZ_TOOL_VERSION) : options.appVersion).toStdWString());
    EnvService::SetRybStructureEndPoint(options.platformUrl.toStdWString());
    EnvService::SetStoreServiceEndPoint(options.storeUrl.toStdWString());
    QivStoreClient::SetTimeout(std::chrono::seconds(options.timeoutSeconds));

    Display::Mode mode = Display::Mode::Plain;
    if (options.json)
        mode = Display::Mode::Quiet;
    else if (!options.verbose && Console::StdoutIsTerminal())
        mode = Display::Mode::Live;
    Display display(mode);

    UploadRun::Settings settings;
    settings.platformUrl = options.platformUrl;
    settings.storeUrl = options.storeUrl;
    settings.projectId = options.projectId;
    settings.categoryCode = options.categoryCode;
    settings.blocking = options.blocking;
    settings.timeoutSeconds = options.timeoutSeconds;
    UploadRun run(settings, *logger, display);
    run.Run(options.files);

    const std::vector<FileRecord>& records = run.Records();
    if (options.json) {
        QJsonObject summary{{QStringLiteral("platform"), options.platformUrl},
                            {QStringLiteral("store"), options.storeUrl},
                            {QStringLiteral("projectId"), options.projectId},
                            {QStringLiteral("categoryCode"), options.categoryCode},
                            {QStringLiteral("callback"),
                             options.blocking ? QStringLiteral("blocking") : QStringLiteral("async")},
                            {QStringLiteral("emulator"),
                             emulator ? QJsonValue(EmulatorSummary(*emulator, !options.dataDir.isEmpty()))
                                      : QJsonValue()}};
        Console::Write(stdout, JsonReport(summary, records));
        // Failures after the checks: standard output holds only the document.
        for (const FileRecord& record : records) {
            if (record.step == FileRecord::Step::Failed && record.task)
                Console::Err(QStringLiteral("kaduhoz-upload: %1: %2\n").arg(record.path, record.error));
        }
    } else {
        QString text = QStringLiteral("\n") + SummaryTable(records) + QStringLiteral("\n") + SummaryLine(records);
        if (emulator) {
            const QJsonObject requests = EmulatorSummary(*emulator, false).value(QStringLiteral("requests")).toObject();
            text += QStringLiteral("local emulator: %1 store requests, %2 storage uploads, %3 platform requests\n")
                        .arg(requests.value(QStringLiteral("store")).toInt())
                        .arg(requests.value(QStringLiteral("storageUploads")).toInt())
                        .arg(requests.value(QStringLiteral("platform")).toInt());
        }
        Console::Out(text);
    }

    if (run.TokenRejected())
        Console::Err(QStringLiteral("kaduhoz-upload: the platform at %1 rejected the token; give the right one with "
                                    "--token or KADUHOZ_TOKEN\n")
                         .arg(options.platformUrl));
    if (run.PlatformUnreachable())
        Console::Err(QStringLiteral("kaduhoz-upload: cannot reach the platform at %1\n").arg(options.platformUrl));
    if (run.StoreUnreachable())
        Console::Err(QStringLiteral("kaduhoz-upload: cannot reach the store service at %1\n").arg(options.storeUrl));

    return run.AllRegistered() ? 0 : 1;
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
