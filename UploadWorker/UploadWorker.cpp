#include "UploadWorker.h"

#include "SegmentsBuffer.h"

#include <HostServices/CipherUtils.h>
#include <HostServices/DebugMessageMgr.h>
#include <HostServices/HozLogObject.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/QivUploadPolicy.h>
#include <HostServices/UrlEncoder.h>
#include <MultiPartForm/MultiPartFormBuilder.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/TlsTrust.h>

#include <cpprest/http_client.h>

#include <QFile>
#include <QString>
#include <QUuid>

#include <limits>
#include <vector>

namespace kaduhoz {

namespace {

const wchar_t kAuthor[] = L"kaduhoz";
const wchar_t kDate[] = L"2026-12-22";
const wchar_t kBoundary[] = L"9431149156168";

constexpr size_t kSendChunkBytes = 1 << 20;

// One QByteArray holds the file. The margin below its limit is that of the
// time the whole form was one QByteArray too: the same files are accepted, and
// Build can still give the form of any file the worker uploads.
constexpr qint64 kMaxFileBytes = (std::numeric_limits<int>::max)() - (1 << 20);  // parenthesised for windows.h

void RegisterMetaTypes()
{
    static const int id = qRegisterMetaType<UploadWorker::WorkerState>("kaduhoz::UploadWorker::WorkerState");
    Q_UNUSED(id);
}

utility::string_t ToStringT(const QString& text)
{
    return utility::conversions::to_string_t(text.toStdString());
}

void LogError(std::initializer_list<HozLogObject> pieces)
{
    IHozLogger::Get()->LogError(HozLogObject(pieces));
}

// Fills a builder with the policy's fields, in order, and the file. The fixed
// boundary is kept unless its delimiter occurs in the content, where it would
// cut the body short; then a random one is used for this upload.
MultiPartFormBuilder MakeForm(const QivUploadPolicy::FormParameters& parameters, const std::wstring& fileName,
                              const QByteArray& fileBytes)
{
    std::wstring boundary = kBoundary;
    for (;;) {
        MultiPartFormBuilder builder(boundary);
        for (const auto& parameter : parameters)
            builder.AddParameter(parameter.first, parameter.second);
        builder.AddFileBytes(fileName, fileBytes);
        if (!builder.ContainsDelimiter())
            return builder;
        boundary = QUuid::createUuid().toString(QUuid::Id128).toStdWString();
    }
}


} // namespace

UploadWorker::UploadWorker()
    : QObject(nullptr)
    , m_id(QUuid::createUuid().toString().toStdWString())
    , m_state(Idle)
    , m_spQivStoreClient(std::make_shared<QivStoreClient>())
{
    RegisterMetaTypes();
}

UploadWorker::~UploadWorker() = default;

std::wstring UploadWorker::Id() const { return m_id; }

UploadWorker::WorkerState UploadWorker::State() const { return m_state; }

void UploadWorker::DoWork(std::shared_ptr<UploadTask> task)
{
    // DoWork is called from signal delivery: no error may leave it. Whatever
    // escapes the steps below (memory, a receiver of a signal) fails the task.
    QString reason;
    try {
        // The worker never becomes busy: one announcement per call.
        if (m_state != Busy)
            emit StateChanged(m_state, m_state);
        if (!task)
            return;
        ReadAndDispatch(task);
        return;
    } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
    } catch (...) {
        reason = QStringLiteral("unknown error");
    }
    try {
        LogError({QStringLiteral("upload failed. file: "),
                  task ? QString::fromStdWString(task->FilePath()) : QString(), QStringLiteral(" error: "), reason});
        if (task)
            task->SetState(UploadTask::Failed);
    } catch (...) {
        // Nothing more can be done for this task.
    }
}

void UploadWorker::ReadAndDispatch(const std::shared_ptr<UploadTask>& task)
{
    if (task->FilePath().empty()) {
        task->SetState(UploadTask::Failed);
        return;
    }
    QFile file(QString::fromStdWString(task->FilePath()));
    if (!file.exists()) {
        task->SetState(UploadTask::Failed);
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        task->SetState(UploadTask::Failed);
        return;
    }

    // A truncated file must never be uploaded or registered: the bytes read
    // must be the whole file, and the whole file must fit one QByteArray.
    const qint64 expected = file.size();
    if (expected > kMaxFileBytes) {
        file.close();
        LogError({QStringLiteral("upload failed. file: "), file.fileName(),
                  QStringLiteral(" error: the file is too large (%1 bytes, at most %2)").arg(expected).arg(kMaxFileBytes)});
        task->SetState(UploadTask::Failed);
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    if (bytes.size() != expected) {
        LogError({QStringLiteral("upload failed. file: "), file.fileName(),
                  QStringLiteral(" error: read %1 of %2 bytes").arg(bytes.size()).arg(expected)});
        task->SetState(UploadTask::Failed);
        return;
    }

    const std::wstring md5 = CipherUtils::GetBytesMd5(bytes);
    if (md5.empty()) {
        task->SetState(UploadTask::Failed);
        return;
    }

    if (!m_spQivStoreClient) {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadWorker::DoWork", L"m_spQivStoreClient为空", kAuthor, kDate);
        return;
    }

    const std::wstring objectKey = m_spQivStoreClient->GetObjectKeyByHttp(md5);
    if (!objectKey.empty()) {
        // Stored already: nothing to post.
        task->SetProgress(1.0f);
        PrepareCallbackBody(task, objectKey, md5);
        return;
    }
    DoUpload(task, bytes, md5);
}

bool UploadWorker::DoUpload(std::shared_ptr<UploadTask> task, const QByteArray& fileBytes, const std::wstring& md5)
{
    if (!m_spQivStoreClient || !task) {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadWorker::DoUpload", L"m_spQivStoreClient为空", kAuthor, kDate);
        return false;
    }

    const std::shared_ptr<QivUploadPolicy> policy = m_spQivStoreClient->GetUploadPolicyByHttp(md5, task->TargetName());
    if (!policy) {
        task->SetState(UploadTask::Failed);
        return false;
    }

    const MultiPartFormBuilder builder = MakeForm(policy->GetFormParameters(), task->TargetName(), fileBytes);
    // The form's bytes are Build's, but as pieces that reference the file
    // where it lies: the file is in memory once, not once more as the form.
    const auto form = std::make_shared<SegmentsBuffer>(builder.BuildSegments());
    const utility::size64_t formSize = form->size();

    const std::wstring host = policy->Host();
    const auto fail = [&task, &host](const QString& reason) {
        // The reason comes from the HTTP library and names no form value:
        // those carry the policy's signature.
        LogError({QStringLiteral("storage upload failed. host: "),
                  UrlEncoder::LoggableAddress(QString::fromStdWString(host), false), QStringLiteral(" error: "), reason});
        task->SetState(UploadTask::Failed);
        return false;
    };

    std::unique_ptr<web::http::client::http_client> client;
    std::shared_ptr<web::http::http_request> req;
    try {
        const web::uri address(ToStringT(QString::fromStdWString(host)));
        web::http::client::http_client_config config;
        config.set_timeout(UploadSettings::StorageTimeout());
        TlsTrust::Apply(config);
        // The library's 64 KiB steps cost a task round trip each; larger ones
        // send a big form as fast as curl does.
        config.set_chunksize(kSendChunkBytes);
        client = std::make_unique<web::http::client::http_client>(address, config);
        req = std::make_shared<web::http::http_request>(web::http::methods::POST);
    } catch (const web::uri_exception&) {
        // Its text repeats the whole address, user info and query included.
        return fail(QStringLiteral("the address is not a valid URI"));
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
    if (!req) {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadWorker::DoUpload", L"req为空", kAuthor, kDate);
        return false;
    }

    // The headers go in before the body: added afterwards they would be
    // joined to the body's default text type and length.
    req->headers().add(U("Content-Type"), ToStringT(QStringLiteral("multipart/form-data; boundary=%1")
                                                        .arg(QString::fromStdWString(builder.Boundry()))));
    req->headers().add(U("Content-Length"), ToStringT(QString::number(formSize, 10)));
    const concurrency::streams::streambuf<uint8_t> body(form);
    req->set_body(body.create_istream(), formSize, U("text/plain; charset=utf-8"));

    task->SetState(UploadTask::Uploading);

    web::http::status_code status = 0;
    try {
        status = client->request(*req, pplx::cancellation_token::none()).get().status_code();
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
    client.reset();

    if (status != web::http::status_codes::OK) {
        task->SetState(UploadTask::Failed);
        return false;
    }
    return PrepareCallbackBody(task, policy->ObjectKey(), md5);
}

bool UploadWorker::PrepareCallbackBody(std::shared_ptr<UploadTask> task, const std::wstring& objectKey,
                                       const std::wstring& md5)
{
    if (!task)
        return false;

    CallbackComponentUploadEntiy entity;
    entity.projectId = task->ProjectId();
    entity.categoryCode = task->CategoryCode();
    entity.name = task->TargetName();
    entity.md5 = md5;
    entity.objectKey = objectKey;
    entity.yilProjectAppName = task->YilProjectAppName();
    entity.yilProjectAppVersion = task->YilProjectAppVersion();

    const QByteArray body = BuildCallbackBody(entity);
    task->SetBodyDataString(body.toStdString());
    return true;
}

} // namespace kaduhoz
