/*
 * Checks the exported classes from a host program and turns the outcome into an exit code. Each
 * check fills one bool, all five are printed, and main returns 0 only when they all hold. No
 * server is needed: two replies are handed a null network reply and the client has no address, so
 * those checks expect an error text. Each reply passes through Finish before its result or error
 * is read.
 */
#include <HostServices/CipherUtils.h>
#include <ResponseHandlers/ComponentUploadResultHandler.h>
#include <ResponseHandlers/UploadPolicyResponseHandler.h>
#include <UploadClient/CustomReply.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTask.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <iostream>
#include <memory>

namespace {

// A handler of the host's own, derived from the exported templates.
class HostResultHandler : public kaduhoz::QivResponseHandler<std::shared_ptr<kaduhoz::ComponentUploadResult>>
{
protected:
    void HandleData(const QJsonValue&) override { m_result = std::make_shared<kaduhoz::ComponentUploadResult>(); }
};

// Runs the event loop until the reply object has finished.
bool Finish(kaduhoz::CustomReplyBase* reply)
{
    // A reply that has already finished will not emit Finished again for this loop, so waiting on
    // it would last the whole timeout.
    if (!reply->IsFinished())
    {
        QEventLoop loop;
        QObject::connect(reply, &kaduhoz::CustomReplyBase::Finished, &loop, &QEventLoop::quit);
        // Bounds the wait: after 20 seconds the loop quits anyway and the function returns false
        // instead of hanging.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return reply->IsFinished();
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before Finish runs an event loop.
    QCoreApplication app(argc, argv);
    kaduhoz::UploadTask task(L"p", L"c", L"/nonexistent/dir/part.kdc");
    const bool nameOk = task.TargetName() == L"part.kdc";
    const bool md5Ok = kaduhoz::CipherUtils::GetBytesMd5("abc") == L"900150983cd24fb0d6963f7d28e17f72";

    // A reply object without a network reply finishes through the event loop.
    kaduhoz::CustomReply<std::shared_ptr<kaduhoz::UploadPolicy>> policyReply;
    policyReply.SetResponseHandler(std::make_shared<kaduhoz::UploadPolicyResponseHandler>());
    policyReply.SetReply(nullptr);
    const bool policyOk = Finish(&policyReply) && !policyReply.Result() && policyReply.ErrorText() == L"Reply is null!";

    kaduhoz::CustomReply<std::shared_ptr<kaduhoz::ComponentUploadResult>> resultReply;
    resultReply.SetResponseHandler(std::make_shared<HostResultHandler>());
    resultReply.SetReply(nullptr);
    const bool resultOk = Finish(&resultReply) && resultReply.ErrorText() == L"Reply is null!";

    // A client with no platform address: the request fails as a value.
    const kaduhoz::UploadClient client;
    const kaduhoz::UploadClient copy(client);
    // The unique_ptr owns the returned reply. A null one makes clientOk false before anything is
    // dereferenced.
    std::unique_ptr<kaduhoz::CustomReply<std::shared_ptr<kaduhoz::ComponentUploadResult>>> callback(
        copy.CallBackComponentUpload(kaduhoz::CallbackComponentUploadEntiy()));
    const bool clientOk = callback && Finish(callback.get()) && !callback->Result() && !callback->ErrorText().empty();

    const bool ok = nameOk && md5Ok && policyOk && resultOk && clientOk;
    std::cout << (ok ? "consumer ok" : "consumer wrong") << " name=" << nameOk << " md5=" << md5Ok
              << " policy=" << policyOk << " result=" << resultOk << " client=" << clientOk << std::endl;
    return ok ? 0 : 1;
}
