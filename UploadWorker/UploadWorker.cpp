#include "UploadWorker.h"

#include <HostServices/CipherUtils.h>
#include <HostServices/DebugMessageMgr.h>
#include <HostServices/HozLogObject.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/QivUploadPolicy.h>
#include <MultiPartForm/MultiPartFormBuilder.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>

#include <cpprest/astreambuf.h>
#include <cpprest/http_client.h>

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

namespace kaduhoz {

namespace {

const wchar_t kAuthor[] = L"kaduhoz";
const wchar_t kDate[] = L"2026-12-22";
const wchar_t kBoundary[] = L"9431149156168";

// cpprestsdk's own default; kept unless a test shortens it.
constexpr std::chrono::milliseconds kDefaultUploadTimeout{30000};
std::atomic<long long> g_uploadTimeoutMs{kDefaultUploadTimeout.count()};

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

// An address as it may appear in a log: scheme, host, port and path only. A
// query or user info could carry credentials.
QString LoggableAddress(const std::wstring& address)
{
    QString text = QString::fromStdWString(address);
    const QUrl url(text, QUrl::TolerantMode);
    if (url.isValid() && !url.host().isEmpty())
        return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    // Not an address Qt can take apart: cut what would be query and user info.
    const int query = text.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (query >= 0)
        text.truncate(query);
    const int scheme = text.indexOf(QStringLiteral("://"));
    const int at = text.lastIndexOf(QLatin1Char('@'));
    if (scheme >= 0 && at > scheme)
        text.remove(scheme + 3, at - scheme - 2);
    return text;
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

// A read-only stream over the form's pieces, one after the other, reading
// each where it lies: the file goes out from the array it was read into, with
// no whole copy of the form. It holds its own (shared) references to the
// pieces, so it stays valid however long the HTTP library keeps it. Seekable,
// so that the library can rewind the body to send it again.
class SegmentsBuffer : public concurrency::streams::details::streambuf_state_manager<uint8_t>
{
public:
    explicit SegmentsBuffer(std::vector<QByteArray> segments)
        : streambuf_state_manager<uint8_t>(std::ios_base::in)
        , m_segments(std::move(segments))
    {
        m_starts.reserve(m_segments.size());
        for (const QByteArray& segment : m_segments) {
            m_starts.push_back(m_size);
            m_size += static_cast<size_t>(segment.size());
        }
    }

    ~SegmentsBuffer() override { _close_read(); }

    bool can_seek() const override { return is_open(); }
    bool has_size() const override { return is_open(); }
    utility::size64_t size() const override { return m_size; }
    size_t buffer_size(std::ios_base::openmode) const override { return 0; }
    void set_buffer_size(size_t, std::ios_base::openmode) override {}
    size_t in_avail() const override { return m_size - m_position; }

    pos_type getpos(std::ios_base::openmode mode) const override
    {
        if (mode != std::ios_base::in || !can_read())
            return static_cast<pos_type>(traits::eof());
        return static_cast<pos_type>(m_position);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override
    {
        if (!(mode & std::ios_base::in) || !can_read() || position < pos_type(0)
            || static_cast<utility::size64_t>(position) > m_size)
            return static_cast<pos_type>(traits::eof());
        m_position = static_cast<size_t>(position);
        return position;
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode mode) override
    {
        switch (way) {
        case std::ios_base::beg: return seekpos(static_cast<pos_type>(offset), mode);
        case std::ios_base::cur: return seekpos(static_cast<pos_type>(static_cast<off_type>(m_position) + offset), mode);
        case std::ios_base::end: return seekpos(static_cast<pos_type>(static_cast<off_type>(m_size) + offset), mode);
        default: return static_cast<pos_type>(traits::eof());
        }
    }

    // The rest of the current piece, in place.
    bool acquire(uint8_t*& ptr, size_t& count) override
    {
        ptr = nullptr;
        count = 0;
        if (!can_read())
            return false;
        if (m_position < m_size) {
            const size_t index = SegmentAt(m_position);
            const size_t offset = m_position - m_starts[index];
            // The library only reads through the pointer.
            ptr = reinterpret_cast<uint8_t*>(const_cast<char*>(m_segments[index].constData())) + offset;
            count = static_cast<size_t>(m_segments[index].size()) - offset;
        }
        return true;
    }

    void release(uint8_t* ptr, size_t count) override
    {
        if (ptr != nullptr)
            m_position = (std::min)(m_position + count, m_size);
    }

protected:
    pplx::task<int_type> _putc(uint8_t) override { return pplx::task_from_result<int_type>(traits::eof()); }
    pplx::task<size_t> _putn(const uint8_t*, size_t) override { return pplx::task_from_result<size_t>(0); }
    uint8_t* _alloc(size_t) override { return nullptr; }
    void _commit(size_t) override {}
    pplx::task<bool> _sync() override { return pplx::task_from_result(true); }

    pplx::task<size_t> _getn(uint8_t* ptr, size_t count) override { return pplx::task_from_result(Read(ptr, count, true)); }
    size_t _scopy(uint8_t* ptr, size_t count) override { return Read(ptr, count, false); }

    pplx::task<int_type> _bumpc() override { return pplx::task_from_result(ReadByte(true)); }
    int_type _sbumpc() override { return ReadByte(true); }
    pplx::task<int_type> _getc() override { return pplx::task_from_result(ReadByte(false)); }
    int_type _sgetc() override { return ReadByte(false); }

    pplx::task<int_type> _nextc() override
    {
        if (m_position + 1 >= m_size) {
            m_position = m_size;
            return pplx::task_from_result<int_type>(traits::eof());
        }
        ++m_position;
        return pplx::task_from_result(ReadByte(false));
    }

    pplx::task<int_type> _ungetc() override
    {
        if (m_position == 0)
            return pplx::task_from_result<int_type>(traits::eof());
        --m_position;
        return pplx::task_from_result(ReadByte(false));
    }

private:
    // The piece that holds byte `position` (< m_size); empty pieces are passed over.
    size_t SegmentAt(size_t position) const
    {
        return static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), position) - m_starts.begin()) - 1;
    }

    size_t Read(uint8_t* ptr, size_t count, bool advance)
    {
        if (!can_read())
            return 0;
        size_t position = m_position;
        size_t copied = 0;
        while (copied < count && position < m_size) {
            const size_t index = SegmentAt(position);
            const size_t offset = position - m_starts[index];
            const size_t n = (std::min)(count - copied, static_cast<size_t>(m_segments[index].size()) - offset);
            std::memcpy(ptr + copied, m_segments[index].constData() + offset, n);
            copied += n;
            position += n;
        }
        if (advance)
            m_position = position;
        return copied;
    }

    int_type ReadByte(bool advance)
    {
        uint8_t value = 0;
        return Read(&value, 1, advance) == 1 ? static_cast<int_type>(value) : traits::eof();
    }

    const std::vector<QByteArray> m_segments;
    std::vector<size_t> m_starts;  // offset of each piece in the body
    size_t m_size = 0;
    size_t m_position = 0;
};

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

std::chrono::milliseconds UploadWorker::UploadTimeout()
{
    return std::chrono::milliseconds(g_uploadTimeoutMs.load());
}

void UploadWorker::SetUploadTimeout(std::chrono::milliseconds timeout)
{
    g_uploadTimeoutMs.store(timeout.count() > 0 ? timeout.count() : kDefaultUploadTimeout.count());
}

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
    std::vector<QByteArray> form = builder.BuildSegments();
    qint64 formSize = 0;
    for (const QByteArray& segment : form)
        formSize += segment.size();

    const std::wstring host = policy->Host();
    const auto fail = [&task, &host](const QString& reason) {
        // The reason comes from the HTTP library and names no form value:
        // those carry the policy's signature.
        LogError({QStringLiteral("storage upload failed. host: "), LoggableAddress(host), QStringLiteral(" error: "),
                  reason});
        task->SetState(UploadTask::Failed);
        return false;
    };

    std::unique_ptr<web::http::client::http_client> client;
    std::shared_ptr<web::http::http_request> req;
    try {
        const web::uri address(ToStringT(QString::fromStdWString(host)));
        web::http::client::http_client_config config;
        config.set_timeout(UploadTimeout());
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
    const concurrency::streams::streambuf<uint8_t> body(std::make_shared<SegmentsBuffer>(std::move(form)));
    req->set_body(body.create_istream(), static_cast<utility::size64_t>(formSize), U("text/plain; charset=utf-8"));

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
