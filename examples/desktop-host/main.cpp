// kaduhoz-desktop: a window that uploads files as components of a project
// and registers each one, while staying responsive. The upload library lives
// on a thread of its own; the window follows it through queued signals.
//
//   kaduhoz-desktop [--platform URL --store URL --token T] [--exit-when-done] FILE...
//
// Without --platform it starts the local emulator in-process and uses it for
// all three services. --exit-when-done closes the window once every file has
// ended: exit code 0 when all were registered, 1 otherwise.

#include "LibraryThread.h"
#include "UploadWindow.h"

#include <HostServices/IHozLogger.h>

#ifdef KADUHOZ_DESKTOP_EMULATOR
#include <DevServer/DevServer.h>
#endif

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// Qt's own -platform option would take "--platform URL" for a window system
// plugin: ours is taken out before the application sees the arguments.
QString TakePlatformUrl(int& argc, char** argv)
{
    QString url;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument == "--platform" && i + 1 < argc) {
            url = QString::fromLocal8Bit(argv[++i]);
        } else if (argument.startsWith("--platform=")) {
            url = QString::fromLocal8Bit(argument.mid(11));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    return url;
}

} // namespace

int main(int argc, char** argv)
{
    const QString platformUrl = TakePlatformUrl(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kaduhoz-desktop"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Uploads files as components and registers them."));
    parser.addHelpOption();
    const QCommandLineOption platform(QStringLiteral("platform"),
                                      QStringLiteral("The platform server's base address (env KADUHOZ_PLATFORM_URL)."),
                                      QStringLiteral("URL"), qEnvironmentVariable("KADUHOZ_PLATFORM_URL"));
    const QCommandLineOption store(QStringLiteral("store"),
                                   QStringLiteral("The store service's base address (env KADUHOZ_STORE_URL)."),
                                   QStringLiteral("URL"), qEnvironmentVariable("KADUHOZ_STORE_URL"));
    const QCommandLineOption token(QStringLiteral("token"), QStringLiteral("Access token (env KADUHOZ_TOKEN)."),
                                   QStringLiteral("T"), qEnvironmentVariable("KADUHOZ_TOKEN"));
    const QCommandLineOption exitWhenDone(QStringLiteral("exit-when-done"),
                                          QStringLiteral("Close once every file has ended; exit 0 when all were "
                                                         "registered, else 1."));
    const QCommandLineOption screenshot(QStringLiteral("screenshot"),
                                        QStringLiteral("Save a picture of the window to FILE mid-upload: a tenth "
                                                       "of the bytes sent and a time left known."),
                                        QStringLiteral("FILE"));
    parser.addOptions({platform, store, token, exitWhenDone, screenshot});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("Files to upload."), QStringLiteral("[FILE...]"));
    parser.process(app);

    if (parser.isSet(exitWhenDone) && parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "--exit-when-done needs files to upload\n");
        return 2;
    }

    UploadBackend::Services services;
    services.platformUrl = platformUrl.isEmpty() ? parser.value(platform) : platformUrl;
    services.storeUrl = parser.value(store);
    services.token = parser.value(token);

    // Library entries go to standard error, one record each.
    kaduhoz::IHozLogger::Install(std::make_shared<kaduhoz::StderrHozLogger>());

#ifdef KADUHOZ_DESKTOP_EMULATOR
    std::unique_ptr<kaduhoz::devserver::DevServer> emulator;  // runs on threads of its own
#endif
    if (services.platformUrl.isEmpty()) {
#ifdef KADUHOZ_DESKTOP_EMULATOR
        if (services.token.isEmpty())
            services.token = QStringLiteral("dev-token");
        kaduhoz::devserver::DevServerOptions options;
        options.token = services.token;
        emulator = std::make_unique<kaduhoz::devserver::DevServer>(options);
        QString error;
        if (!emulator->Start(&error)) {
            std::fprintf(stderr, "cannot start the local emulator: %s\n", qPrintable(error));
            return 1;
        }
        services.platformUrl = emulator->PlatformUrl();
        services.storeUrl = emulator->StoreUrl();
        std::fprintf(stderr, "no --platform given: using the local emulator at %s\n", qPrintable(emulator->BaseUrl()));
#else
        std::fprintf(stderr, "no --platform given, and this build has no local emulator\n");
        return 2;
#endif
    } else if (services.storeUrl.isEmpty()) {
        std::fprintf(stderr, "--platform needs --store as well\n");
        return 2;
    }

    int exitCode = 0;
    {
        LibraryThread library(services);
        UploadWindow window(library.Backend());
        window.SetExitWhenDone(parser.isSet(exitWhenDone));
        QObject::connect(&window, &UploadWindow::Finished, &app,
                         [&](bool allRegistered) { exitCode = allRegistered ? 0 : 1; });
        window.show();
        QTimer picture;  // for the documentation: the window in the middle of an upload
        if (parser.isSet(screenshot)) {
            const QString file = parser.value(screenshot);
            QObject::connect(&picture, &QTimer::timeout, &window, [&window, &picture, file] {
                if (!window.MidUpload())
                    return;
                picture.stop();
                if (!window.grab().save(file))
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            });
            picture.start(50);
        }
        window.AddFiles(parser.positionalArguments());
        app.exec();
        window.Model()->CancelAll();
        library.Stop();
    }
    return parser.isSet(exitWhenDone) ? exitCode : 0;
}
