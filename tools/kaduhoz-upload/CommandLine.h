#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace kaduhoz::cli {

struct Options
{
    QString platformUrl;   // empty: run the local emulator in-process
    QString storeUrl;
    QString token;         // a secret: never printed
    QString userId;
    QString projectId = QStringLiteral("demo-project");
    QString categoryCode = QStringLiteral("general");
    QString appName = QStringLiteral("kaduhoz-upload");
    QString appVersion;
    QString dataDir;       // the emulator's; empty: a temporary one
    // An S3-compatible store the embedded emulator hands out policies for.
    QString s3Endpoint;    // empty: the emulator's own storage
    QString s3Bucket;
    QString s3Region = QStringLiteral("us-east-1");
    QString s3AccessKey;
    QString s3SecretKey;   // a secret: from the environment or a file, never printed
    QString caFile;        // PEM CAs trusted besides the system's on every leg; absolute; empty: none
    QString proxy;         // http://[user:password@]host:port for every leg; empty: the environment's
                           // proxy variables; holds a secret: never printed
    QString noProxy;       // hosts reached directly; empty: the environment's no_proxy
    bool proxyFromEnvironment = true;  // off for the embedded emulator, which is on loopback
    std::uint64_t maxUploadRate = 0;  // bytes per second of all storage uploads together; 0: no cap
    int timeoutSeconds = 60;
    int retries = 3;       // further attempts of a transient failure
    qint64 maxTimeMs = 0;  // a file's upload across its attempts; 0: no limit
    int jobs = 0;          // files at once; 0: the default for the setting
    bool blocking = false;
    bool json = false;
    bool verbose = false;
    bool table = false;    // on a terminal too: a line per file as it ends, and the table
    bool quiet = false;
    bool recursive = false;
    bool hidden = false;   // with recursive: take hidden entries too
    bool dryRun = false;
    bool noCache = false;  // every file is read for its digest; the cache is neither read nor written
    int cacheWindowSeconds = 600;  // DigestCache::SetSafetyWindow
    bool checkToken = false;  // set by the coordinator: ask the platform about the token first
    // The live display: forced on or off; unset, it is drawn where a
    // terminal is.
    enum class Progress { Auto, On, Off };
    Progress progress = Progress::Auto;
    bool nameFromPath = false;  // register files found under a folder by their path below it
    QStringList include;        // globs a file below a folder given must match (any of them)
    QStringList exclude;        // globs that leave a file out
    QString filesFrom;          // a list of paths, one a line; "-": standard input
    bool filesFromNul = false;  // the list's names are each ended by a NUL instead
    QStringList files;
};

struct ParseResult
{
    enum class Action { Run, Worker, Help, Version, UsageError };
    Action action = Action::Run;
    Options options;
    QString error;  // for UsageError
};

// Reads the arguments (without the program name) and the environment
// variables KADUHOZ_PLATFORM_URL, KADUHOZ_STORE_URL, KADUHOZ_TOKEN,
// KADUHOZ_USER_ID, KADUHOZ_S3_ACCESS_KEY and KADUHOZ_CA_FILE, which the options override, and
// KADUHOZ_S3_SECRET_KEY, which --s3-secret-key-file overrides.
ParseResult ParseCommandLine(const QStringList& arguments);

QString UsageText();

// The proxy and the rate cap of the options, given to the library (the rate
// as it stands in the options: a worker's share, in a worker).
void ApplyProxyAndRate(const Options& options);

} // namespace kaduhoz::cli
