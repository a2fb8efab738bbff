#include <UploadTask/UploadTask.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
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
