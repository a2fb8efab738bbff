// kaduhoz-devserver: runs the local platform emulator until SIGINT/SIGTERM, or
// until standard input ends when started with --stdin-lifetime.

#include "DevServer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <QCoreApplication>
#include <QString>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

void PrintUsage(std::FILE* out)
{
    std::fputs("usage: kaduhoz-devserver [--port N] [--data-dir DIR] [--token T] [--idle-timeout SECONDS]\n"
               "                        [--tls [--cert FILE --key FILE]] [--stdin-lifetime] [--help]\n"
               "  --port N          port on 127.0.0.1 (default 0: any free port)\n"
               "  --data-dir DIR    where objects and state live (default: a new temporary dir)\n"
               "  --token T         token the platform routes require (default: KADUHOZ_DEVSERVER_TOKEN or dev-token)\n"
               "  --idle-timeout S  close a connection that moves no byte for S seconds (default 60)\n"
               "  --tls             serve HTTPS; without --cert/--key a certificate for 127.0.0.1 and a\n"
               "                    throw-away CA are made in DIR/tls (the CA's path goes to stderr)\n"
               "  --cert FILE       PEM certificate (chain) to serve, with --key FILE its PEM key\n"
               "  --stdin-lifetime  stop when standard input reaches end-of-file\n"
               "The storage signing secret comes from KADUHOZ_DEVSERVER_SECRET, else it is random.\n",
               out);
}

int UsageError(const char* message)
{
    std::fprintf(stderr, "kaduhoz-devserver: %s\n", message);
    PrintUsage(stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);  // for Qt's file and temp dir services; no event loop runs

    kaduhoz::devserver::DevServerOptions options;
    const QByteArray envToken = qgetenv("KADUHOZ_DEVSERVER_TOKEN");
    if (!envToken.isEmpty()) {
        options.token = QString::fromUtf8(envToken);
    }
    bool stdinLifetime = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            PrintUsage(stdout);
            return 0;
        } else if (arg == QLatin1String("--stdin-lifetime")) {
            stdinLifetime = true;
        } else if (arg == QLatin1String("--port")) {
            if (!hasValue) {
                return UsageError("--port needs a value");
            }
            bool ok = false;
            const uint port = args[++i].toUInt(&ok);
            if (!ok || port > 65535) {
                return UsageError("--port needs a number from 0 to 65535");
            }
            options.port = static_cast<quint16>(port);
        } else if (arg == QLatin1String("--data-dir")) {
            if (!hasValue || args[i + 1].isEmpty()) {
                return UsageError("--data-dir needs a directory");
            }
            options.dataDir = args[++i];
        } else if (arg == QLatin1String("--idle-timeout")) {
            bool ok = false;
            const uint seconds = hasValue ? args[++i].toUInt(&ok) : 0;
            if (!ok || seconds == 0 || seconds > 86400) {
                return UsageError("--idle-timeout needs a number of seconds from 1 to 86400");
            }
            options.idleTimeoutMs = static_cast<int>(seconds * 1000);
        } else if (arg == QLatin1String("--tls")) {
            options.tls = true;
        } else if (arg == QLatin1String("--cert") || arg == QLatin1String("--key")) {
            if (!hasValue || args[i + 1].isEmpty()) {
                return UsageError(arg == QLatin1String("--cert") ? "--cert needs a file" : "--key needs a file");
            }
            (arg == QLatin1String("--cert") ? options.tlsCertificateFile : options.tlsPrivateKeyFile) = args[++i];
        } else if (arg == QLatin1String("--token")) {
            if (!hasValue || args[i + 1].isEmpty()) {
                return UsageError("--token needs a value");
            }
            options.token = args[++i];
        } else {
            const QByteArray text = QStringLiteral("unknown option %1").arg(arg).toLocal8Bit();
            return UsageError(text.constData());
        }
    }

    if (!options.tls && (!options.tlsCertificateFile.isEmpty() || !options.tlsPrivateKeyFile.isEmpty())) {
        return UsageError("--cert and --key need --tls");
    }
    if (options.tlsCertificateFile.isEmpty() != options.tlsPrivateKeyFile.isEmpty()) {
        return UsageError("--cert and --key go together");
    }

    kaduhoz::devserver::DevServer server(options);
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "kaduhoz-devserver: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    if (options.dataDir.isEmpty()) {
        std::fprintf(stderr, "kaduhoz-devserver: data dir %s (removed on exit)\n",
                     server.DataDir().toLocal8Bit().constData());
    }
    if (!server.TlsCaFile().isEmpty()) {
        std::fprintf(stderr, "kaduhoz-devserver: clients trust the CA in %s\n", server.TlsCaFile().toLocal8Bit().constData());
    }
    std::printf("kaduhoz-devserver listening on %s\n", server.BaseUrl().toLatin1().constData());
    std::fflush(stdout);

    boost::asio::io_context waiter;
    boost::asio::signal_set stopSignals(waiter, SIGINT, SIGTERM);
    stopSignals.async_wait([&waiter](const boost::system::error_code&, int) { waiter.stop(); });
    if (stdinLifetime) {
        // Blocks in a read that cannot be interrupted portably; detached, it
        // ends with the process.
        std::thread([&waiter] {
            char buffer[256];
            while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
            }
            boost::asio::post(waiter, [&waiter] { waiter.stop(); });
        }).detach();
    }
    waiter.run();

    server.Stop();
    std::fflush(stderr);
    return 0;
}
