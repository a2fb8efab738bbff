#include "LibraryThread.h"

LibraryThread::LibraryThread(UploadBackend::Services services) : m_backend(new UploadBackend(std::move(services)))
{
    m_thread.setObjectName(QStringLiteral("upload library"));
    m_backend->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_backend, &QObject::deleteLater);
    m_thread.start();
    // Start() makes the library's managers on the new thread.
    QMetaObject::invokeMethod(m_backend, &UploadBackend::Start, Qt::QueuedConnection);
}

LibraryThread::~LibraryThread() { Stop(); }

void LibraryThread::Stop()
{
    if (!m_thread.isRunning())
        return;
    // The caller cancels its tasks first: a running upload holds the thread
    // until it stops. Files not started yet are dropped with the queue.
    m_thread.quit();
    m_thread.wait();
}
