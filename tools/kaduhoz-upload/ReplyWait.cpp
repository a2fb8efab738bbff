#include "ReplyWait.h"

#include <HostServices/CustomReplyBase.h>

#include <QEventLoop>
#include <QTimer>

namespace kaduhoz::cli {

bool ReplyWait::Finished(const CustomReplyBase& reply, int limitMs)
{
    if (reply.IsFinished())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&reply, &CustomReplyBase::Finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(limitMs);
    loop.exec();
    return reply.IsFinished();
}

} // namespace kaduhoz::cli
