#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QObject>

namespace kaduhoz {

// Wires the task manager and the worker pool together: new tasks reach the
// pool, workers that become idle again reach the queue. Started once by the
// host; the connections last until the process ends.
class KADUHOZ_UPLOAD_EXPORT UploadAgent : public QObject
{
    Q_OBJECT

public:
    // Makes the agent on the first call; later calls change nothing.
    static void Start();

private:
    explicit UploadAgent(QObject* parent = nullptr);
    ~UploadAgent() override;

    static UploadAgent* s_pAgent;  // owned for the life of the process
};

} // namespace kaduhoz
