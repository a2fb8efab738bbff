// The desktop host's window on the offscreen platform, driven with Qt Test:
// files come in from its command-line entry and by a drop, a large one is
// cancelled at about a third, and the rows' final states are read back from
// the model. The library runs on its own thread against the local emulator.

#include "LargeFile.h"

#include <LibraryThread.h>
#include <UploadTableModel.h>
#include <UploadWindow.h>

#include <DevServer/DevServer.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QDropEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QUrl>

#include <map>

namespace kaduhoz::test {
namespace {

using RowState = UploadTableModel::RowState;

// Drives a real upload window against a local server and reads the outcome from three places: the
// table model's cells, the task objects behind the rows, and what the server has stored. The
// window lives on the test's thread while the library works on its own, so results arrive over
// time and the tests poll with qWaitFor, which keeps events turning. The server has to run before
// the library is built, because its URLs go into the library's settings, and the window needs the
// library's backend.
class DesktopWindowTest : public ::testing::Test
{
protected:
    // A failed start returns from here before library and window are made; GoogleTest then skips
    // the test body but still runs TearDown.
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(server.Start(&error)) << error.toStdString();
        UploadBackend::Services services;
        services.platformUrl = server.PlatformUrl();
        services.storeUrl = server.StoreUrl();
        // The server is default-constructed, so this must be the token it accepts without further
        // options.
        services.token = QStringLiteral("dev-token");
        library = std::make_unique<LibraryThread>(services);
        window = std::make_unique<UploadWindow>(library->Backend());
        window->show();
    }

    // Copes with a null window, left by a failed SetUp. Cancelling first keeps the library's end
    // from waiting for a large upload to run to completion.
    void TearDown() override
    {
        // The library's thread ends before the rows let go of its tasks.
        if (window)
            window->Model()->CancelAll();
        library.reset();
        window.reset();
    }

    // Searches by displayed name and returns the first match, or -1 when no row shows it.
    int RowNamed(const QString& name) const
    {
        UploadTableModel* model = window->Model();
        for (int row = 0; row < model->rowCount(); ++row) {
            if (model->index(row, UploadTableModel::NameColumn).data().toString() == name)
                return row;
        }
        return -1;
    }

    QVariant Cell(int row, int column, int role = Qt::DisplayRole) const
    {
        return window->Model()->index(row, column).data(role);
    }

    // The state is asked for by role, not by column text, and travels through QVariant as an int.
    RowState StateOf(int row) const
    {
        return static_cast<RowState>(Cell(row, 0, UploadTableModel::RowStateRole).toInt());
    }

    // Plays a drag by hand. The enter event must come first and be accepted, because Qt passes the
    // drop on to the widget that accepted the drag.
    void Drop(const QStringList& paths)
    {
        auto* mime = new QMimeData;  // owned by the drop below
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls << QUrl::fromLocalFile(path);
        mime->setUrls(urls);
        const QPoint at = window->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        EXPECT_TRUE(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &drop);
        // The events keep just a pointer to the mime data, so it must live until both sendEvent
        // calls have returned.
        delete mime;
    }

    devserver::DevServer server;
    TempFiles files;
    // Held by pointer so that a test can replace library and window with a pair using other
    // settings, and TearDown can choose the order they end in.
    std::unique_ptr<LibraryThread> library;
    std::unique_ptr<UploadWindow> window;
};

TEST_F(DesktopWindowTest, ThreeFilesRegisterAndALargeOneIsCancelledAtAThird)
{
    std::map<QString, QByteArray> small;
    // The map's size is read before the new entry is inserted, so the seeds are 7, 8 and 9 and the
    // three files differ in content and MD5.
    for (const char* name : {"first.kdc", "dropped-1.kdc", "dropped-2.kdc"})
        small[QString::fromLatin1(name)] = RandomBytes(48 * 1024, static_cast<unsigned>(small.size() + 7));
    std::map<QString, QString> paths;
    for (const auto& entry : small)
        paths[entry.first] = QString::fromStdWString(files.Write(entry.first, entry.second));
    const qint64 largeSize = qint64(256) << 20;
    const QString large = QString::fromStdWString(SparseFile(files, QStringLiteral("large.kdc"), largeSize));
    ASSERT_FALSE(large.isEmpty());

    // A spy counts emissions from its creation on, so it has to exist before files are added.
    QSignalSpy finished(window.get(), &UploadWindow::Finished);
    // The large file goes before the dropped ones, which wait behind it.
    window->AddFiles({paths[QStringLiteral("first.kdc")], large});
    Drop({paths[QStringLiteral("dropped-1.kdc")], paths[QStringLiteral("dropped-2.kdc")]});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Model()->rowCount() == 4; }, 30000));

    const int largeRow = RowNamed(QStringLiteral("large.kdc"));
    ASSERT_GE(largeRow, 0);
    const auto largeTask = window->Model()->Task(largeRow);
    // The threshold is 268435456 / 3 = 89478485 bytes. Cancelling on bytes sent, not on elapsed
    // time, makes the test independent of the machine's speed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return largeTask->BytesSent() >= static_cast<quint64>(largeSize / 3); }, 60000));
    EXPECT_EQ(StateOf(RowNamed(QStringLiteral("dropped-2.kdc"))), RowState::Waiting);
    auto* cancel = qobject_cast<QPushButton*>(
        window->Table()->indexWidget(window->Model()->index(largeRow, UploadTableModel::CancelColumn)));
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // Checked straight after the click, without waiting for the row to become cancelled: the
    // button must not take a second click in the meantime.
    EXPECT_FALSE(cancel->isEnabled());

    // Finished is expected once for the whole batch, cancelled file included; its argument is
    // false because one file was not registered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 60000));
    EXPECT_FALSE(finished.at(0).at(0).toBool()) << "not every file was registered";

    const auto components = server.Components(QStringLiteral("demo-project"));
    EXPECT_EQ(components.size(), small.size());
    for (const auto& entry : small) {
        const int row = RowNamed(entry.first);
        ASSERT_GE(row, 0) << entry.first.toStdString();
        EXPECT_EQ(StateOf(row), RowState::Registered) << entry.first.toStdString();
        EXPECT_EQ(Cell(row, UploadTableModel::ProgressColumn, UploadTableModel::ProgressRole).toInt(), 1000);
        // Components are matched by name, so the test does not depend on the order of
        // registration.
        bool listed = false;
        for (const auto& component : components) {
            if (component.name == entry.first) {
                listed = true;
                EXPECT_EQ(component.md5, Md5Hex(entry.second));
                EXPECT_EQ(Cell(row, UploadTableModel::ResultColumn).toString(), component.componentId);
            }
        }
        EXPECT_TRUE(listed) << entry.first.toStdString();
    }

    EXPECT_EQ(StateOf(largeRow), RowState::Cancelled);
    EXPECT_EQ(Cell(largeRow, UploadTableModel::StateColumn).toString(), QStringLiteral("cancelled"));
    EXPECT_EQ(Cell(largeRow, UploadTableModel::ResultColumn).toString(), QStringLiteral("cancelled"));
    const int largeProgress = Cell(largeRow, UploadTableModel::ProgressColumn, UploadTableModel::ProgressRole).toInt();
    // The cancel came after at least a third of the bytes, 333 in thousandths; 1000 would mean a
    // complete upload.
    EXPECT_GE(largeProgress, 333);
    EXPECT_LT(largeProgress, 1000);
    // The cancelled upload must leave no object behind, so the three small files account for the
    // whole count.
    EXPECT_EQ(server.ObjectCount(), static_cast<int>(small.size()));
    // The total is the bytes registered of all bytes: a cancelled file
    // keeps it short of 100 %.
    const qint64 registeredBytes = 3 * 48 * 1024;
    // With these sizes 1000 * 147456 / 268582912 is about 0.55, which the cast cuts to 0: the bar
    // stays at its start although three files are registered.
    EXPECT_EQ(window->TotalBar()->value(), static_cast<int>(1000.0 * registeredBytes / (registeredBytes + largeSize)));
    // 147456 bytes are 144.0 KiB, and 268582912 bytes are 256.14 MiB, shown with one decimal.
    EXPECT_TRUE(window->Footer()->text().startsWith(QStringLiteral("3 of 4 files registered (144.0 KiB of 256.1 MiB)")))
        << window->Footer()->text().toStdString();
    EXPECT_TRUE(window->Footer()->text().contains(QStringLiteral("1 cancelled")));
}

// Covers both kinds of unfinished row: a large file and a small one queued behind it.
TEST_F(DesktopWindowTest, ClosingCancelsWhatIsLeft)
{
    const qint64 largeSize = qint64(1) << 30;
    const QString large = QString::fromStdWString(SparseFile(files, QStringLiteral("large.kdc"), largeSize));
    const QString after = QString::fromStdWString(files.Write(QStringLiteral("after.kdc"), "after the large one"));
    window->AddFiles({large, after});
    // Both rows must exist before the window closes, or there would be no tasks to cancel or
    // inspect.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Model()->rowCount() == 2; }, 30000));
    window->close();
    // Stopping the library's thread waits for the cancelled upload to stop.
    library->Stop();
    // The closed window object is still alive, so its model and tasks can be read after the
    // library has stopped.
    for (int row = 0; row < 2; ++row)
        EXPECT_TRUE(window->Model()->Task(row)->IsCancelled());
    EXPECT_EQ(server.ObjectCount(), 0);
    EXPECT_TRUE(server.Components(QStringLiteral("demo-project")).empty());
}

TEST_F(DesktopWindowTest, WrongTokenFailsEveryRowWithoutAStorageRequest)
{
    // A window whose library signs in with a token the platform refuses.
    window.reset();
    // No files have been added yet, so no row holds a task and the window can go before the
    // library, unlike in TearDown.
    library.reset();
    UploadBackend::Services services;
    services.platformUrl = server.PlatformUrl();
    services.storeUrl = server.StoreUrl();
    services.token = QStringLiteral("not-the-token");
    library = std::make_unique<LibraryThread>(services);
    window = std::make_unique<UploadWindow>(library->Backend());
    window->show();
    QSignalSpy finished(window.get(), &UploadWindow::Finished);
    const QString large = QString::fromStdWString(SparseFile(files, QStringLiteral("large.kdc"), qint64(64) << 20));
    const QString small = QString::fromStdWString(files.Write(QStringLiteral("small.kdc"), RandomBytes(1000, 9)));
    window->AddFiles({large, small});
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 60000));
    EXPECT_FALSE(finished.at(0).at(0).toBool());

    for (const auto& request : server.Requests()) {
        // rfind with position 0 can match at the very start alone, so this is a "does not start
        // with" test. Neither prefix covers the other, hence two checks.
        EXPECT_EQ(request.target.rfind("/storage", 0), std::string::npos) << request.target;
        EXPECT_EQ(request.target.rfind("/store", 0), std::string::npos) << request.target;
    }
    // Two files but one request: the refusal settles the whole batch and is not asked for again
    // per file.
    EXPECT_EQ(server.Requests().size(), 1u) << "the token check alone";
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(StateOf(row), RowState::NotStarted);
        // Nothing was hashed, so the refusal came before any work on the file's contents.
        EXPECT_EQ(window->Model()->Task(row)->BytesHashed(), 0u);
        // The whole reason, with the fix, in the tooltip and the details pane.
        const QString tooltip = Cell(row, UploadTableModel::ResultColumn, Qt::ToolTipRole).toString();
        EXPECT_TRUE(tooltip.contains(QStringLiteral("rejected the token (HTTP 401)"))) << tooltip.toStdString();
        EXPECT_TRUE(tooltip.contains(QStringLiteral("valid access token"))) << tooltip.toStdString();
        // Selecting the row fills the details pane, which may put other text ahead of the reason;
        // hence endsWith.
        window->Table()->selectRow(row);
        EXPECT_TRUE(window->Details()->toPlainText().endsWith(tooltip)) << window->Details()->toPlainText().toStdString();
    }
    EXPECT_EQ(window->TotalBar()->value(), 0);
    EXPECT_TRUE(window->Footer()->text().contains(QStringLiteral("2 not started"))) << window->Footer()->text().toStdString();
}

TEST_F(DesktopWindowTest, RowsKeepTheCancelButtonInViewAt600PixelsAndSizesAreIec)
{
    const QString gib = QString::fromStdWString(SparseFile(files, QStringLiteral("a-rather-long-component-name.kdc"),
                                                           qint64(1) << 30));
    window->resize(600, 300);
    window->AddFiles({gib});
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->Model()->rowCount() == 1; }, 30000));
    // 2^30 bytes are exactly 1.00 in binary units; decimal ones would give 1.07.
    EXPECT_EQ(Cell(0, UploadTableModel::SizeColumn).toString(), QStringLiteral("1.00 GiB"));
    // Lets pending layout and resize events run before the geometry is read.
    QTest::qWait(50);
    QHeaderView* header = window->Table()->horizontalHeader();
    // Right edge of the cancel column in viewport coordinates; within the viewport's width, the
    // button is reachable without scrolling sideways.
    const int right = header->sectionViewportPosition(UploadTableModel::CancelColumn)
                      + header->sectionSize(UploadTableModel::CancelColumn);
    EXPECT_LE(right, window->Table()->viewport()->width());
    auto* cancel = qobject_cast<QPushButton*>(
        window->Table()->indexWidget(window->Model()->index(0, UploadTableModel::CancelColumn)));
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->isVisible());
    // Shows that the button works at this width, and also ends the 1 GiB upload early.
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return StateOf(0) == RowState::Cancelled; }, 60000));
}

} // namespace
} // namespace kaduhoz::test

// Widgets need a QApplication, so the tests bring their own main. The platform variable is set
// before the application is constructed, which is when Qt reads it; a value already present is
// kept.
int main(int argc, char** argv)
{
    // Also when CTest lists the cases, before its environment applies.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
