/*
 * Runs a nested event loop until a network reply or a reply object finishes or the limit passes;
 * null gives false. An already finished object returns at once, as its signal would not come
 * again.
 */
#include "EventLoopWait.h"

#include <QEventLoop>
#include <QTimer>

namespace kaduhoz::test {

bool WaitForFinished(QNetworkReply* reply, int limitMs)
{
    if (reply == nullptr)
    {
        return false;
    }
    if (reply->isFinished())
    {
        return true;
    }
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return reply->isFinished();
}

bool WaitForFinished(CustomReplyBase* reply, int limitMs)
{
    if (reply == nullptr)
    {
        return false;
    }
    if (reply->IsFinished())
    {
        return true;
    }
    QEventLoop loop;
    QObject::connect(reply, &CustomReplyBase::Finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    // The object is read after the loop, so it must outlive the wait.
    return reply->IsFinished();
}

} // namespace kaduhoz::test
