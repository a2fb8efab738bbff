// A file larger than 4 GiB, sparse but with bytes of its own on both sides of
// the 32-bit edges, goes from disk to the emulator's storage and back intact.
#include <DevServer/DevServer.h>
#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadTask/UploadTask.h>
#include <UploadWorker/UploadWorker.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>

using namespace kaduhoz;
using namespace kaduhoz::test;

namespace {

constexpr qint64 kFourGiB = qint64(1) << 32;

// Compares two files block by block; the offset of the first difference, or
// -1 when they are the same.
qint64 FirstDifference(const QString& a, const QString& b)
{
    QFile left(a);
    QFile right(b);
    if (!left.open(QIODevice::ReadOnly) || !right.open(QIODevice::ReadOnly))
        return 0;
    if (left.size() != right.size())
        return (std::min)(left.size(), right.size());
    const qint64 block = 8 << 20;
    for (qint64 at = 0; at < left.size(); at += block) {
        const QByteArray x = left.read(block);
        const QByteArray y = right.read(block);
        if (x != y) {
            for (int i = 0; i < x.size(); ++i) {
                if (i >= y.size() || x[i] != y[i])
                    return at + i;
            }
            return at + x.size();
        }
    }
    return -1;
}

} // namespace

TEST(LargeFile, FileOverFourGiBUploadsEndToEndAndReadsBackTheSame)
{
    devserver::DevServer server;
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    EnvService::SetStoreServiceEndPoint(server.StoreUrl().toStdWString());

    TempFiles files;
    const std::wstring path = files.Write("model.kdz", QByteArray());
    const qint64 size = kFourGiB + (3 << 20) + 5;
    {
        QFile file(QString::fromStdWString(path));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.resize(size));
        // Bytes of its own where 32-bit offsets would wrap or truncate, and
        // the form's delimiter across the 4 GiB edge: another boundary then.
        unsigned seed = 1;
        for (qint64 at : {qint64(0), (qint64(1) << 31) - 500, kFourGiB - 4096, kFourGiB + 1, size - 3000}) {
            ASSERT_TRUE(file.seek(at));
            file.write(RandomBytes(2000, ++seed));
        }
        ASSERT_TRUE(file.seek(kFourGiB - 7));
        file.write("--9431149156168");
    }
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", path);
    EXPECT_EQ(task->FileSize(), static_cast<double>(size));
    UploadWorker worker;

    worker.DoWork(task);

    ASSERT_EQ(task->State(), UploadTask::Uploading) << QString::fromStdWString(task->FailureReason()).toStdString();
    EXPECT_EQ(task->BytesSent(), static_cast<std::uint64_t>(size));
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
    const QString objectFile = server.ObjectFile(body.value("objectKey").toString());
    ASSERT_FALSE(objectFile.isEmpty());
    EXPECT_EQ(FirstDifference(QString::fromStdWString(path), objectFile), -1);
    EXPECT_EQ(server.ObjectKeyForMd5(body.value("md5").toString()), body.value("objectKey").toString());
}
