// The library on a thread of its own, as a desktop host runs it: its objects
// are made and started on a QThread, and the host's (GUI) thread receives the
// task signals through queued connections while a large file is uploaded;
// a thread started after that one ended takes the library over.

#include "LargeFile.h"

#include <scheduling/EmulatorFixture.h>

#include <UploadAgent/UploadAgent.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>
#include <UploadWorker/UploadWorkerManager.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <iostream>

using namespace kaduhoz;

namespace {

class LibraryThreadTest : public test::EmulatorFixture
{
protected:
    void TearDown() override
    {
        libraryThread.quit();
        libraryThread.wait();
        UploadSettings::Reset();
    }

    QThread libraryThread;
};

TEST_F(LibraryThreadTest, TheGuiThreadKeepsTurningWhileALargeFileIsUploaded)
{
    const qint64 size = qint64(512) << 20;
    const std::wstring path = test::SparseFile(files, QStringLiteral("large.kdc"), size);
    ASSERT_FALSE(path.empty());

    // Everything of the library is made on its thread, through this object.
    QObject* home = new QObject;
    home->moveToThread(&libraryThread);
    QObject::connect(&libraryThread, &QThread::finished, home, &QObject::deleteLater);
    libraryThread.start();

    QObject gui;  // receives on this (the GUI) thread
    std::shared_ptr<UploadTask> task;
    std::vector<UploadTask::TaskState> states;
    int progressSignals = 0;
    bool allOnGui = true;
    bool done = false;
    QThread* libraryThreadSeen = nullptr;

    QEventLoop loop;
    QMetaObject::invokeMethod(home, [&, home] {
        UploadSettings::SetTransferProgress(true);
        UploadAgent::Start();
        UploadTaskManager::Get();
        auto made = std::make_shared<UploadTask>(L"proj", L"cat", path, nullptr);
        QObject::connect(made.get(), &UploadTask::OnStateChanged, &gui,
                         [&](const UploadTask::TaskState&, const UploadTask::TaskState& state) {
                             allOnGui = allOnGui && QThread::currentThread() == gui.thread();
                             states.push_back(state);
                         },
                         Qt::QueuedConnection);
        QObject::connect(made.get(), &UploadTask::OnProgressChanged, &gui,
                         [&](const float&, const float&) {
                             allOnGui = allOnGui && QThread::currentThread() == gui.thread();
                             ++progressSignals;
                         },
                         Qt::QueuedConnection);
        task = made;
        libraryThreadSeen = QThread::currentThread();
        UploadTaskManager::Get()->AddTasks({made});  // blocks this thread, not the GUI's
        QMetaObject::invokeMethod(&gui, [&] { done = true; loop.quit(); }, Qt::QueuedConnection);
        Q_UNUSED(home);
    }, Qt::QueuedConnection);

    // The GUI thread's event loop: a 10 ms timer, and the longest gap between its ticks.
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    int ticks = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &gui, [&] {
        if (sinceTick.isValid())
            longestGapMs = (std::max)(longestGapMs, sinceTick.elapsed());
        sinceTick.start();
        ++ticks;
    });
    tick.start(10);
    QTimer bound;  // only keeps a broken build from hanging
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    bound.start(120000);
    QElapsedTimer uploadTime;
    uploadTime.start();
    loop.exec();
    const qint64 uploadMs = uploadTime.elapsed();
    tick.stop();
    QCoreApplication::processEvents();  // signals queued before the end

    ASSERT_TRUE(done);
    std::cout << "[ figure ] GUI thread, 10 ms timer during a 512 MiB upload of " << uploadMs
              << " ms: longest gap " << longestGapMs << " ms over " << ticks << " ticks" << std::endl;
    ASSERT_TRUE(task);
    EXPECT_NE(libraryThreadSeen, QThread::currentThread());
    EXPECT_EQ(task->thread(), &libraryThread);
    EXPECT_EQ(task->State(), UploadTask::Uploading);
    EXPECT_FALSE(task->GetBodyDataString().empty());
    EXPECT_EQ(server.ObjectCount(), 1);
    EXPECT_TRUE(allOnGui);
    EXPECT_EQ(states, std::vector<UploadTask::TaskState>{UploadTask::Uploading});
    EXPECT_GT(progressSignals, 0);
    // Ticks kept coming during the upload: the GUI thread was never held for it.
    EXPECT_LT(longestGapMs, 2000);
    EXPECT_LT(longestGapMs, uploadMs);
}

// A host that ends the library's thread and starts the library on a new one,
// as a window closed and opened again does: each thread's files are uploaded
// there, within the call. The first thread's object outlives its run.
TEST_F(LibraryThreadTest, EachLibraryThreadInTurnUploadsOnItself)
{
    QThread threads[2];
    const char* const names[2] = {"first.kdc", "second.kdc"};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QThread& thread = threads[round];
        const std::wstring path = files.Write(names[round], QByteArray("bytes of ") + names[round]);
        QObject* home = new QObject;
        home->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, home, &QObject::deleteLater);
        thread.start();

        QObject gui;
        QEventLoop loop;
        bool done = false;
        bool managersHere = false;
        std::shared_ptr<UploadTask> task;
        QMetaObject::invokeMethod(home, [&] {
            UploadAgent::Start();
            managersHere = UploadTaskManager::Get()->thread() == QThread::currentThread()
                           && UploadWorkerManager::Get()->thread() == QThread::currentThread();
            task = std::make_shared<UploadTask>(L"proj", L"cat", path, nullptr);
            UploadTaskManager::Get()->AddTasks({task});
            QMetaObject::invokeMethod(&gui, [&] { done = true; loop.quit(); }, Qt::QueuedConnection);
        }, Qt::QueuedConnection);
        QTimer bound;  // only keeps a broken build from hanging
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        bound.start(60000);
        loop.exec();
        thread.quit();
        thread.wait();

        ASSERT_TRUE(done);
        EXPECT_TRUE(managersHere);
        ASSERT_TRUE(task);
        EXPECT_EQ(task->State(), UploadTask::Uploading);
        EXPECT_FALSE(task->GetBodyDataString().empty());
        EXPECT_EQ(server.ObjectCount(), round + 1);
    }
}

} // namespace
