/*
 * Turns the arguments and environment of the upload tool into an Options value, or into a request
 * for help, the version, worker mode or a usage error. ParseCommandLine reads the environment
 * first and lets the options overwrite it, then checks numbers, combinations and files once every
 * argument has been seen, so the order of options seldom matters. The first problem ends the parse
 * with its message. Secrets are kept out of those messages. ApplyProxyAndRate is a separate step
 * that hands the proxy and rate options to the library's process-wide settings.
 */
#include "CommandLine.h"

#include <HostServices/UrlEncoder.h>
#include <Transport/CaBundle.h>
#include <Transport/ProxyRule.h>
#include <UploadAgent/UploadSettings.h>

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QUrl>

#include <algorithm>
#include <functional>
#include <map>

namespace kaduhoz::cli {

namespace {

// An unset variable and an empty one both give an empty string, so neither counts as given.
QString Env(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// An http(s) address with a host; the library appends its paths directly, so
// a trailing slash is dropped.
bool NormaliseUrl(QString& url, const QString& option, QString& error)
{
    // Removes every trailing slash, so "/api//" becomes "/api". The caller's string is changed in
    // place, and stays changed even when the check below fails.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    // Strict mode refuses a malformed address where the tolerant default would try to repair it. A
    // query or fragment is refused too, because a path appended after it would become part of it.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || parsed.host().isEmpty() || parsed.hasQuery() || parsed.hasFragment()) {
        // The address goes through LoggableAddress and is not quoted as typed, since it may carry
        // credentials.
        error = QStringLiteral("%1 needs an http:// or https:// address, not \"%2\"")
                    .arg(option, UrlEncoder::LoggableAddress(url, false));
        return false;
    }
    return true;
}

// curl's --limit-rate: bytes per second, or with k, m or g (either case)
// for powers of 1024; 0 is no cap.
bool ParseRate(const QString& text, std::uint64_t* bytesPerSecond)
{
    // "2M" gives the digits "2" and the unit 1048576, so 2097152 bytes a second. The target is
    // written only on success, so a refused text leaves the earlier rate in place.
    QString digits = text.trimmed();
    std::uint64_t unit = 1;
    if (!digits.isEmpty()) {
        // A unit of 0 marks a last character that is no suffix. For "512" that is the "2", which
        // has to stay, and the unit goes back to 1. A "b" is removed and counts as single bytes.
        switch (digits.back().toLower().toLatin1()) {
        case 'k': unit = 1ull << 10; break;
        case 'm': unit = 1ull << 20; break;
        case 'g': unit = 1ull << 30; break;
        case 'b': break;
        default: unit = 0; break;
        }
        if (unit != 0)
            digits.chop(1);
        else
            unit = 1;
    }
    // Refuses signs, decimal points, inner spaces and a second suffix, as in "-1", "1.5M" or
    // "2kk". A lone "k" has no digits left and is refused as well.
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); }))
        return false;
    bool ok = false;
    const qulonglong value = digits.toULongLong(&ok);
    // Dividing the limit keeps the check itself from overflowing and makes the product below fit.
    // With "g" the limit is 1024, so "1024g" passes and "1025g" does not.
    if (!ok || value > (1ull << 40) / unit)  // a TiB a second is far past any link
        return false;
    *bytesPerSecond = value * unit;
    return true;
}

} // namespace

// Defaults, ranges and exit codes are plain text here, and nothing ties them to the code that
// applies them. A changed option or default has to be changed here by hand too.
QString UsageText()
{
    return QStringLiteral(
        "usage: kaduhoz-upload [options] FILE...\n"
        "\n"
        "Uploads each FILE as a component of a project and registers it with the platform:\n"
        "hashing, store lookup, upload policy, storage upload, callback.\n"
        "Without --platform it runs a local emulator of the store, the storage and the\n"
        "platform in-process on 127.0.0.1, so it works with no server at all.\n"
        "\n"
        "options:\n"
        "  --platform URL      the platform server's base address (env KADUHOZ_PLATFORM_URL);\n"
        "                      needs --store as well\n"
        "  --store URL         the store service's base address (env KADUHOZ_STORE_URL)\n"
        "  --token TOKEN       access token (env KADUHOZ_TOKEN); needed with --platform,\n"
        "                      and checked there before any file is sent. Never printed;\n"
        "                      not used without --platform (the emulator has its own).\n"
        "  --user-id ID        user id (env KADUHOZ_USER_ID)\n"
        "  --project ID        project to upload to (default: demo-project)\n"
        "  --category CODE     component category code (default: general)\n"
        "  --app-name NAME     application name sent with each component (default: kaduhoz-upload)\n"
        "  --app-version VER   application version sent with each component\n"
        "  --blocking          make the callback as one blocking request\n"
        "                      (default: asynchronous)\n"
        "  --timeout SECONDS   how long any wait may last: the store, each wait of the\n"
        "                      storage upload, each callback (default: 60)\n"
        "  --retries N         try a transient failure (refused or cut connection,\n"
        "                      time-out, HTTP 429 or 5xx) up to N more times, with\n"
        "                      growing pauses (default: 3; 0: one attempt); the\n"
        "                      callback only after a refused connection, 429 or 503,\n"
        "                      which cannot have registered the file\n"
        "  --max-time SECONDS  give a file up when its upload (hashing, lookup, every\n"
        "                      attempt and pause) takes longer; a callback under way\n"
        "                      is not cut (default: no limit)\n"
        "  --jobs N            upload up to N files at once, each in a worker process\n"
        "                      (default: 4)\n"
        "  -r, --recursive     take the regular files under each directory given,\n"
        "                      sorted by path; hidden entries are skipped\n"
        "  --hidden            with -r, take hidden files and folders too\n"
        "  --include GLOB      with -r, take only the files whose path below the folder\n"
        "                      given matches GLOB (repeatable; a GLOB without \"/\"\n"
        "                      matches the file name; * and ? stay within a folder,\n"
        "                      ** crosses folders)\n"
        "  --exclude GLOB      with -r, leave out the files that match GLOB (repeatable)\n"
        "  --files-from FILE   read the paths to upload from FILE, one a line, taken\n"
        "                      as written but the line feed (\"-\": standard input),\n"
        "                      besides any given; a list holding a NUL is refused\n"
        "  --files-from0 FILE, -0  the same, each name ended by a NUL (find -print0)\n"
        "  --name-from-path    register a file found under a folder by its path below\n"
        "                      that folder, \"/\" written \"_\" (floor-1_zone-2_part0.kdc)\n"
        "  --dry-run           hash and look up every file and say what would be\n"
        "                      uploaded; nothing is posted or registered\n"
        "  --no-cache          read every file for its MD5 instead of taking the digest\n"
        "                      an earlier run found for a file that has not changed since\n"
        "  --cache-window SECONDS  a cached digest of a file changed this recently is\n"
        "                      confirmed by reading the file when the store holds it,\n"
        "                      as a write through a mapping may leave no new time\n"
        "                      (default: 600; 0: only a change in the last moment)\n"
        "  --data-dir DIR      keep the local emulator's data in DIR between runs\n"
        "                      (default: a temporary directory, removed on exit)\n"
        "  --s3-endpoint URL   the local emulator hands out policies for this\n"
        "                      S3-compatible store (http:// or https://host:port)\n"
        "                      instead of its own storage; needs --s3-bucket\n"
        "  --s3-bucket B       the store's bucket\n"
        "  --s3-region R       the store's region (default: us-east-1)\n"
        "  --s3-access-key K   the store's access key (env KADUHOZ_S3_ACCESS_KEY)\n"
        "  --s3-secret-key-file FILE  file holding the store's secret key (else env\n"
        "                      KADUHOZ_S3_SECRET_KEY); never on the command line\n"
        "  --ca-file FILE      PEM CA certificates trusted besides the system's on every\n"
        "                      connection: store, storage, platform, the emulator's\n"
        "                      external store (env KADUHOZ_CA_FILE); certificates and\n"
        "                      host names are always verified\n"
        "  --proxy URL         send every request through this HTTP proxy,\n"
        "                      http://[user:password@]host:port (https through\n"
        "                      CONNECT); without it the environment's https_proxy,\n"
        "                      http_proxy, all_proxy and no_proxy apply, as for curl.\n"
        "                      The password is never printed.\n"
        "  --noproxy LIST      hosts reached directly, comma-separated: names (with\n"
        "                      their subdomains), addresses, CIDR ranges, \"*\";\n"
        "                      replaces no_proxy\n"
        "  --limit-rate RATE   cap the storage uploads of all --jobs together at RATE\n"
        "                      bytes per second; k, m, g: KiB, MiB, GiB (2M)\n"
        "  --json              write one JSON document with every file to standard output\n"
        "  --progress          draw the live display even where no terminal is seen\n"
        "  --no-progress       no live display: a line per file as it ends\n"
        "  --quiet             print only errors; the exit status says the rest\n"
        "  --table             on a terminal too, a line per file as it ends and the\n"
        "                      table of every file (always when output is redirected)\n"
        "  -v, --verbose       a line per step instead of the live display, and the\n"
        "                      table; write the library's log entries and every store\n"
        "                      and storage request to standard error\n"
        "  --version           print the version\n"
        "  --help              print this help\n"
        "\n"
        "\n"
        "On a terminal each file under way shows a live line (bytes hashed or sent,\n"
        "percentage, speed over the last seconds, time left, or \"stalled 12 s\" when\n"
        "nothing moves) and a line sums up the batch, redrawn at the terminal's width;\n"
        "at the end come the failures, each with its whole reason, and the totals.\n"
        "With standard output redirected, one progress line on standard error when that\n"
        "is a terminal. Without a terminal: one line per file as it ends (--verbose:\n"
        "one per step) and the table. The same file named twice is taken once; files\n"
        "that would register under one name are named on standard error.\n"
        "Each file is registered as soon as its upload ends. SIGINT (Ctrl-C), SIGTERM,\n"
        "SIGHUP or a closed output pipe end the run cleanly: the file under way is\n"
        "abandoned, the summary of what finished is printed; a second Ctrl-C ends at once.\n"
        "\n"
        "Each retry shows on the file's line. When a file fails because a service cannot\n"
        "be reached and the next file meets it the same way, the run stops.\n"
        "\n"
        "exit status:\n"
        "  0    every file was registered (--dry-run: every file looked up)\n"
        "  1    some files failed\n"
        "  2    usage error\n"
        "  3    the platform rejected the token\n"
        "  4    a service could not be reached (the batch stopped)\n"
        "  5    a certificate was refused, or TLS failed otherwise\n"
        "  6    nothing to upload\n"
        "  7    the local emulator or the worker processes would not start\n"
        "  129, 130, 141, 143  ended by SIGHUP, SIGINT, SIGPIPE (closed output), SIGTERM\n");
}

// Works in three stages: environment, arguments, checks. Help, version and worker mode return from
// within the second stage, so none of the later checks applies to them, and they need no files.
ParseResult ParseCommandLine(const QStringList& arguments)
{
    ParseResult result;
    Options& options = result.options;
    // Read before the arguments, so that an option simply overwrites its variable.
    options.platformUrl = Env("KADUHOZ_PLATFORM_URL");
    options.storeUrl = Env("KADUHOZ_STORE_URL");
    options.token = Env("KADUHOZ_TOKEN");
    options.userId = Env("KADUHOZ_USER_ID");
    options.s3AccessKey = Env("KADUHOZ_S3_ACCESS_KEY");
    options.s3SecretKey = Env("KADUHOZ_S3_SECRET_KEY");
    options.caFile = Env("KADUHOZ_CA_FILE");
    QString secretKeyFile;

    // Returns a copy of the result with the action and message set. The options read so far stay
    // in it half checked, so a caller has to look at the action before using them.
    auto usage = [&result](const QString& error) {
        result.action = ParseResult::Action::UsageError;
        result.error = error;
        return result;
    };

    // These three record that the option itself was typed. The address strings cannot tell this,
    // as they may come from the environment, and the error messages name the right source with it.
    bool dataDirGiven = false;
    bool platformGiven = false;
    bool storeGiven = false;
    // Numbers are kept as text until all arguments are read. An empty text means not given and
    // leaves the default in Options alone. Of a repeated option only the last value is checked:
    // "--jobs 100 --jobs 4" is accepted.
    QString timeoutText;
    QString retriesText;
    QString maxTimeText;
    QString jobsText;
    bool filesFromNul = false;  // --files-from0
    bool nulFlag = false;       // -0
    QString rateText;
    QString cacheWindowText;
    // One setter for each option that takes a value. Setters overwrite, so the last one wins,
    // except --include and --exclude, which add to their lists. They capture this function's
    // locals by reference and must not outlive the call.
    const std::map<QString, std::function<void(const QString&)>> valued = {
        {QStringLiteral("--platform"), [&](const QString& v) { options.platformUrl = v; platformGiven = true; }},
        {QStringLiteral("--store"), [&](const QString& v) { options.storeUrl = v; storeGiven = true; }},
        {QStringLiteral("--token"), [&](const QString& v) { options.token = v; }},
        {QStringLiteral("--user-id"), [&](const QString& v) { options.userId = v; }},
        {QStringLiteral("--project"), [&](const QString& v) { options.projectId = v; }},
        {QStringLiteral("--category"), [&](const QString& v) { options.categoryCode = v; }},
        {QStringLiteral("--app-name"), [&](const QString& v) { options.appName = v; }},
        {QStringLiteral("--app-version"), [&](const QString& v) { options.appVersion = v; }},
        {QStringLiteral("--data-dir"), [&](const QString& v) { options.dataDir = v; dataDirGiven = true; }},
        {QStringLiteral("--timeout"), [&](const QString& v) { timeoutText = v; }},
        {QStringLiteral("--retries"), [&](const QString& v) { retriesText = v; }},
        {QStringLiteral("--max-time"), [&](const QString& v) { maxTimeText = v; }},
        {QStringLiteral("--jobs"), [&](const QString& v) { jobsText = v; }},
        {QStringLiteral("--s3-endpoint"), [&](const QString& v) { options.s3Endpoint = v; }},
        {QStringLiteral("--s3-bucket"), [&](const QString& v) { options.s3Bucket = v; }},
        {QStringLiteral("--s3-region"), [&](const QString& v) { options.s3Region = v; }},
        {QStringLiteral("--ca-file"), [&](const QString& v) { options.caFile = v; }},
        {QStringLiteral("--s3-access-key"), [&](const QString& v) { options.s3AccessKey = v; }},
        {QStringLiteral("--s3-secret-key-file"), [&](const QString& v) { secretKeyFile = v; }},
        {QStringLiteral("--include"), [&](const QString& v) { options.include << v; }},
        {QStringLiteral("--exclude"), [&](const QString& v) { options.exclude << v; }},
        {QStringLiteral("--files-from"), [&](const QString& v) { options.filesFrom = v; }},
        {QStringLiteral("--files-from0"), [&](const QString& v) { options.filesFrom = v; filesFromNul = true; }},
        {QStringLiteral("--proxy"), [&](const QString& v) { options.proxy = v; }},
        {QStringLiteral("--noproxy"), [&](const QString& v) { options.noProxy = v; }},
        {QStringLiteral("--limit-rate"), [&](const QString& v) { rateText = v; }},
        {QStringLiteral("--cache-window"), [&](const QString& v) { cacheWindowText = v; }},
    };
    // Two variables in place of one setting, so that giving both options can be told apart from
    // giving either and be refused.
    bool progressOn = false;
    bool progressOff = false;
    // Each switch points at the bool it sets, and a long and a short name may share one. A switch
    // can only turn something on, so repeating it changes nothing.
    const std::map<QString, bool*> flags = {
        {QStringLiteral("--blocking"), &options.blocking},
        {QStringLiteral("--json"), &options.json},
        {QStringLiteral("--verbose"), &options.verbose},
        {QStringLiteral("-v"), &options.verbose},
        {QStringLiteral("--table"), &options.table},
        {QStringLiteral("--quiet"), &options.quiet},
        {QStringLiteral("--recursive"), &options.recursive},
        {QStringLiteral("-r"), &options.recursive},
        {QStringLiteral("-0"), &nulFlag},
        {QStringLiteral("--hidden"), &options.hidden},
        {QStringLiteral("--dry-run"), &options.dryRun},
        {QStringLiteral("--no-cache"), &options.noCache},
        {QStringLiteral("--name-from-path"), &options.nameFromPath},
        {QStringLiteral("--progress"), &progressOn},
        {QStringLiteral("--no-progress"), &progressOff},
    };

    bool optionsEnded = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // A lone "-" counts as a file name here. A file whose name starts with a dash can be given
        // after "--".
        if (optionsEnded || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            options.files << argument;
            continue;
        }
        if (argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        // Takes effect at once: an error in an earlier argument is still reported first, while the
        // arguments after it are not looked at.
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            result.action = ParseResult::Action::Help;
            return result;
        }
        // Internal: this process serves a coordinating kaduhoz-upload over
        // its standard input and output.
        if (i == 0 && argument == QLatin1String("--worker") && arguments.size() == 1) {
            result.action = ParseResult::Action::Worker;
            return result;
        }
        if (argument == QLatin1String("--version")) {
            result.action = ParseResult::Action::Version;
            return result;
        }
        // "--name=value" and "--name value" alike.
        QString name = argument;
        QString value;
        bool hasInlineValue = false;
        // The first "=" splits, so "--app-name=a=b" gives the value "a=b". Requiring a position
        // above 2 leaves "--=x" whole, and short options are never split, so both end as unknown
        // options.
        const int equals = argument.indexOf(QLatin1Char('='));
        if (argument.startsWith(QLatin1String("--")) && equals > 2) {
            name = argument.left(equals);
            value = argument.mid(equals + 1);
            hasInlineValue = true;
        }
        const auto flag = flags.find(name);
        // Switches are looked up before options with a value, so they never consume the next
        // argument: in "--json a.kdz" the file stays a file.
        if (flag != flags.end()) {
            if (hasInlineValue)
                return usage(QStringLiteral("%1 takes no value").arg(name));
            *flag->second = true;
            continue;
        }
        // A secret on the command line would show in every process listing.
        if (name == QLatin1String("--s3-secret-key"))
            return usage(QStringLiteral("the secret key is never taken from the command line: set "
                                        "KADUHOZ_S3_SECRET_KEY or give --s3-secret-key-file"));
        // The message for an unknown option quotes the name only. A value attached with "=" is
        // left out, as it could be a secret behind a mistyped option.
        const auto setter = valued.find(name);
        if (setter == valued.end())
            return usage(QStringLiteral("unknown option %1").arg(name));
        // The next argument is taken as it stands, even with a leading dash, which is what lets
        // "--files-from -" mean standard input. Advancing i keeps the loop from reading the value
        // again as a file.
        if (!hasInlineValue) {
            if (i + 1 >= arguments.size())
                return usage(QStringLiteral("%1 needs a value").arg(name));
            value = arguments[++i];
        }
        // The token's value is never echoed, also not in an error.
        if (value.isEmpty() && name != QLatin1String("--token") && name != QLatin1String("--user-id"))
            return usage(QStringLiteral("%1 needs a value").arg(name));
        // An empty value gets this far only for --token and --user-id, where it clears what the
        // environment supplied.
        setter->second(value);
    }

    // toInt gives 0 and a false ok for text that is no number, so both faults end in the same
    // message. The option is assigned before the check, which does no harm because a usage error
    // discards it.
    if (!timeoutText.isEmpty()) {
        bool ok = false;
        options.timeoutSeconds = timeoutText.toInt(&ok);
        if (!ok || options.timeoutSeconds < 1 || options.timeoutSeconds > 3600)
            return usage(QStringLiteral("--timeout needs a number of seconds from 1 to 3600"));
    }
    if (!cacheWindowText.isEmpty()) {
        bool ok = false;
        options.cacheWindowSeconds = cacheWindowText.toInt(&ok);
        // Zero is a valid window here, unlike for --timeout. The upper limit is seven days, 604800
        // seconds.
        if (!ok || options.cacheWindowSeconds < 0 || options.cacheWindowSeconds > 7 * 86400)
            return usage(QStringLiteral("--cache-window needs a number of seconds from 0 to 604800"));
    }
    if (!retriesText.isEmpty()) {
        bool ok = false;
        options.retries = retriesText.toInt(&ok);
        // Zero stands for a single attempt without any retry, so it has to pass.
        if (!ok || options.retries < 0 || options.retries > 100)
            return usage(QStringLiteral("--retries needs a number from 0 to 100"));
    }
    if (!maxTimeText.isEmpty()) {
        bool ok = false;
        const double seconds = maxTimeText.toDouble(&ok);
        if (!ok || !(seconds >= 0.1 && seconds <= 7 * 86400))
            return usage(QStringLiteral("--max-time needs a number of seconds from 0.1 to 604800"));
        // Adding 0.5 rounds to the nearest millisecond: 2.0006 seconds become 2001 ms, where plain
        // truncation would give 2000. The lower limit of 0.1 keeps the result at 100 or more, so
        // it cannot become 0.
        options.maxTimeMs = static_cast<qint64>(seconds * 1000.0 + 0.5);
    }
    if (!jobsText.isEmpty()) {
        bool ok = false;
        options.jobs = jobsText.toInt(&ok);
        if (!ok || options.jobs < 1 || options.jobs > 64)
            return usage(QStringLiteral("--jobs needs a number from 1 to 64"));
    }
    // ParseRate runs only when the option was given, and writes straight into the options.
    if (!rateText.isEmpty() && !ParseRate(rateText, &options.maxUploadRate))
        return usage(QStringLiteral("--limit-rate needs bytes per second, with k, m or g for KiB, MiB or GiB (2M)"));
    // Parsed only to check it: the null target drops the result, and the text itself goes on to
    // ApplyProxyAndRate. A wrong proxy is thus reported before any work starts.
    if (!options.proxy.isEmpty()) {
        // Never the text itself: it may hold the proxy's password.
        std::string why;
        if (!ProxyRule::Parse(options.proxy.toStdString(), nullptr, &why))
            return usage(QStringLiteral("--proxy needs an http://[user:password@]host:port address: %1")
                             .arg(QString::fromStdString(why)));
    }
    // This and the following combinations are tested after the loop, so "--hidden -r" is as good
    // as "-r --hidden".
    if (options.quiet && options.verbose)
        return usage(QStringLiteral("--quiet and --verbose exclude each other"));
    if (options.hidden && !options.recursive)
        return usage(QStringLiteral("--hidden goes with -r/--recursive"));
    if (!options.recursive && (options.nameFromPath || !options.include.isEmpty() || !options.exclude.isEmpty()))
        return usage(QStringLiteral("--include, --exclude and --name-from-path go with -r/--recursive"));
    if (progressOn && progressOff)
        return usage(QStringLiteral("--progress and --no-progress exclude each other"));
    // Auto applies when neither switch was given. Both at once cannot get here.
    options.progress = progressOn ? Options::Progress::On : progressOff ? Options::Progress::Off : Options::Progress::Auto;
    // -0 only changes how a list is read, so it needs one: "-0 --files-from LIST" means the same
    // as "--files-from0 LIST". Either spelling turns on the NUL separator.
    if (nulFlag && options.filesFrom.isEmpty())
        return usage(QStringLiteral("-0 goes with --files-from"));
    options.filesFromNul = filesFromNul || nulFlag;
    // A list can stand in for files on the command line. Whether it names any file is not known
    // yet at this point.
    if (options.files.isEmpty() && options.filesFrom.isEmpty())
        return usage(QStringLiteral("no files given"));

    // True when exactly one of the two addresses is set, from whichever source. Each message
    // blames the option if it was typed and the variable otherwise, since a forgotten variable is
    // hard to spot.
    if (options.platformUrl.isEmpty() != options.storeUrl.isEmpty()) {
        if (options.storeUrl.isEmpty())
            return usage(platformGiven ? QStringLiteral("--platform needs --store as well")
                                       : QStringLiteral("KADUHOZ_PLATFORM_URL is set: give --store as well"));
        return usage(storeGiven ? QStringLiteral("--store needs --platform as well")
                                : QStringLiteral("KADUHOZ_STORE_URL is set: give --platform as well"));
    }
    // A platform address selects the remote servers, and without one the tool uses its local
    // emulator. The options that configure the emulator are therefore refused here, and a token is
    // demanded only in this branch.
    if (!options.platformUrl.isEmpty()) {
        QString error;
        // Both addresses are normalised in place, so they leave here without trailing slashes. The
        // second is not looked at when the first fails, and the error text belongs to the one that
        // did.
        if (!NormaliseUrl(options.platformUrl, QStringLiteral("--platform"), error)
            || !NormaliseUrl(options.storeUrl, QStringLiteral("--store"), error))
            return usage(error);
        if (dataDirGiven)
            return usage(QStringLiteral("--data-dir belongs to the local emulator; it cannot go with --platform"));
        if (!options.s3Endpoint.isEmpty())
            return usage(QStringLiteral("--s3-endpoint belongs to the local emulator; it cannot go with --platform"));
        // This also catches an explicitly empty --token, which overrides the variable.
        if (options.token.isEmpty())
            return usage(QStringLiteral("a platform needs a token: give --token or set KADUHOZ_TOKEN"));
    }
    if (!options.caFile.isEmpty()) {
        // Checked here: a CA that cannot be read would only show as refused certificates later.
        QFile file(options.caFile);
        if (!file.open(QIODevice::ReadOnly))
            return usage(QStringLiteral("cannot read the CA file %1: %2").arg(options.caFile, file.errorString()));
        // Tells a readable file without any certificate apart from one that cannot be opened, so
        // that each gets its own message.
        if (QSslCertificate::fromDevice(&file, QSsl::Pem).isEmpty())
            return usage(QStringLiteral("the CA file %1 holds no PEM certificate").arg(options.caFile));
        QString unfit;  // every leg trusts this file whole or not at all
        // Loaded only as a check: the certificates are dropped, and just the reason for a refusal
        // is used.
        if (!CaBundle::Load(options.caFile, &unfit))
            return usage(unfit);
        // Made absolute so that the path still names the same file for a reader with another
        // working directory.
        options.caFile = QFileInfo(options.caFile).absoluteFilePath();
    }
    if (!options.s3Endpoint.isEmpty()) {
        // Reached only without a platform address, as the two were refused together above.
        const QUrl endpoint(options.s3Endpoint, QUrl::StrictMode);
        if (!endpoint.isValid() || endpoint.host().isEmpty()
            || (endpoint.scheme() != QLatin1String("http") && endpoint.scheme() != QLatin1String("https")))
            return usage(QStringLiteral("--s3-endpoint needs an http:// or https:// URL"));
    }
    // Without an endpoint a bucket or key file would have no effect, so giving one is an error. An
    // access or secret key alone is not, because it may simply be present in the environment.
    if (options.s3Endpoint.isEmpty()) {
        if (!options.s3Bucket.isEmpty() || !secretKeyFile.isEmpty())
            return usage(QStringLiteral("--s3-bucket and --s3-secret-key-file go with --s3-endpoint"));
    } else {
        if (options.s3Bucket.isEmpty())
            return usage(QStringLiteral("--s3-endpoint needs --s3-bucket"));
        // A key file replaces the key from the environment. If it cannot be read, the parse fails
        // and does not fall back to that variable.
        if (!secretKeyFile.isEmpty()) {
            QFile file(secretKeyFile);
            if (!file.open(QIODevice::ReadOnly))
                return usage(QStringLiteral("cannot read the secret key file %1: %2").arg(secretKeyFile, file.errorString()));
            // Trimmed because text files usually end in a line feed, which would otherwise become
            // part of the key and spoil each signature. A file with nothing but white space gives
            // an empty key, which the next check refuses.
            options.s3SecretKey = QString::fromUtf8(file.readAll()).trimmed();
        }
        if (options.s3AccessKey.isEmpty() || options.s3SecretKey.isEmpty())
            return usage(QStringLiteral("--s3-endpoint needs an access key (--s3-access-key or KADUHOZ_S3_ACCESS_KEY) "
                                        "and a secret key (--s3-secret-key-file or KADUHOZ_S3_SECRET_KEY)"));
    }
    // The action is still the one ParseResult starts with, since each branch that changes it has
    // returned.
    return result;
}

// Calls all four setters whatever the options hold, so an empty text or a rate of 0, meaning no
// cap, also replaces an earlier setting. The settings are per process: each process that uploads
// needs its own call, made before its first transfer.
void ApplyProxyAndRate(const Options& options)
{
    // ParseCommandLine does not touch proxyFromEnvironment, so the value is the default of Options
    // or whatever the caller has set.
    UploadSettings::SetProxyFromEnvironment(options.proxyFromEnvironment);
    UploadSettings::SetProxy(options.proxy.toStdString());
    UploadSettings::SetNoProxy(options.noProxy.toStdString());
    UploadSettings::SetMaxUploadRate(options.maxUploadRate);
}

} // namespace kaduhoz::cli
