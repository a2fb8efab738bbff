#pragma once

#include <QNetworkReply>

#include <HostServices/CustomReplyBase.h>

namespace kaduhoz::test {

// Generous: loopback answers come in milliseconds; the limit only stops a
// hanging test, it measures nothing.
constexpr int kWaitLimitMs = 20000;

// Runs a QEventLoop until the object reports that it has finished; false on
// hitting the limit.
bool WaitForFinished(QNetworkReply* reply, int limitMs = kWaitLimitMs);
bool WaitForFinished(CustomReplyBase* reply, int limitMs = kWaitLimitMs);

} // namespace kaduhoz::test
