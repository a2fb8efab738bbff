// The emulator on 127.0.0.1 with every store, storage and platform answer
// delayed, as over a network: what the parallel uploads of kaduhoz-upload
// are measured against. Runs until SIGINT or SIGTERM.
//
//   bench_cli_emulator --data-dir DIR [--delay-ms N]

#include <DevServer/DevServer.h>

#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    kaduhoz::devserver::DevServerOptions options;
    int delay = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--data-dir") == 0)
            options.dataDir = QString::fromLocal8Bit(argv[i + 1]);
        else if (std::strcmp(argv[i], "--delay-ms") == 0)
            delay = std::atoi(argv[i + 1]);
    }
    // Blocked before the server's threads start, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    kaduhoz::devserver::DevServer server(options);
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "cannot start: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    kaduhoz::devserver::Faults faults;
    faults.storeDelayMs = delay;
    faults.storageDelayMs = delay;
    faults.platformDelayMs = delay;
    server.SetFaults(faults);
    std::printf("kaduhoz-devserver listening on %s (delay %d ms)\n", server.BaseUrl().toLocal8Bit().constData(), delay);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server.Stop();
    return 0;
}
