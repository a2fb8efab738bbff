// --limit-rate: one cap for the storage uploads of all workers together, and
// the options' usage errors.

#include "CliProcess.h"
#include "RateShare.h"
#include "WorkerProtocol.h"

#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>

#include <cstdint>
#include <utility>
#include <vector>

namespace kaduhoz::test {
namespace {

using cli::RateShare;
using Told = std::vector<std::pair<int, std::uint64_t>>;

// The workers posting share the rate; the others keep the smallest part.
TEST(RateShareTest, ThePostingWorkersShareTheRate)
{
    struct Step { int worker; bool posting; Told told; };
    struct Case { const char* what; std::uint64_t rate; int workers; std::vector<Step> steps; };
    const Case cases[] = {
        {"one posts, then a second", 1200, 3,
         {{0, true, {{0, 1200}}}, {1, true, {{0, 600}, {1, 600}}}, {2, true, {{0, 400}, {1, 400}}}}},  // the third had its 400 already
        {"one ends: the others take its part", 1200, 3,
         {{0, true, {{0, 1200}}}, {1, true, {{0, 600}, {1, 600}}}, {0, false, {{0, 400}, {1, 1200}}},
          {1, false, {{1, 400}}}}},
        {"a report that changes nothing tells nothing", 1000, 2,
         {{1, true, {{1, 1000}}}, {1, true, {}}, {0, false, {}}}},
        {"never below a byte a second", 3, 4, {{0, true, {{0, 3}}}, {1, true, {{0, 1}}}, {2, true, {}}}},
        {"no cap: nothing to tell", 0, 2, {{0, true, {}}, {1, true, {}}}},
        {"a worker out of range is ignored", 100, 2, {{5, true, {}}, {-1, true, {}}}},
    };
    for (const Case& c : cases) {
        RateShare share(c.rate, c.workers);
        EXPECT_EQ(share.Initial(), c.rate == 0 ? 0 : std::max<std::uint64_t>(1, c.rate / c.workers)) << c.what;
        for (size_t i = 0; i < c.steps.size(); ++i)
            EXPECT_EQ(share.Update(c.steps[i].worker, c.steps[i].posting), c.steps[i].told) << c.what << ", step " << i;
    }
}

// A worker takes a share from a line of its own, never from a file's or the
// settings' line, whatever else they hold.
TEST(RateShareTest, OnlyARateLineIsTakenAsOne)
{
    using cli::WorkerProtocol;
    std::uint64_t rate = 0;
    ASSERT_TRUE(WorkerProtocol::IsRateMessage(WorkerProtocol::Parse(WorkerProtocol::Line(WorkerProtocol::RateMessage(3 << 20))), &rate));
    EXPECT_EQ(rate, 3u << 20);
    for (const char* line : {R"({"rate":"5"})", R"({"i":1,"file":"/a","rate":5})", R"({"settings":{"rate":5}})", "rate 5", "{}"}) {
        rate = 7;
        EXPECT_FALSE(WorkerProtocol::IsRateMessage(WorkerProtocol::Parse(line), &rate)) << line;
        EXPECT_EQ(rate, 7u) << line;
    }
}

// Three workers post a file each under one cap: together they take as long
// as the sum of the files at that rate (each at the whole rate would take a
// third of it). A lower bound only: load can make it slower, never faster.
TEST(RateLimitTest, TheWorkersTogetherKeepToOneRate)
{
    TempFiles files;
    QStringList paths;
    constexpr int kFileBytes = 2 << 20;
    for (int i = 0; i < 3; ++i)
        paths << QString::fromStdWString(files.Write(QStringLiteral("capped-%1.kdc").arg(i), RandomBytes(kFileBytes, 40 + i)));
    QElapsedTimer clock;
    clock.start();
    const ProcessResult run = RunUpload(QStringList{QStringLiteral("--json"), QStringLiteral("--no-cache"),
                                                    QStringLiteral("--jobs"), QStringLiteral("3"),
                                                    QStringLiteral("--limit-rate"), QStringLiteral("2M")}
                                        << paths);
    const double seconds = clock.elapsed() / 1000.0;
    ASSERT_EQ(run.exitCode, 0) << run.All().toStdString();
    EXPECT_EQ(run.Json().value(QStringLiteral("tasks")).toArray().size(), 3);
    const double expected = 3.0 * kFileBytes / (2 << 20);
    EXPECT_GE(seconds, 0.8 * expected);
}

TEST(RateLimitTest, RatesAndProxiesThatDoNotParseAreUsageErrors)
{
    struct Case { QStringList arguments; const char* message; };
    const Case cases[] = {
        {{QStringLiteral("--limit-rate"), QStringLiteral("fast")}, "--limit-rate needs bytes per second"},
        {{QStringLiteral("--limit-rate"), QStringLiteral("2T")}, "--limit-rate needs bytes per second"},
        {{QStringLiteral("--limit-rate"), QStringLiteral("-1")}, "--limit-rate needs bytes per second"},
        {{QStringLiteral("--limit-rate"), QStringLiteral("1.5M")}, "--limit-rate needs bytes per second"},
        {{QStringLiteral("--limit-rate"), QStringLiteral("99999999G")}, "--limit-rate needs bytes per second"},
        {{QStringLiteral("--proxy"), QStringLiteral("socks5://u:PROXY-PASS-7@127.0.0.1:1080")},
         "--proxy needs an http://[user:password@]host:port address: only http:// proxies"},
        {{QStringLiteral("--proxy=http://u:PROXY-PASS-7@127.0.0.1:notaport")}, "--proxy needs an http://"},
    };
    for (const Case& c : cases) {
        const ProcessResult run = RunUpload(QStringList(c.arguments) << QStringLiteral("a.kdc"));
        EXPECT_EQ(run.exitCode, 2) << c.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.Err().contains(QLatin1String(c.message))) << run.Err().toStdString();
        EXPECT_FALSE(run.All().contains(QLatin1String("PROXY-PASS-7"))) << run.All().toStdString();
    }
    // curl's suffixes, either case, and 0 for no cap, are taken.
    TempFiles files;
    const QString path = QString::fromStdWString(files.Write("ok.kdc", QByteArray("rate")));
    for (const char* rate : {"0", "100000", "512k", "512K", "8m", "8M", "1g", "1G", "64b"}) {
        const ProcessResult run = RunUpload({QStringLiteral("--dry-run"), QStringLiteral("--limit-rate"),
                                             QLatin1String(rate), path});
        EXPECT_EQ(run.exitCode, 0) << rate << ": " << run.All().toStdString();
    }
}

} // namespace
} // namespace kaduhoz::test
