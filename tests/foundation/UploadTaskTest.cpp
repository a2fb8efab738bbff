#include <UploadTask/UploadTask.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTranslator>

using namespace kaduhoz;
using State = UploadTask::TaskState;

namespace {

std::shared_ptr<ComponentUploadResult> Result(const std::wstring& id, const std::wstring& name)
{
    auto result = std::make_shared<ComponentUploadResult>();
    result->componentId = id;
    result->name = name;
    return result;
}

class UploadTaskTest : public ::testing::Test
{
protected:
    test::TempFiles files;
};

class BracketTranslator : public QTranslator
{
public:
    QString translate(const char* context, const char* source, const char* = nullptr, int = -1) const override
    {
        if (QByteArray(context) != "KaduHozUploadService")
            return QString();
        const QString text = QString::fromUtf8(source);
        if (text == QStringLiteral("因存在同名构件自动重命名为"))
            return QStringLiteral("Renamed to ");
        if (text == QStringLiteral("“"))
            return QStringLiteral("<");
        if (text == QStringLiteral("”"))
            return QStringLiteral(">");
        return QString();
    }
    bool isEmpty() const override { return false; }
};

} // namespace

TEST_F(UploadTaskTest, ConstructionTakesNameAndSizeOfTheFile)
{
    const std::wstring path = files.Write(QStringLiteral("门 01.kdc"), QByteArray(1536, 'x'));
    const QDateTime before = QDateTime::currentDateTime();
    UploadTask task(L"proj", L"cat", path);

    EXPECT_EQ(task.FilePath(), path);
    EXPECT_EQ(task.ProjectId(), L"proj");
    EXPECT_EQ(task.CategoryCode(), L"cat");
    EXPECT_EQ(task.TargetName(), L"门 01.kdc");
    EXPECT_EQ(task.FileSize(), 1536.0);
    EXPECT_EQ(task.State(), UploadTask::Waiting);
    EXPECT_EQ(task.Progress(), 0.0f);
    EXPECT_TRUE(task.Remark().empty());
    EXPECT_TRUE(task.GetBodyDataString().empty());
    EXPECT_TRUE(task.GetNewId().empty());
    EXPECT_TRUE(task.GetOldId().empty());
    EXPECT_TRUE(task.YilProjectAppName().empty());
    EXPECT_LE(before, task.CreateTime());
    EXPECT_LE(task.CreateTime(), QDateTime::currentDateTime());
    EXPECT_EQ(task.parent(), nullptr);
}

TEST_F(UploadTaskTest, IdIsBracedLowerCaseUuidAndUnique)
{
    UploadTask first(L"p", L"c", L"");
    UploadTask second(L"p", L"c", L"");
    const QRegularExpression uuid(QStringLiteral(
        "^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$"));
    EXPECT_TRUE(uuid.match(QString::fromStdWString(first.Id())).hasMatch());
    EXPECT_EQ(first.Id().size(), 38u);
    EXPECT_NE(first.Id(), second.Id());
}

TEST_F(UploadTaskTest, PathsThatAreNoReadableFile)
{
    struct Case { std::wstring path; std::wstring name; };
    const QString dir = files.Root() + QStringLiteral("/folder.kdc");
    files.Write(QStringLiteral("folder.kdc/inside"), "x");
    const std::vector<Case> cases = {
        {L"", L""},
        {L"/no/such/dir/missing.kdc", L"missing.kdc"},
        {dir.toStdWString(), L"folder.kdc"},
    };
    for (const Case& c : cases) {
        UploadTask task(L"p", L"c", c.path);
        EXPECT_EQ(task.TargetName(), c.name);
        EXPECT_EQ(task.FileSize(), 0.0);
        EXPECT_EQ(task.FileSizeStr('K', 0), L"0K");
    }
}

TEST_F(UploadTaskTest, FileSizeStrInKilobytesOnly)
{
    UploadTask task(L"p", L"c", files.Write(QStringLiteral("a.bin"), QByteArray(1536, 'x')));
    EXPECT_EQ(task.FileSizeStr('k', 2), L"1.50K");
    EXPECT_EQ(task.FileSizeStr('K', 2), L"1.50K");
    EXPECT_EQ(task.FileSizeStr('K', 0), L"2K");
    EXPECT_EQ(task.FileSizeStr('K', 3), L"1.500K");
    for (char unit : {'M', 'B', 'G', '\0', 'x'})
        EXPECT_EQ(task.FileSizeStr(unit, 2), L"") << unit;
}

TEST_F(UploadTaskTest, SetStateEmitsOldAndNewOnlyOnChange)
{
    UploadTask task(L"p", L"c", L"");
    QSignalSpy spy(&task, &UploadTask::OnStateChanged);
    State seenInside = UploadTask::Waiting;
    QObject::connect(&task, &UploadTask::OnStateChanged, [&] { seenInside = task.State(); });

    task.SetState(UploadTask::Waiting);
    EXPECT_EQ(spy.count(), 0);

    task.SetState(UploadTask::Failed);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].value<State>(), UploadTask::Waiting);
    EXPECT_EQ(spy[0][1].value<State>(), UploadTask::Failed);
    EXPECT_EQ(seenInside, UploadTask::Failed);

    // Any value passes through, also one the library never stores itself.
    task.SetState(static_cast<State>(7));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[1][0].value<State>(), UploadTask::Failed);
    EXPECT_EQ(static_cast<int>(task.State()), 7);
}

TEST_F(UploadTaskTest, SetProgressIgnoresChangesOfAtMostOneMillionth)
{
    UploadTask task(L"p", L"c", L"");
    QSignalSpy spy(&task, &UploadTask::OnProgressChanged);

    task.SetProgress(0.0000005f);
    task.SetProgress(0.000001f);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(task.Progress(), 0.0f);

    task.SetProgress(0.5f);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toFloat(), 0.0f);
    EXPECT_EQ(spy[0][1].toFloat(), 0.5f);

    task.SetProgress(0.5000004f);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(task.Progress(), 0.5f);

    task.SetProgress(1.0f);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[1][0].toFloat(), 0.5f);
    EXPECT_EQ(spy[1][1].toFloat(), 1.0f);
}

TEST_F(UploadTaskTest, SetResultSetsRemarkOnlyForADifferentName)
{
    UploadTask task(L"p", L"c", files.Write(QStringLiteral("Door.kdc"), "d"));
    QSignalSpy finished(&task, &UploadTask::Finished);

    task.SetResult(Result(L"7", L"Door.kdc"));
    EXPECT_TRUE(task.Remark().empty());
    EXPECT_EQ(task.GetNewId(), L"7");

    // Case counts: the names are compared exactly.
    task.SetResult(Result(L"8", L"door.kdc"));
    EXPECT_EQ(task.Remark(), L"因存在同名构件自动重命名为“door.kdc”");
    EXPECT_EQ(task.GetNewName(), L"door.kdc");

    // An empty result clears the result but keeps the earlier remark.
    task.SetResult(nullptr);
    EXPECT_EQ(task.Remark(), L"因存在同名构件自动重命名为“door.kdc”");
    EXPECT_TRUE(task.GetNewId().empty());
    EXPECT_TRUE(task.GetNewName().empty());

    ASSERT_EQ(finished.count(), 3);
    EXPECT_EQ(finished[0][0].value<std::shared_ptr<ComponentUploadResult>>()->componentId, L"7");
    EXPECT_EQ(finished[2][0].value<std::shared_ptr<ComponentUploadResult>>(), nullptr);
    EXPECT_EQ(task.State(), UploadTask::Waiting);
}

TEST_F(UploadTaskTest, RemarkUsesTheHostTranslation)
{
    BracketTranslator translator;
    QCoreApplication::installTranslator(&translator);
    UploadTask task(L"p", L"c", L"/x/Door.kdc");
    task.SetResult(Result(L"1", L"Door (2).kdc"));
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(task.Remark(), L"Renamed to <Door (2).kdc>");
}

TEST_F(UploadTaskTest, SignalsComeInDeclaredOrderAndNoneFromConstruction)
{
    const QMetaObject& meta = UploadTask::staticMetaObject;
    EXPECT_STREQ(meta.className(), "kaduhoz::UploadTask");
    std::vector<QByteArray> signalNames;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        if (meta.method(i).methodType() == QMetaMethod::Signal)
            signalNames.push_back(meta.method(i).name());
    EXPECT_EQ(signalNames, (std::vector<QByteArray>{"OnStateChanged", "OnProgressChanged", "Finished"}));
    EXPECT_EQ(meta.methodCount() - meta.methodOffset(), 3);
    const QMetaEnum states = meta.enumerator(meta.indexOfEnumerator("TaskState"));
    EXPECT_EQ(states.keyToValue("Waiting"), 1);
    EXPECT_EQ(states.keyToValue("Uploading"), 2);
    EXPECT_EQ(states.keyToValue("Failed"), -1);
}

TEST_F(UploadTaskTest, AccessorsStoreWhatTheyAreGiven)
{
    UploadTask task(L"p", L"c", L"");
    task.SetOldId(L"old");
    task.SetYilProjectAppName(L"应用");
    task.SetYilProjectAppVersion(L"1.2");
    task.SetBodyDataString("{\"a\": \"\xE4\xB8\xAD\"}");
    EXPECT_EQ(task.GetOldId(), L"old");
    EXPECT_EQ(task.YilProjectAppName(), L"应用");
    EXPECT_EQ(task.YilProjectAppVersion(), L"1.2");
    EXPECT_EQ(task.GetBodyDataString(), "{\"a\": \"\xE4\xB8\xAD\"}");
}

TEST_F(UploadTaskTest, OnlyRegularFilesCountAsFiles)
{
    const std::wstring regular = files.Write(QStringLiteral("a.kdc"), "abc");
    const std::wstring empty = files.Write(QStringLiteral("empty.kdc"), QByteArray());
    files.Write(QStringLiteral("dir.kdc/inside"), "x");
    const QString link = files.Path(QStringLiteral("link.kdc"));
    ASSERT_TRUE(QFile::link(QString::fromStdWString(regular), link));
    const QString dangling = files.Path(QStringLiteral("dangling.kdc"));
    ASSERT_TRUE(QFile::link(files.Path(QStringLiteral("gone.kdc")), dangling));
    const QString dirLink = files.Path(QStringLiteral("dirlink.kdc"));
    ASSERT_TRUE(QFile::link(files.Path(QStringLiteral("dir.kdc")), dirLink));
    const QString fifo = files.Path(QStringLiteral("pipe.kdc"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QByteArray socketPath = QFile::encodeName(files.Path(QStringLiteral("sock.kdc")));
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(static_cast<size_t>(socketPath.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<size_t>(socketPath.size()));
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    struct Case { std::wstring path; bool regular; };
    const std::vector<Case> cases = {
        {regular, true},
        {empty, true},
        {link.toStdWString(), true},
        {L"", false},
        {files.Path(QStringLiteral("missing.kdc")).toStdWString(), false},
        {dangling.toStdWString(), false},
        {files.Path(QStringLiteral("dir.kdc")).toStdWString(), false},
        {dirLink.toStdWString(), false},
        {fifo.toStdWString(), false},
        {QFile::decodeName(socketPath).toStdWString(), false},
        {L"/dev/null", false},
        {L"/dev/zero", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UploadTask::IsRegularFile(c.path), c.regular) << QString::fromStdWString(c.path).toStdString();
        // The task's size follows the same rule: nothing but a regular file has one.
        if (!c.regular) {
            EXPECT_EQ(UploadTask(L"p", L"c", c.path).FileSize(), 0.0);
        }
    }
    EXPECT_EQ(UploadTask(L"p", L"c", link.toStdWString()).FileSize(), 3.0);
    ::close(socketFd);
}

TEST_F(UploadTaskTest, TransferFactsStartEmptyAndAreReadableFromOtherThreads)
{
    UploadTask task(L"p", L"c", L"");
    QSignalSpy state(&task, &UploadTask::OnStateChanged);
    QSignalSpy progress(&task, &UploadTask::OnProgressChanged);
    EXPECT_EQ(task.BytesSent(), 0u);
    EXPECT_EQ(task.Attempts(), 0);
    EXPECT_EQ(task.FailureReason(), L"");

    // A reader on another thread sees only values that were set, never a torn one.
    const std::uint64_t big = (std::uint64_t{1} << 33) + 7;
    std::atomic<bool> stop{false};
    std::atomic<bool> torn{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const std::uint64_t bytes = task.BytesSent();
            const std::wstring reason = task.FailureReason();
            if ((bytes != 0 && bytes != big && bytes != 5) || (!reason.empty() && reason != L"the file changed while it was sent"
                                                               && reason != L"not a regular file"))
                torn = true;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        task.SetBytesSent(i % 2 ? big : 5);
        task.SetFailureReason(i % 2 ? L"the file changed while it was sent" : L"not a regular file");
    }
    stop = true;
    reader.join();
    EXPECT_FALSE(torn.load());

    task.SetBytesSent(big);
    task.SetAttempts(3);
    task.SetFailureReason(L"storage host 127.0.0.1:4711 answered HTTP 503");
    EXPECT_EQ(task.BytesSent(), big);
    EXPECT_EQ(task.Attempts(), 3);
    EXPECT_EQ(task.FailureReason(), L"storage host 127.0.0.1:4711 answered HTTP 503");
    // Setting transfer facts is not a change of state or progress.
    EXPECT_EQ(state.count(), 0);
    EXPECT_EQ(progress.count(), 0);
}
