// --jobs: several worker processes at once give the same outcome as one.

#include "CliProcess.h"
#include "LoopbackPlatform.h"

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

#include <set>
#include <tuple>

namespace kaduhoz::test {
namespace {

// What must not depend on how many files ran at once: everything but the
// task ids, component ids, object keys and times.
QJsonArray Comparable(const QJsonObject& report)
{
    QJsonArray tasks;
    for (const QJsonValue& value : report.value(QStringLiteral("tasks")).toArray()) {
        QJsonObject task = value.toObject();
        for (const char* key : {"id", "componentId", "objectKey"}) {
            EXPECT_FALSE(task.value(QLatin1String(key)).isNull()) << key;
            task.remove(QLatin1String(key));
        }
        tasks.append(task);
    }
    return tasks;
}

TEST(Parallel, FourJobsGiveTheSameOutcomeAsOne)
{
    TempFiles files;
    QStringList paths;
    for (int i = 0; i < 20; ++i) {
        // Two pairs of equal names in two folders, so renaming is covered too.
        const QString name = i % 10 == 0 ? QStringLiteral("d%1/same.kdc").arg(i) : QStringLiteral("f%1.kdc").arg(i);
        paths << QString::fromStdWString(files.Write(name, QByteArray(1000 + 97 * i, static_cast<char>('A' + i))));
    }
    LoopbackPlatform one, four;
    ASSERT_TRUE(one.Started());
    ASSERT_TRUE(four.Started());

    const ProcessResult serial = RunUpload(QStringList(one.Arguments())
                                           << QStringLiteral("--json") << QStringLiteral("--jobs") << QStringLiteral("1") << paths);
    const ProcessResult parallel = RunUpload(QStringList(four.Arguments()) << QStringLiteral("--json") << QStringLiteral("--jobs")
                                                                           << QStringLiteral("4") << paths);

    ASSERT_EQ(serial.exitCode, 0) << serial.All().toStdString();
    ASSERT_EQ(parallel.exitCode, 0) << parallel.All().toStdString();
    EXPECT_EQ(parallel.Json().value(QStringLiteral("jobs")).toInt(), 4);
    const QJsonArray serialTasks = Comparable(serial.Json());
    const QJsonArray parallelTasks = Comparable(parallel.Json());
    ASSERT_EQ(serialTasks.size(), 20);
    for (int i = 0; i < serialTasks.size(); ++i)
        EXPECT_EQ(parallelTasks[i], serialTasks[i]) << i;
    QJsonObject serialSummary = serial.Json().value(QStringLiteral("summary")).toObject();
    QJsonObject parallelSummary = parallel.Json().value(QStringLiteral("summary")).toObject();
    serialSummary.remove(QStringLiteral("seconds"));
    parallelSummary.remove(QStringLiteral("seconds"));
    EXPECT_EQ(parallelSummary, serialSummary);

    auto registered = [](LoopbackPlatform& platform) {
        std::set<std::tuple<QString, QString>> components;
        for (const auto& component : platform.Server().Components(QStringLiteral("demo-project")))
            components.insert({component.name, component.md5});
        return components;
    };
    EXPECT_EQ(registered(four), registered(one));
    EXPECT_EQ(registered(one).size(), 20u);
    EXPECT_EQ(four.StoragePosts(), 20);
}

// The platform renames the file it registers second under a name it holds:
// that is the later in the list even when the earlier takes far longer.
TEST(Parallel, OfTwoFilesUnderOneNameTheLaterIsRenamed)
{
    TempFiles files;
    const QByteArray large(32 << 20, 'L'), small(1000, 's');
    const QStringList paths = {QString::fromStdWString(files.Write("a/same.kdc", large)),
                               QString::fromStdWString(files.Write("b/same.kdc", small))};
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());

    const ProcessResult run = RunUpload(QStringList(platform.Arguments()) << QStringLiteral("--jobs") << QStringLiteral("2") << paths);

    ASSERT_EQ(run.exitCode, 0) << run.All().toStdString();
    std::set<std::tuple<QString, QString>> components;
    for (const auto& component : platform.Server().Components(QStringLiteral("demo-project")))
        components.insert({component.name, component.md5});
    const auto md5 = [](const QByteArray& bytes) {
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    };
    const std::set<std::tuple<QString, QString>> expected = {{QStringLiteral("same.kdc"), md5(large)},
                                                             {QStringLiteral("same(1).kdc"), md5(small)}};
    EXPECT_EQ(components, expected);
}

} // namespace
} // namespace kaduhoz::test
