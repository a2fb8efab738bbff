/*
 * Lets the reply's signal, a timer or the loop's owner end one wait, then asks the reply itself
 * whether it finished.
 */
#include "ReplyWait.h"

#include <HostServices/CustomReplyBase.h>

#include <QEventLoop>
#include <QTimer>

namespace kaduhoz::cli {

bool ReplyWait::Finished(const CustomReplyBase& reply, int limitMs, QEventLoop* given)
{
    if (reply.IsFinished())
        return true;
    QEventLoop own;
    QEventLoop& loop = given ? *given : own;
    QTimer timer;
    timer.setSingleShot(true);
    const QMetaObject::Connection finished = QObject::connect(&reply, &CustomReplyBase::Finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(limitMs);
    loop.exec();
    // A given loop outlives this call; a late Finished would quit its next run.
    QObject::disconnect(finished);
    return reply.IsFinished();
}

} // namespace kaduhoz::cli
