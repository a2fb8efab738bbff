#pragma once

#include "UploadBackend.h"

#include <QThread>

// The thread the upload library lives on, and the backend made on it.
// Stop() ends the thread once the current file is over: cancel it first.
class LibraryThread
{
public:
    explicit LibraryThread(UploadBackend::Services services);
    ~LibraryThread();
    LibraryThread(const LibraryThread&) = delete;
    LibraryThread& operator=(const LibraryThread&) = delete;

    UploadBackend* Backend() const { return m_backend; }
    void Stop();

private:
    QThread m_thread;
    UploadBackend* m_backend;  // lives on m_thread; deleted when it finishes
};
