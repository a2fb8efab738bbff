// --proxy, --noproxy and the proxy variables: the command's every request
// through a real proxy, and its password in no output.

#include "CliProcess.h"

#include <support/TempFiles.h>
#include <support/TinyProxy.h>

#include <gtest/gtest.h>

#include <QJsonArray>

namespace kaduhoz::test {
namespace {

constexpr char kPassword[] = "cli-PW-4q8";

TEST(ProxyOptionTest, EveryRequestGoesThroughTheProxyAndItsPasswordIsNeverShown)
{
    TinyProxy proxy(TinyProxy::Options{QStringLiteral("ann"), QLatin1String(kPassword)});
    ASSERT_TRUE(proxy.Started()) << proxy.Error().toStdString();
    TempFiles files;
    const QString path = QString::fromStdWString(files.Write("proxied.kdc", QByteArray(64 * 1024, 'x')));
    const QString withPassword = proxy.Url(QStringLiteral("ann"), QLatin1String(kPassword));

    struct Case { const char* what; QStringList arguments; QProcessEnvironment environment; int exitCode; int requests; };
    QProcessEnvironment fromVariables = CleanEnvironment();
    fromVariables.insert(QStringLiteral("http_proxy"), withPassword);
    const QString wrong = proxy.Url(QStringLiteral("ann"), QStringLiteral("nope-3x"));
    const Case cases[] = {
        // Lookup, policy, storage POST, callback.
        {"--proxy", {QStringLiteral("--proxy"), withPassword}, CleanEnvironment(), 0, 4},
        {"--proxy, --verbose", {QStringLiteral("--verbose"), QStringLiteral("--proxy"), withPassword}, CleanEnvironment(), 0, 4},
        {"--noproxy", {QStringLiteral("--proxy"), withPassword, QStringLiteral("--noproxy"), QStringLiteral("127.0.0.1")},
         CleanEnvironment(), 0, 0},
        // The embedded emulator is on loopback: a proxy of the environment is not for it.
        {"http_proxy with the emulator", {}, fromVariables, 0, 0},
        {"a wrong password", {QStringLiteral("--retries"), QStringLiteral("3"), QStringLiteral("--proxy"), wrong},
         CleanEnvironment(), 1, -1},
    };
    for (const Case& c : cases) {
        const int since = proxy.Requests().size();
        const ProcessResult run = RunUpload(QStringList{QStringLiteral("--json"), QStringLiteral("--no-cache")}
                                                << c.arguments << path,
                                            c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.All().toStdString();
        EXPECT_FALSE(run.All().contains(QLatin1String(kPassword))) << c.what << ": " << run.All().toStdString();
        EXPECT_FALSE(run.All().contains(QLatin1String("nope-3x"))) << c.what << ": " << run.All().toStdString();
        const QStringList requests = proxy.Requests().mid(since);
        if (c.requests >= 0) {
            EXPECT_EQ(requests.size(), c.requests) << c.what << ":\n" << requests.join('\n').toStdString();
        } else {
            // Refused at the first request; the file's reason says why, and
            // the lookup was not tried again.
            EXPECT_EQ(requests.filter(QStringLiteral("/store/objects")).size(), 1) << requests.join('\n').toStdString();
            const QJsonArray tasks = run.Json().value(QStringLiteral("tasks")).toArray();
            ASSERT_EQ(tasks.size(), 1) << run.All().toStdString();
            const QString error = tasks[0].toObject().value(QStringLiteral("error")).toString();
            EXPECT_TRUE(error.contains(QLatin1String("401")) || error.contains(QLatin1String("407"))) << error.toStdString();
        }
    }
}

} // namespace
} // namespace kaduhoz::test
