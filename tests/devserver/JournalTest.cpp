// The journal when the data dir cannot take more bytes: an append that fails
// leaves nothing behind and hands out no id twice, and a compaction at start
// that cannot be written stops the server instead of forgetting everything.

#include "DevServerTestUtil.h"

#include <DevServer/DevServer.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

namespace kaduhoz::devserver::test {
namespace {

#ifndef _WIN32

// The JSON content type goes with the token because Register, the only user of these headers,
// sends a JSON body.
const HeaderList kAuth = {{"Authorization", "dev-token"}, {"Content-Type", "application/json"}};

// No file of this process may grow past `bytes` while it lives: writes past
// it fail with EFBIG (the signal that would end the process is ignored).
class FileSizeLimit {
public:
    // Lowers only the soft limit. The hard limit stays as it was, because a process without
    // privileges could not raise it again and the destructor could not undo the change.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        // Comes before the limit is lowered, so no write can meet the limit while SIGXFSZ still
        // has its default action, which ends the process.
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        // Fails, for example, when the wanted size is above the hard limit. Tests assert Set()
        // first, since without the limit the write would simply succeed.
        m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Undoes the steps in reverse: the limit goes up first, and only then may the signal act
    // again.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }
    bool Set() const { return m_set; }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
    bool m_set = false;
};

QString JournalPath(const QString& dataDir)
{
    return dataDir + "/devserver-journal.jsonl";
}

// Registers an uploaded object in project "p". The md5 is computed from `bytes`, so these must be
// the bytes uploaded under `objectKey`; otherwise the server finds no matching object.
HttpReply Register(quint16 port, const std::string& name, const std::string& bytes, const std::string& objectKey)
{
    const QJsonObject body{{"categoryCode", "C01"},
                           {"name", QString::fromStdString(name)},
                           {"objectKey", QString::fromStdString(objectKey)},
                           {"md5", QString::fromStdString(Md5Hex(bytes))}};
    return Request(port, "POST", "/structural/v2/project/p/suite/upload", kAuth,
                   QJsonDocument(body).toJson().toStdString());
}

TEST(JournalTest, ARegistrationThatCannotBeJournaledLeavesNoTraceAndNoIdTwice)
{
    kaduhoz::test::TempFiles files;
    const QString dataDir = files.Root() + "/data";
    std::vector<std::string> names = {"kept.kdc", "failed.kdc", "after.kdc"};
    std::vector<std::string> keys;
    std::vector<qint64> ids;
    {
        DevServer server(TestOptions(dataDir));
        ASSERT_TRUE(server.Start());
        for (const std::string& name : names) {
            // All three objects are uploaded before the limit is set. Uploads write to the journal
            // too, so under the limit the registration alone is what fails.
            keys.push_back(Upload(server.Port(), name + " bytes", name));
            ASSERT_FALSE(keys.back().empty());
        }
        const QJsonObject first = JsonObject(Register(server.Port(), names[0], names[0] + " bytes", keys[0]).body);
        ASSERT_EQ(first.value("code").toString(), "success");
        ids.push_back(first.value("data").toObject().value("componentId").toVariant().toLongLong());

        // Measured after the last good record, so it is both the base of the limit and the exact
        // size the journal must return to.
        const qint64 before = QFileInfo(JournalPath(dataDir)).size();
        {
            // A few bytes fit: the record is written in part.
            const FileSizeLimit limit(static_cast<rlim_t>(before + 10));
            ASSERT_TRUE(limit.Set());
            const HttpReply refused = Register(server.Port(), names[1], names[1] + " bytes", keys[1]);
            EXPECT_EQ(refused.status, 500) << refused.body;
            EXPECT_EQ(JsonObject(refused.body).value("code").toString(), "internal_error");
        }
        // A leftover of up to ten bytes would stand in front of the next record and spoil that
        // line as well, so the size must match exactly.
        EXPECT_EQ(QFileInfo(JournalPath(dataDir)).size(), before) << "the part written is taken back";

        const QJsonObject after = JsonObject(Register(server.Port(), names[2], names[2] + " bytes", keys[2]).body);
        ASSERT_EQ(after.value("code").toString(), "success") << QJsonDocument(after).toJson().toStdString();
        ids.push_back(after.value("data").toObject().value("componentId").toVariant().toLongLong());
        EXPECT_EQ(server.Components("p").size(), 2u);
    }

    // The first server is gone at the end of the block above, so this one knows only what the data
    // dir holds.
    DevServer restarted(TestOptions(dataDir));
    QString error;
    ASSERT_TRUE(restarted.Start(&error)) << error.toStdString();
    const auto components = restarted.Components("p");
    std::set<std::string> seenNames, seenIds;
    for (const auto& component : components) {
        seenNames.insert(component.name.toStdString());
        seenIds.insert(component.componentId.toStdString());
    }
    EXPECT_EQ(seenNames, (std::set<std::string>{"kept.kdc", "after.kdc"}));
    EXPECT_EQ(seenIds.size(), components.size()) << "every id once";
    // Compares with the ids the clients were given, not just with each other: a restart must not
    // renumber components.
    EXPECT_EQ(seenIds, (std::set<std::string>{std::to_string(ids[0]), std::to_string(ids[1])}));
    // The next one continues after every id handed out.
    const QJsonObject next = JsonObject(Register(restarted.Port(), names[1], names[1] + " bytes", keys[1]).body);
    // The file refused earlier registers now under its old key, so its upload survived both the
    // failed registration and the restart.
    ASSERT_EQ(next.value("code").toString(), "success");
    EXPECT_GT(next.value("data").toObject().value("componentId").toVariant().toLongLong(), ids[1]);
}

TEST(JournalTest, AnUploadThatCannotBeJournaledIsNotKept)
{
    kaduhoz::test::TempFiles files;
    const QString dataDir = files.Root() + "/data";
    {
        DevServer server(TestOptions(dataDir));
        ASSERT_TRUE(server.Start());
        ASSERT_FALSE(Upload(server.Port(), "first", "first.bin").empty());
        const qint64 before = QFileInfo(JournalPath(dataDir)).size();
        HttpReply post;
        {
            // Larger than the object, smaller than journal and record together.
            const FileSizeLimit limit(static_cast<rlim_t>(before + 10));
            ASSERT_TRUE(limit.Set());
            EXPECT_TRUE(Upload(server.Port(), "second", "second.bin", &post).empty());
        }
        EXPECT_EQ(post.status, 500) << post.body;
        EXPECT_EQ(QFileInfo(JournalPath(dataDir)).size(), before);
        EXPECT_EQ(server.ObjectCount(), 1) << "an object the journal does not know is not served";
        // The md5 lookup has to forget the object too, or a later client would be told that these
        // bytes are already stored.
        EXPECT_TRUE(server.ObjectKeyForMd5(QString::fromStdString(Md5Hex("second"))).isEmpty());
        // Later appends are whole lines: a second server reads the journal.
        ASSERT_FALSE(Upload(server.Port(), "third", "third.bin").empty());
    }
    DevServer restarted(TestOptions(dataDir));
    QString error;
    ASSERT_TRUE(restarted.Start(&error)) << error.toStdString();
    // Counts "first" and "third". The refused "second" must not come back, even though its bytes
    // could be written to disk.
    EXPECT_EQ(restarted.ObjectCount(), 2);
}

TEST(JournalTest, ACompactionThatCannotBeWrittenStopsTheStartAndKeepsTheJournal)
{
    kaduhoz::test::TempFiles files;
    const QString dataDir = files.Root() + "/data";
    {
        DevServer server(TestOptions(dataDir));
        ASSERT_TRUE(server.Start());
        for (int i = 0; i < 5; ++i) {
            const std::string name = "part-" + std::to_string(i) + ".kdc";
            const std::string key = Upload(server.Port(), name, name);
            ASSERT_FALSE(key.empty());
            ASSERT_EQ(JsonObject(Register(server.Port(), name, name, key).body).value("code").toString(), "success");
        }
    }
    QFile journal(JournalPath(dataDir));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const QByteArray before = journal.readAll();
    journal.close();
    // Makes sure that both limits below, 400 and one byte less than the journal, are smaller than
    // the file and differ from each other.
    ASSERT_GT(before.size(), 1000);

    // The small limit stops the rewrite early, the other one only at its very end. A check that
    // looks at the first write alone would miss the second case.
    for (const rlim_t limit : {rlim_t(400), static_cast<rlim_t>(before.size() - 1)}) {
        SCOPED_TRACE(limit);
        DevServer server(TestOptions(dataDir));
        QString error;
        // Declared outside the block so that the checks run with the limit lifted, as it applies
        // to every file this process writes, test output included.
        bool started = false;
        {
            const FileSizeLimit fileSize(limit);
            ASSERT_TRUE(fileSize.Set());
            started = server.Start(&error);
        }
        EXPECT_FALSE(started) << "started, forgetting what did not fit";
        EXPECT_NE(error.indexOf("journal"), -1) << error.toStdString();
        // Part of the system's text for EFBIG, "File too large", so the error must pass on the
        // reason and not just say that the journal failed.
        EXPECT_NE(error.indexOf("too large"), -1) << "the system's reason: " << error.toStdString();
        ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
        EXPECT_EQ(journal.readAll(), before);
        journal.close();
    }

    // With room to write, the same data dir starts normally, so the failed starts left nothing
    // behind that blocks a later one.
    DevServer server(TestOptions(dataDir));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    EXPECT_EQ(server.ObjectCount(), 5);
    EXPECT_EQ(server.Components("p").size(), 5u);
}

#endif

}  // namespace
}  // namespace kaduhoz::devserver::test
