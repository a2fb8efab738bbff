// kaduhoz-devserver: runs the local platform emulator until SIGINT/SIGTERM, or
// until standard input ends when started with --stdin-lifetime.

#include "DevServer.h"
#include "PrivateFile.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

// Turns the command line and a few environment variables into server options, then runs the server
// until something asks it to stop. Parsing comes first and the checks between options follow, so
// the order of arguments does not matter to them. The server is started next, its control secret
// is written to a file, and its address is announced on standard output. The main thread then
// waits for a signal or the end of standard input, and the shutdown steps run after that wait.
// Exit codes are 2 for a rejected command line, 1 for a failed start or file step, and 0
// otherwise.
void PrintUsage(std::FILE* out)
{
    std::fputs("usage: kaduhoz-devserver [--port N] [--data-dir DIR] [--token T] [--idle-timeout SECONDS]\n"
               "                        [--tls [--cert FILE --key FILE]] [--stdin-lifetime]\n"
               "                        [--s3-endpoint URL --s3-bucket B [--s3-region R] [--s3-access-key K]\n"
               "                         [--s3-secret-key-file FILE]] [--ca-file FILE] [--public-url URL] [--help]\n"
               "  --port N          port on 127.0.0.1 (default 0: any free port)\n"
               "  --data-dir DIR    where objects and state live (default: a new temporary dir)\n"
               "  --token T         token the platform routes require (default: KADUHOZ_DEVSERVER_TOKEN or dev-token)\n"
               "  --idle-timeout S  close a connection that moves no byte for S seconds (default 60)\n"
               "  --tls             serve HTTPS; without --cert/--key a certificate for 127.0.0.1 and a\n"
               "                    throw-away CA are made in DIR/tls (the CA's path goes to stderr)\n"
               "  --cert FILE       PEM certificate (chain) to serve, with --key FILE its PEM key\n"
               "  --stdin-lifetime  stop when standard input reaches end-of-file\n"
               "  --s3-endpoint URL   hand out policies for this S3-compatible store (http:// or https://host:port)\n"
               "  --s3-bucket B       its bucket (with --s3-endpoint)\n"
               "  --s3-region R       its region (default us-east-1)\n"
               "  --s3-access-key K   its access key (default: KADUHOZ_S3_ACCESS_KEY)\n"
               "  --s3-secret-key-file FILE  file holding its secret key (else KADUHOZ_S3_SECRET_KEY)\n"
               "  --ca-file FILE    PEM CA certificates trusted besides the system's for an https store\n"
               "                    (default: KADUHOZ_CA_FILE); certificates are always verified\n"
               "  --public-url URL  the address clients reach this server by (e.g. a TLS terminator in\n"
               "                    front of it), written into the policies as the storage host\n"
               "The storage signing secret comes from KADUHOZ_DEVSERVER_SECRET, else it is random.\n"
               "The control routes (/__dev/) need the X-Devserver-Control header with the secret\n"
               "the server writes to DATA-DIR/.devserver-control (readable by its owner only).\n"
               "Secret keys are never taken from the command line and never printed.\n",
               out);
}

// Prints the specific message ahead of the long usage text and returns the exit code, so main can
// write "return UsageError(...)" at each check. Nothing exits here; the caller has to return the
// value.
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
    // Read before the arguments so that a later --token overwrites it. A variable that is unset or
    // empty leaves the default token of the options in place.
    if (!envToken.isEmpty()) {
        options.token = QString::fromUtf8(envToken);
    }
    bool stdinLifetime = false;
    QString secretFile;
    const QStringList args = app.arguments();
    // Index 0 is the program name. An option with a value consumes it with ++i, and the loop's own
    // step then moves past it: for "--port 8080 --tls", i goes from 1 to 2 for the value and to 3
    // for --tls. The value is taken as it stands, so "--token --tls" sets the token to "--tls".
    // When an option is repeated, the last one wins.
    for (int i = 1; i < args.size(); ++i) {
        // The reference stays bound to the option's own element. The ++i in the branches moves the
        // index and not arg, so comparisons made after it still see the option name.
        const QString& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            PrintUsage(stdout);
            // Help ends the run at once: arguments before it have been checked by then, those
            // after it are not looked at.
            return 0;
        } else if (arg == QLatin1String("--stdin-lifetime")) {
            stdinLifetime = true;
        } else if (arg == QLatin1String("--port")) {
            if (!hasValue) {
                return UsageError("--port needs a value");
            }
            bool ok = false;
            // toUInt yields 0 on failure, and 0 is also a valid port here, so only ok tells "abc"
            // or "-1" from a real 0. The upper bound keeps the narrowing below exact; 65536 would
            // otherwise wrap to port 0.
            const uint port = args[++i].toUInt(&ok);
            if (!ok || port > 65535) {
                return UsageError("--port needs a number from 0 to 65535");
            }
            options.port = static_cast<quint16>(port);
        } else if (arg == QLatin1String("--data-dir")) {
            // An empty value is refused because an empty dataDir means a temporary directory
            // further down, one that is removed on exit.
            if (!hasValue || args[i + 1].isEmpty()) {
                return UsageError("--data-dir needs a directory");
            }
            options.dataDir = args[++i];
        } else if (arg == QLatin1String("--idle-timeout")) {
            bool ok = false;
            // With no value left, ok stays false, so the single test below covers a missing,
            // malformed, zero or too large number.
            const uint seconds = hasValue ? args[++i].toUInt(&ok) : 0;
            if (!ok || seconds == 0 || seconds > 86400) {
                return UsageError("--idle-timeout needs a number of seconds from 1 to 86400");
            }
            // The largest accepted value gives 86400 * 1000 = 86,400,000 milliseconds, well within
            // a 32-bit int.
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
        } else if (arg == QLatin1String("--s3-endpoint") || arg == QLatin1String("--s3-bucket")
                   || arg == QLatin1String("--s3-region") || arg == QLatin1String("--s3-access-key")
                   || arg == QLatin1String("--s3-secret-key-file")) {
            if (!hasValue || args[i + 1].isEmpty()) {
                const QByteArray text = QStringLiteral("%1 needs a value").arg(arg).toLocal8Bit();
                return UsageError(text.constData());
            }
            const QString value = args[++i];
            if (arg == QLatin1String("--s3-endpoint")) {
                options.external.endpoint = value;
            } else if (arg == QLatin1String("--s3-bucket")) {
                options.external.bucket = value;
            } else if (arg == QLatin1String("--s3-region")) {
                options.external.region = value;
            } else if (arg == QLatin1String("--s3-access-key")) {
                options.external.accessKey = value;
            } else {
                // Just the name is kept here; the file is read after the loop, once it is known
                // whether an endpoint was given.
                secretFile = value;
            }
        } else if (arg == QLatin1String("--ca-file") || arg == QLatin1String("--public-url")) {
            if (!hasValue || args[i + 1].isEmpty()) {
                const QByteArray text = QStringLiteral("%1 needs a value").arg(arg).toLocal8Bit();
                return UsageError(text.constData());
            }
            (arg == QLatin1String("--ca-file") ? options.external.caFile : options.publicUrl) = args[++i];
        } else if (arg.startsWith(QLatin1String("--s3-secret-key"))) {
            // The exact match on --s3-secret-key-file comes earlier in the chain, so this prefix
            // catches forms such as --s3-secret-key or --s3-secret-key=VALUE. They must not fall
            // through to the last branch, which echoes the argument and would print the key. The
            // message here leaves the argument out.
            return UsageError("the secret key is never taken from the command line: set KADUHOZ_S3_SECRET_KEY "
                              "or give --s3-secret-key-file");
        } else {
            const QByteArray text = QStringLiteral("unknown option %1").arg(arg).toLocal8Bit();
            return UsageError(text.constData());
        }
    }

    if (!options.tls && (!options.tlsCertificateFile.isEmpty() || !options.tlsPrivateKeyFile.isEmpty())) {
        return UsageError("--cert and --key need --tls");
    }
    // The two tests differ when exactly one file is named. Neither is fine, as is both; --tls with
    // --cert alone compares false with true and is refused.
    if (options.tlsCertificateFile.isEmpty() != options.tlsPrivateKeyFile.isEmpty()) {
        return UsageError("--cert and --key go together");
    }
    // The variable is a fallback for a missing --ca-file, and its path goes through the same check
    // below as one from the command line.
    if (options.external.caFile.isEmpty()) {
        options.external.caFile = QString::fromLocal8Bit(qgetenv("KADUHOZ_CA_FILE"));
    }
    if (!options.external.caFile.isEmpty()) {
        // Opened just to prove that it can be read, so a wrong path stops the program at start
        // instead of surfacing at a later connection to the store. The content is not parsed here.
        QFile file(options.external.caFile);
        if (!file.open(QIODevice::ReadOnly)) {
            const QByteArray text = QStringLiteral("cannot read the CA file %1: %2")
                                        .arg(options.external.caFile, file.errorString())
                                        .toLocal8Bit();
            return UsageError(text.constData());
        }
    }
    if (!options.publicUrl.isEmpty()) {
        // Strict mode makes QUrl reject malformed text instead of repairing it. The host test also
        // catches a forgotten scheme: "localhost:9000" parses with "localhost" as the scheme and
        // no host.
        const QUrl url(options.publicUrl, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
            || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
            return UsageError("--public-url needs an http:// or https:// address without user info or query");
        }
    }
    // An endpoint switches on the external store, and its bucket and both keys become mandatory.
    // The credentials are completed from the environment before they are tested, so either source
    // satisfies the check.
    if (!options.external.endpoint.isEmpty()) {
        const QUrl endpoint(options.external.endpoint, QUrl::StrictMode);
        if (!endpoint.isValid() || endpoint.host().isEmpty()
            || (endpoint.scheme() != QLatin1String("http") && endpoint.scheme() != QLatin1String("https"))) {
            return UsageError("--s3-endpoint needs an http:// or https:// URL");
        }
        if (options.external.bucket.isEmpty()) {
            return UsageError("--s3-endpoint needs --s3-bucket");
        }
        if (options.external.accessKey.isEmpty()) {
            options.external.accessKey = QString::fromUtf8(qgetenv("KADUHOZ_S3_ACCESS_KEY"));
        }
        // A named file takes precedence over the variable, even when it turns out to be empty; the
        // variable is not consulted then, and the check below refuses the empty key.
        if (!secretFile.isEmpty()) {
            QFile file(secretFile);
            if (!file.open(QIODevice::ReadOnly)) {
                std::fprintf(stderr, "kaduhoz-devserver: cannot read the secret key file %s: %s\n",
                             secretFile.toLocal8Bit().constData(), file.errorString().toLocal8Bit().constData());
                return 1;
            }
            // Trimming drops the newline that editors leave at the end of a file. Left in, it
            // would become part of the signing key and the store would refuse the signatures.
            options.external.secretKey = QString::fromUtf8(file.readAll()).trimmed();
        } else {
            options.external.secretKey = QString::fromUtf8(qgetenv("KADUHOZ_S3_SECRET_KEY"));
        }
        if (options.external.accessKey.isEmpty() || options.external.secretKey.isEmpty()) {
            return UsageError("--s3-endpoint needs an access key (--s3-access-key or KADUHOZ_S3_ACCESS_KEY) and a "
                              "secret key (--s3-secret-key-file or KADUHOZ_S3_SECRET_KEY)");
        }
    } else if (!options.external.bucket.isEmpty() || !secretFile.isEmpty()) {
        return UsageError("--s3-bucket and --s3-secret-key-file need --s3-endpoint");
    }

    kaduhoz::devserver::DevServer server(options);
    QString error;
    // Has to succeed before the queries below, since the data directory and the address may be
    // settled by the server: an unset --data-dir and port 0 both leave the choice open.
    if (!server.Start(&error)) {
        std::fprintf(stderr, "kaduhoz-devserver: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    if (options.dataDir.isEmpty()) {
        std::fprintf(stderr, "kaduhoz-devserver: data dir %s (removed on exit)\n",
                     server.DataDir().toLocal8Bit().constData());
    }
    // The control routes' secret goes to a file only this user can read; its
    // name, never its content, to stderr.
    const QString controlFile = server.DataDir() + QStringLiteral("/.devserver-control");
    if (!kaduhoz::devserver::PrivateFile::Write(controlFile, server.ControlSecret().toLatin1(), &error)) {
        std::fprintf(stderr, "kaduhoz-devserver: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    std::fprintf(stderr, "kaduhoz-devserver: the control routes (/__dev/) need the X-Devserver-Control header "
                         "from %s\n",
                 controlFile.toLocal8Bit().constData());
    if (!server.TlsCaFile().isEmpty()) {
        std::fprintf(stderr, "kaduhoz-devserver: clients trust the CA in %s\n", server.TlsCaFile().toLocal8Bit().constData());
    }
    if (!options.publicUrl.isEmpty()) {
        std::fprintf(stderr, "kaduhoz-devserver: policies send uploads to %s\n", server.StorageUrl().toLocal8Bit().constData());
    }
    // Printed after the control file is written, so a program that waits for this line can go on
    // to read that file. The address comes from the server and not from the options, where the
    // port may be 0. The flush matters when standard output is a pipe, which is buffered in
    // blocks: a waiting parent would otherwise see nothing.
    std::printf("kaduhoz-devserver listening on %s\n", server.BaseUrl().toLatin1().constData());
    std::fflush(stdout);

    boost::asio::io_context waiter;
    boost::asio::signal_set stopSignals(waiter, SIGINT, SIGTERM);
    // The pending wait is also what keeps run() below from returning at once for lack of work.
    // SIGINT and SIGTERM are treated alike, so the signal number is ignored.
    stopSignals.async_wait([&waiter](const boost::system::error_code&, int) { waiter.stop(); });
    if (stdinLifetime) {
        // Blocks in a read that cannot be interrupted portably; detached, it
        // ends with the process.
        std::thread([&waiter] {
            char buffer[256];
            // The input is discarded; only its end counts. A short last read sets the fail state
            // although bytes arrived, hence the gcount test. With 300 bytes, the first read takes
            // 256, the second fails with 44 and the loop goes on, and the third gets 0 and ends
            // it.
            while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
            }
            // Posting hands the stop to the thread inside run(). If input ends before run() is
            // reached, the handler waits in the queue and stops the loop as soon as it starts.
            boost::asio::post(waiter, [&waiter] { waiter.stop(); });
        }).detach();
    }
    waiter.run();

    server.Stop();
    // Removed after the server has stopped, so the file is there for as long as its secret is of
    // use. A directory given with --data-dir outlives the process and would otherwise keep the
    // secret of a server that is gone.
    QFile::remove(controlFile);
    std::fflush(stderr);
    return 0;
}
