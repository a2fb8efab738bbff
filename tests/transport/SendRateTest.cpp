// The process-wide send rate: its grants, and the storage POSTs of several
// tasks held together under it. Times are lower bounds only: a cap makes a
// send take at least so long, and load can only make it longer.

#include <Transport/SendRate.h>

#include <DevServer/DevServer.h>
#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadTask/UploadTask.h>
#include <UploadWorker/UploadWorker.h>

#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace kaduhoz;
using kaduhoz::SendRate;
using Clock = std::chrono::steady_clock;

namespace {

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(SendRateTest, WithoutACapEveryGrantIsWholeAndAtOnce)
{
    SendRate rate;
    EXPECT_FALSE(rate.IsLimited());
    pplx::task<size_t> grant = rate.Acquire(1 << 20);
    EXPECT_TRUE(grant.is_done());
    EXPECT_EQ(grant.get(), size_t(1) << 20);
}

TEST(SendRateTest, GrantsAreATenthOfASecondAtMostAndFollowTheRate)
{
    struct Case { std::uint64_t rate; size_t wanted; size_t largestGrant; };
    const Case cases[] = {
        {1 << 20, 64 * 1024, 64 * 1024},    // a chunk under a tenth of a second: whole
        {256 * 1024, 64 * 1024, 26214},     // over it: cut to a tenth
        {5, 64 * 1024, 1},                  // below 10 B/s: a byte at a time
    };
    for (const Case& c : cases) {
        SendRate rate;
        rate.SetBytesPerSecond(c.rate);
        const Clock::time_point start = Clock::now();
        size_t total = 0;
        size_t first = 0;
        const size_t target = static_cast<size_t>(c.rate / 2);  // half a second's worth
        while (total < target) {
            const size_t granted = rate.Acquire(c.wanted).get();
            ASSERT_GE(granted, 1u);
            EXPECT_LE(granted, c.largestGrant) << c.rate;
            if (first == 0)
                first = granted;
            total += granted;
        }
        // The first grant goes at once; the rest at the rate.
        const double least = static_cast<double>(total - first) / static_cast<double>(c.rate);
        EXPECT_GE(SecondsSince(start), least * 0.999) << c.rate;
    }
}

// An idle time is not saved up as a burst.
TEST(SendRateTest, AfterAnIdleTimeTheScheduleStartsAgain)
{
    SendRate rate;
    rate.SetBytesPerSecond(100 * 1024);
    rate.Acquire(10 * 1024).get();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 5; ++i)
        rate.Acquire(10 * 1024).get();
    EXPECT_GE(SecondsSince(start), 0.4 * 0.999);  // the first at once, four at 100 ms each
}

TEST(SendRateTest, ADroppedRateWithPendingGrantsEndsCleanly)
{
    std::vector<pplx::task<size_t>> pending;
    {
        SendRate rate;
        rate.SetBytesPerSecond(10);
        for (int i = 0; i < 4; ++i)
            pending.push_back(rate.Acquire(100));
    }
    EXPECT_TRUE(pending.front().is_done());  // the first went at once; the others are dropped
}

class CappedUploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server = std::make_unique<devserver::DevServer>();
        QString error;
        ASSERT_TRUE(m_server->Start(&error)) << error.toStdString();
        EnvService::SetStoreServiceEndPoint(m_server->StoreUrl().toStdWString());
        QivStoreClient::SetTimeout(std::chrono::seconds(10));
    }
    void TearDown() override { UploadSettings::Reset(); }

    // Uploads the files at once, each on a thread of its own; the seconds
    // it took them all.
    double UploadTogether(const std::vector<QByteArray>& contents)
    {
        std::vector<std::shared_ptr<UploadTask>> tasks;
        for (size_t i = 0; i < contents.size(); ++i)
            tasks.push_back(std::make_shared<UploadTask>(
                L"proj-rate", L"door", m_files.Write(QStringLiteral("capped-%1.kdc").arg(i), contents[i])));
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> threads;
        for (const auto& task : tasks)
            threads.emplace_back([task] {
                UploadWorker worker;
                worker.DoWork(task);
            });
        for (auto& thread : threads)
            thread.join();
        const double seconds = SecondsSince(start);
        for (size_t i = 0; i < contents.size(); ++i) {
            EXPECT_EQ(tasks[i]->State(), UploadTask::Uploading) << tasks[i]->FailureReason();
            EXPECT_EQ(m_server->ObjectBytes(m_server->ObjectKeyForMd5(test::Md5Hex(contents[i]))), contents[i]);
        }
        return seconds;
    }

    std::unique_ptr<devserver::DevServer> m_server;
    test::TempFiles m_files;
};

// The file's bytes arrive whole and in order through the short grants, and
// the POSTs of two tasks share one cap: together they take as long as their
// sum at the rate, where each alone would take half.
TEST_F(CappedUploadTest, TheCapHoldsForOneTaskAndForTasksTogether)
{
    constexpr std::uint64_t kRate = 1 << 20;
    UploadSettings::SetMaxUploadRate(kRate);
    ASSERT_EQ(UploadSettings::MaxUploadRate(), kRate);
    struct Case { const char* what; std::vector<QByteArray> files; };
    const Case cases[] = {
        {"one task", {test::RandomBytes(2 << 20, 1)}},
        {"two tasks", {test::RandomBytes(1 << 20, 2), test::RandomBytes(1 << 20, 3)}},
    };
    for (const Case& c : cases) {
        std::uint64_t bytes = 0;
        for (const QByteArray& file : c.files)
            bytes += static_cast<std::uint64_t>(file.size());
        const double expected = static_cast<double>(bytes) / kRate;
        EXPECT_GE(UploadTogether(c.files), 0.8 * expected) << c.what;
    }
}

// The POST's overall deadline counts the peer's time, not the cap's: a
// deadline far shorter than the capped send still lets it finish.
TEST_F(CappedUploadTest, TheDeadlineDoesNotCountTheWaitsOfTheCap)
{
    UploadSettings::SetMaxUploadRate(1 << 20);
    UploadSettings::SetBlockingDeadlineFloor(std::chrono::milliseconds(300));
    UploadSettings::SetBlockingMinimumRate(1ull << 30);
    for (const bool progress : {false, true}) {
        UploadSettings::SetTransferProgress(progress);
        EXPECT_GE(UploadTogether({test::RandomBytes(1 << 20, progress ? 5 : 6)}), 0.8) << progress;
    }
}

} // namespace
