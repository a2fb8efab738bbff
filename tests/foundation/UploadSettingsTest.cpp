#include <UploadAgent/UploadSettings.h>

#include <gtest/gtest.h>

#include <limits>

using namespace kaduhoz;
using std::chrono::milliseconds;

namespace {

class UploadSettingsTest : public ::testing::Test
{
protected:
    void TearDown() override { UploadSettings::Reset(); }
};

TEST_F(UploadSettingsTest, DefaultsKeepOneAttemptAndNoTransferProgress)
{
    EXPECT_EQ(UploadSettings::StorageTimeout(), milliseconds(30000));
    EXPECT_EQ(UploadSettings::PlatformRequestTimeout(), milliseconds(60000));
    EXPECT_EQ(UploadSettings::BlockingDeadlineFloor(), milliseconds(30000));
    EXPECT_EQ(UploadSettings::BlockingMinimumRate(), 64u * 1024u);
    EXPECT_FALSE(UploadSettings::TransferProgress());
    EXPECT_EQ(UploadSettings::RetryCount(), 0);
}

TEST_F(UploadSettingsTest, OutOfRangeValuesRestoreTheDefault)
{
    UploadSettings::SetStorageTimeout(milliseconds(5));
    UploadSettings::SetStorageTimeout(milliseconds(0));
    EXPECT_EQ(UploadSettings::StorageTimeout(), milliseconds(30000));
    UploadSettings::SetPlatformRequestTimeout(milliseconds(-1));
    EXPECT_EQ(UploadSettings::PlatformRequestTimeout(), milliseconds(60000));
    UploadSettings::SetRetryCount(3);
    UploadSettings::SetRetryCount(-2);
    EXPECT_EQ(UploadSettings::RetryCount(), 0);
    UploadSettings::SetBlockingMinimumRate(0);
    EXPECT_EQ(UploadSettings::BlockingMinimumRate(), 64u * 1024u);
}

TEST_F(UploadSettingsTest, ResetRestoresEveryKnob)
{
    UploadSettings::SetStorageTimeout(milliseconds(7));
    UploadSettings::SetTransferProgress(true);
    UploadSettings::SetRetryCount(4);
    UploadSettings::SetRetryBaseDelay(milliseconds(1));
    UploadSettings::Reset();
    EXPECT_EQ(UploadSettings::StorageTimeout(), milliseconds(30000));
    EXPECT_FALSE(UploadSettings::TransferProgress());
    EXPECT_EQ(UploadSettings::RetryCount(), 0);
    EXPECT_EQ(UploadSettings::RetryBaseDelay(), milliseconds(500));
}

TEST_F(UploadSettingsTest, OptInSwitchesAreOffUntilSetAndOffAgainAfterReset)
{
    struct Switch { const char* name; bool (*get)(); void (*set)(bool); };
    const Switch switches[] = {
        {"CheckSizeRange", &UploadSettings::CheckSizeRange, &UploadSettings::SetCheckSizeRange},
        {"StorageErrorDetail", &UploadSettings::StorageErrorDetail, &UploadSettings::SetStorageErrorDetail},
        {"RenewPolicy", &UploadSettings::RenewPolicy, &UploadSettings::SetRenewPolicy},
        {"EndOnFailedLookup", &UploadSettings::EndOnFailedLookup, &UploadSettings::SetEndOnFailedLookup},
    };
    for (const Switch& s : switches) {
        SCOPED_TRACE(s.name);
        EXPECT_FALSE(s.get());
        s.set(true);
        EXPECT_TRUE(s.get());
    }
    UploadSettings::Reset();
    for (const Switch& s : switches)
        EXPECT_FALSE(s.get()) << s.name;
}

TEST_F(UploadSettingsTest, BlockingDeadlineGrowsWithTheBytesSent)
{
    struct Case { unsigned long long bytes; long long expectedMs; };
    const Case cases[] = {
        {0, 30000},
        {64 * 1024, 31000},
        {96 * 1024, 31500},
        {1024ull * 1024 * 1024, 30000 + 16384 * 1000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UploadSettings::BlockingDeadline(c.bytes).count(), c.expectedMs) << c.bytes;

    UploadSettings::SetBlockingMinimumRate(1);
    EXPECT_EQ(UploadSettings::BlockingDeadline((std::numeric_limits<std::uint64_t>::max)()).count(),
              (std::numeric_limits<long long>::max)())
        << "saturates instead of wrapping";
}

} // namespace

namespace {

// Proxies and the rate cap are off until a host sets them, a proxy text that
// does not parse leaves the earlier one, and Reset turns them off again.
TEST(UploadSettingsProxyTest, ProxyAndRateAreOffUntilSetAndAfterReset)
{
    EXPECT_EQ(UploadSettings::Proxy(), "");
    EXPECT_FALSE(UploadSettings::ProxyFromEnvironment());
    EXPECT_EQ(UploadSettings::NoProxy(), "");
    EXPECT_EQ(UploadSettings::MaxUploadRate(), 0u);

    ASSERT_TRUE(UploadSettings::SetProxy("http://ann:pw@proxy.test:3128"));
    std::string reason;
    EXPECT_FALSE(UploadSettings::SetProxy("socks5://ann:pw@proxy.test:1080", &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find("pw"), std::string::npos) << reason;
    EXPECT_EQ(UploadSettings::Proxy(), "http://ann:pw@proxy.test:3128");
    UploadSettings::SetProxyFromEnvironment(true);
    UploadSettings::SetNoProxy("localhost");
    UploadSettings::SetMaxUploadRate(2 << 20);
    EXPECT_EQ(UploadSettings::MaxUploadRate(), 2u << 20);

    UploadSettings::Reset();
    EXPECT_EQ(UploadSettings::Proxy(), "");
    EXPECT_FALSE(UploadSettings::ProxyFromEnvironment());
    EXPECT_EQ(UploadSettings::NoProxy(), "");
    EXPECT_EQ(UploadSettings::MaxUploadRate(), 0u);
}

} // namespace
