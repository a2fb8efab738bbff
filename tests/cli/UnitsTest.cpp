// Sizes and speeds as the command writes them: one rule everywhere, so a
// unit never holds 1000 or more and a scaled number has two decimals.

#include "Units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace kaduhoz::test {
namespace {

using cli::Units;

struct BytesCase
{
    std::uint64_t bytes;
    const char* text;
};

void PrintTo(const BytesCase& value, std::ostream* out)
{
    *out << value.bytes;
}

class UnitsBytesTest : public ::testing::TestWithParam<BytesCase>
{
};

TEST_P(UnitsBytesTest, WritesOneRuleForEverySize)
{
    EXPECT_EQ(Units::Bytes(GetParam().bytes).toStdString(), GetParam().text);
}

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * kKiB;
constexpr std::uint64_t kGiB = kMiB * kKiB;

INSTANTIATE_TEST_SUITE_P(
    Sizes, UnitsBytesTest,
    ::testing::Values(BytesCase{0, "0 B"}, BytesCase{999, "999 B"},
                      // Past 999 the next unit: never "1000 B" or "1019.00 KiB".
                      BytesCase{1000, "0.98 KiB"}, BytesCase{1023, "1.00 KiB"}, BytesCase{1024, "1.00 KiB"},
                      BytesCase{5000, "4.88 KiB"}, BytesCase{64 * kKiB, "64.00 KiB"},
                      BytesCase{1019 * kKiB, "1.00 MiB"}, BytesCase{1010 * kKiB, "0.99 MiB"}, BytesCase{3 * kMiB, "3.00 MiB"},
                      BytesCase{1019 * kMiB, "1.00 GiB"},
                      // 999.9995 MiB would round to "1000.00 MiB".
                      BytesCase{999 * kMiB + 1048000, "0.98 GiB"}, BytesCase{kGiB, "1.00 GiB"},
                      BytesCase{3 * kGiB / 2, "1.50 GiB"}, BytesCase{2048 * kGiB, "2.00 TiB"}));

TEST(UnitsRate, WritesSpeedsByTheSameRule)
{
    EXPECT_EQ(Units::Rate(1001.8 * 1024).toStdString(), "0.98 MiB/s");
    EXPECT_EQ(Units::Rate(12.3 * 1024 * 1024).toStdString(), "12.30 MiB/s");
    EXPECT_EQ(Units::Rate(512).toStdString(), "512 B/s");
    // Nothing can be said yet.
    EXPECT_EQ(Units::Rate(0).toStdString(), "-");
}

} // namespace
} // namespace kaduhoz::test
