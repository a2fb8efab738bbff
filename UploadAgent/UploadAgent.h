#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QObject>

namespace kaduhoz {

// Wires the task manager and the worker pool together: new tasks reach the
// pool, workers that become idle again reach the queue. Started once by the
// host; the connections last until the process ends.
//
// The managers belong to the thread that made them for as long as it runs.
// When that thread finishes they belong to none, and the next Start takes
// them over for the calling thread: a host may end its library's thread and
// run the library on another one.
class KADUHOZ_UPLOAD_EXPORT UploadAgent : public QObject
{
    Q_OBJECT

public:
    // Makes the agent on the first call; later calls only take over
    // managers whose thread has finished.
    static void Start();

private:
    explicit UploadAgent(QObject* parent = nullptr);
    ~UploadAgent() override;

    static UploadAgent* s_pAgent;  // owned for the life of the process
};

} // namespace kaduhoz
