#include "UploadWorker.h"

#include "DelimiterScanner.h"
#include "FileFormBuffer.h"

#include <HostServices/DebugMessageMgr.h>
#include <HostServices/HozLogObject.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/QivUploadPolicy.h>
#include <HostServices/ResponseWait.h>
#include <HostServices/StringUtil.h>
#include <HostServices/TlsHandshakeNote.h>
#include <HostServices/UrlEncoder.h>
#include <MultiPartForm/MultiPartFormBuilder.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/TlsTrust.h>

#include <cpprest/http_client.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kaduhoz {

namespace {

const wchar_t kAuthor[] = L"kaduhoz";
const wchar_t kDate[] = L"2026-12-22";
const wchar_t kBoundary[] = L"9431149156168";

// The library's 64 KiB steps cost a task round trip each; larger ones send a
// big form as fast as curl does.
constexpr size_t kSendChunkBytes = 1 << 20;
// The hash pass reads through one buffer of at most this size, whatever the file's.
constexpr qint64 kHashBlockBytes = 4 << 20;
// While transfer progress is on, the host's thread looks at the transfer this
// often, and reports a new value at most every kProgressInterval.
constexpr std::chrono::milliseconds kProgressSlice{20};
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr float kProgressStep = 0.001f;
// The longest back-off between two attempts, however many there are.
constexpr std::chrono::milliseconds kMaxBackOff{30000};
// How often a wait looks whether its task was cancelled.
constexpr std::chrono::milliseconds kCancelSlice{20};

void RegisterMetaTypes()
{
    static const int id = qRegisterMetaType<UploadWorker::WorkerState>("kaduhoz::UploadWorker::WorkerState");
    Q_UNUSED(id);
}

using tovi::StringUtil;

void LogError(std::initializer_list<HozLogObject> pieces)
{
    IHozLogger::Get()->LogError(HozLogObject(pieces));
}

void LogFileError(const QString& path, const QString& error)
{
    LogError({QStringLiteral("upload failed. file: "), path, QStringLiteral(" error: "), error});
}

// Sets the reason first, so that receivers of the state change can read it.
void Fail(UploadTask& task, const QString& reason)
{
    task.SetFailureReason(reason.toStdWString());
    task.SetState(UploadTask::Failed);
}

void FailCancelled(UploadTask& task)
{
    IHozLogger::Get()->LogInfo(HozLogObject{QStringLiteral("upload cancelled. file: "),
                                            QString::fromStdWString(task.FilePath())});
    Fail(task, QStringLiteral("cancelled"));
}

// Sleeps, in slices, until the time is up or the task is cancelled.
void SleepUnlessCancelled(const UploadTask& task, std::chrono::milliseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!task.IsCancelled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        std::this_thread::sleep_for((std::min)(kCancelSlice, left));
    }
}

QString Seconds(std::chrono::milliseconds duration)
{
    return QString::number(static_cast<double>(duration.count()) / 1000.0) + QStringLiteral(" s");
}

// "127.0.0.1:4711": the host and port of an address, never its user info.
QString HostName(const QString& address)
{
    const QUrl url(address);
    if (!url.isValid() || url.host().isEmpty())
        return UrlEncoder::LoggableAddress(address, false);
    return url.port() < 0 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

// Exponential back-off with jitter: the base doubled per attempt made, times
// a random factor in [0.5, 1.5) so that many clients do not retry in step.
std::chrono::milliseconds BackOff(int attemptsMade)
{
    const double base = static_cast<double>(UploadSettings::RetryBaseDelay().count());
    const double factor = 0.5 + QRandomGenerator::global()->generateDouble();
    const double delay = base * static_cast<double>(1u << (std::min)(attemptsMade - 1, 16)) * factor;
    return std::chrono::milliseconds(
        static_cast<long long>((std::min)(delay, static_cast<double>(kMaxBackOff.count()))));
}

void LogRetry(const QString& what, int nextAttempt, int attempts, const QString& reason)
{
    IHozLogger::Get()->LogWarn(HozLogObject{QStringLiteral("retrying %1 (attempt %2 of %3) after: ")
                                                .arg(what)
                                                .arg(nextAttempt)
                                                .arg(attempts),
                                            reason});
}

bool Got(const std::wstring& objectKey) { return !objectKey.empty(); }
bool Got(const std::shared_ptr<QivUploadPolicy>& policy) { return static_cast<bool>(policy); }

// Asks the store until it answers, fails for good or the attempts are spent;
// only a transient failure is tried again.
template <typename Call>
auto WithStoreRetries(UploadTask& task, const QivStoreClient& store, const QString& what, Call call)
{
    const int attempts = 1 + UploadSettings::RetryCount();
    for (int attempt = 1;; ++attempt) {
        task.SetAttempts((std::max)(task.Attempts(), attempt));
        auto result = call();
        if (Got(result) || attempt >= attempts || store.LastFailureKind() != QivStoreClient::FailureKind::Transient
            || task.IsCancelled())
            return result;
        LogRetry(what, attempt + 1, attempts, QString::fromStdWString(store.LastFailureReason()));
        SleepUnlessCancelled(task, BackOff(attempt));
        if (task.IsCancelled())
            return result;
    }
}

QByteArray DelimiterOf(const std::wstring& boundary)
{
    return QByteArray("--") + QString::fromStdWString(boundary).toUtf8();
}

std::wstring RandomBoundary()
{
    return QUuid::createUuid().toString(QUuid::Id128).toStdWString();
}

// One pass over the file through a reused buffer: its MD5 and whether each
// delimiter occurs in it. Reads at most expected + 1 bytes, so a file that
// grew is noticed without reading all of it.
struct HashPass
{
    bool read = false;        // read to its end without an error
    std::uint64_t bytes = 0;  // bytes read
    QByteArray md5Hex;
    std::vector<bool> found;  // one per delimiter
};

// A cancel of the task ends the pass early, unread.
HashPass ReadWhole(QFile& file, std::uint64_t expected, const std::vector<QByteArray>& delimiters,
                   const UploadTask* task = nullptr)
{
    HashPass pass;
    std::vector<std::unique_ptr<DelimiterScanner>> scanners;
    for (const QByteArray& delimiter : delimiters)
        scanners.push_back(std::make_unique<DelimiterScanner>(delimiter));
    QCryptographicHash hash(QCryptographicHash::Md5);
    const std::uint64_t limit = expected + 1;
    // No larger than the file needs: small files are the common case.
    std::vector<char> buffer(static_cast<size_t>((std::min)(static_cast<std::uint64_t>(kHashBlockBytes), limit)));
    for (;;) {
        const auto want = static_cast<qint64>((std::min)(static_cast<std::uint64_t>(buffer.size()), limit - pass.bytes));
        if (want == 0) {
            pass.read = true;
            break;
        }
        if (task && task->IsCancelled())
            break;
        const qint64 n = file.read(buffer.data(), want);
        if (n < 0)
            break;
        if (n == 0) {
            pass.read = true;
            break;
        }
        hash.addData(buffer.data(), static_cast<int>(n));
        for (auto& scanner : scanners)
            scanner->Feed(buffer.data(), static_cast<size_t>(n));
        pass.bytes += static_cast<std::uint64_t>(n);
    }
    pass.md5Hex = hash.result().toHex();
    for (const auto& scanner : scanners)
        pass.found.push_back(scanner->Found());
    return pass;
}

// Whether a delimiter occurs in the file, in a pass of its own.
bool FileContains(const QString& path, std::uint64_t size, const QByteArray& delimiter, bool& readable)
{
    QFile file(path);
    readable = file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (!readable)
        return false;
    const HashPass pass = ReadWhole(file, size, {delimiter});
    readable = pass.read && pass.bytes == size;
    return pass.found[0];
}

MultiPartFormBuilder MakeForm(const QivUploadPolicy::FormParameters& parameters, const std::wstring& fileName,
                              const std::wstring& boundary)
{
    MultiPartFormBuilder builder(boundary);
    for (const auto& parameter : parameters)
        builder.AddParameter(parameter.first, parameter.second);
    // The file's bytes come from the file as they are sent: the builder
    // writes the texts around an empty file piece.
    builder.AddFileBytes(fileName, QByteArray());
    return builder;
}

// "abc" of the ETag values "abc" and "\"abc\"".
QString EtagValue(const web::http::http_response& response)
{
    const auto found = response.headers().find(U("ETag"));
    if (found == response.headers().end())
        return QString();
    QString value = QString::fromStdString(utility::conversions::to_utf8string(found->second)).trimmed();
    if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
        value = value.mid(1, value.size() - 2);
    return value;
}

bool IsPlainMd5(const QString& text)
{
    if (text.size() != 32)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    }
    return true;
}

} // namespace

// What the hash pass learnt of the file.
struct UploadWorker::FileFacts
{
    QString path;
    std::uint64_t size = 0;
    bool fixedDelimiterFound = false;
    std::wstring spareBoundary;  // a random one, scanned for in the same pass
    bool spareDelimiterFound = false;
};

// A storage host's pool of keep-alive connections.
struct UploadWorker::StorageClient
{
    std::shared_ptr<web::http::client::http_client> http;
    bool used = false;  // has sent a request: its connections may have gone stale since
};

// How one storage POST ended.
struct UploadWorker::Attempt
{
    enum Verdict { Stored, Transient, Permanent };
    Verdict verdict = Permanent;
    bool connectionBroke = false;  // the exchange broke before any answer came
    QString reason;       // for FailureReason and the retry entry
    QString storageError; // non-empty: the storage entry's error text
    QString fileError;    // non-empty: the file entry's error text
};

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
        task->SetFailureReason(std::wstring());
        task->SetAttempts(0);
        task->SetBytesSent(0);
        if (!task->BeginRun()) {
            FailCancelled(*task);
            return;
        }
        ReadAndDispatch(task);
        task->EndRun();
        return;
    } catch (const std::exception& e) {
        reason = QString::fromUtf8(e.what());
    } catch (...) {
        reason = QStringLiteral("unknown error");
    }
    try {
        LogError({QStringLiteral("upload failed. file: "),
                  task ? QString::fromStdWString(task->FilePath()) : QString(), QStringLiteral(" error: "), reason});
        if (task) {
            Fail(*task, QStringLiteral("unexpected error: ") + reason);
            task->EndRun();
        }
    } catch (...) {
        // Nothing more can be done for this task.
    }
}

void UploadWorker::ReadAndDispatch(const std::shared_ptr<UploadTask>& task)
{
    if (task->FilePath().empty()) {
        Fail(*task, QStringLiteral("no file path"));
        return;
    }
    QFile file(QString::fromStdWString(task->FilePath()));
    if (!file.exists()) {
        Fail(*task, QStringLiteral("the file does not exist"));
        return;
    }
    // A FIFO would block the read for ever, a device never end: only a
    // regular file is read at all.
    if (!UploadTask::IsRegularFile(task->FilePath())) {
        Fail(*task, QStringLiteral("not a regular file"));
        return;
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        Fail(*task, QStringLiteral("the file cannot be opened"));
        return;
    }

    // The size is taken once; the bytes read must be exactly that many, now
    // and again while they are sent, or the file is not the one described.
    const qint64 size = file.size();
    FileFacts facts;
    facts.path = file.fileName();
    facts.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    facts.spareBoundary = RandomBoundary();
    const HashPass pass =
        ReadWhole(file, facts.size, {DelimiterOf(kBoundary), DelimiterOf(facts.spareBoundary)}, task.get());
    file.close();
    if (task->IsCancelled()) {
        FailCancelled(*task);
        return;
    }
    if (!pass.read || pass.bytes != facts.size) {
        LogFileError(file.fileName(),
                     !pass.read              ? QStringLiteral("read %1 of %2 bytes").arg(pass.bytes).arg(facts.size)
                     : pass.bytes > facts.size ? QStringLiteral("the file changed while it was read (more bytes than "
                                                                "its size of %1)").arg(facts.size)
                                               : QStringLiteral("the file changed while it was read (%1 of %2 bytes)")
                                                     .arg(pass.bytes)
                                                     .arg(facts.size));
        Fail(*task, QStringLiteral("the file changed while it was read"));
        return;
    }
    facts.fixedDelimiterFound = pass.found[0];
    facts.spareDelimiterFound = pass.found[1];

    const std::wstring md5 = QString::fromLatin1(pass.md5Hex).toStdWString();
    if (md5.empty()) {
        Fail(*task, QStringLiteral("the digest cannot be computed"));
        return;
    }

    if (!m_spQivStoreClient) {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadWorker::DoWork", L"m_spQivStoreClient为空", kAuthor, kDate);
        return;
    }

    const std::wstring objectKey = WithStoreRetries(*task, *m_spQivStoreClient, QStringLiteral("the store lookup"),
                                                    [&] { return m_spQivStoreClient->GetObjectKeyByHttp(md5); });
    if (task->IsCancelled()) {
        FailCancelled(*task);
        return;
    }
    if (!objectKey.empty()) {
        // Stored already: nothing to post.
        if (!task->EndRun()) {
            FailCancelled(*task);
            return;
        }
        task->SetProgress(1.0f);
        PrepareCallbackBody(task, objectKey, md5);
        return;
    }
    DoUpload(task, facts, md5);
}

std::shared_ptr<UploadWorker::StorageClient> UploadWorker::StorageClientFor(const std::wstring& authority)
{
    // A change of the time-out or of the trusted CAs makes a new pool.
    const std::chrono::milliseconds timeout = UploadSettings::StorageTimeout();
    const std::wstring key = std::to_wstring(timeout.count()) + L' ' + UploadSettings::CaCertificatesFile() + L' ' + authority;
    const auto found = m_storageClients.find(key);
    if (found != m_storageClients.end())
        return found->second;
    web::http::client::http_client_config config;
    config.set_timeout(timeout);
    TlsTrust::Apply(config);
    TlsHandshakeNote::Watch(config);
    config.set_chunksize(kSendChunkBytes);
    auto client = std::make_shared<StorageClient>();
    client->http = std::make_shared<web::http::client::http_client>(
        web::uri(StringUtil::ToStringT(QString::fromStdWString(authority))), config);
    m_storageClients.emplace(key, client);
    return client;
}

bool UploadWorker::DoUpload(std::shared_ptr<UploadTask> task, const FileFacts& file, const std::wstring& md5)
{
    if (!m_spQivStoreClient || !task) {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadWorker::DoUpload", L"m_spQivStoreClient为空", kAuthor, kDate);
        return false;
    }

    const std::shared_ptr<QivUploadPolicy> policy =
        WithStoreRetries(*task, *m_spQivStoreClient, QStringLiteral("the upload policy request"),
                         [&] { return m_spQivStoreClient->GetUploadPolicyByHttp(md5, task->TargetName()); });
    if (task->IsCancelled()) {
        FailCancelled(*task);
        return false;
    }
    if (!policy) {
        const std::wstring reason = m_spQivStoreClient->LastFailureReason();
        Fail(*task, reason.empty() ? QStringLiteral("the store service gave no upload policy")
                                   : QString::fromStdWString(reason));
        return false;
    }

    // The fixed boundary is kept unless its delimiter occurs in the content,
    // where it would cut the body short; then a random one is used. The hash
    // pass looked for both in the file already.
    std::wstring boundary = kBoundary;
    bool inFile = file.fixedDelimiterFound;
    MultiPartFormBuilder builder = MakeForm(policy->GetFormParameters(), task->TargetName(), boundary);
    if (inFile || builder.ContainsDelimiter()) {
        boundary = file.spareBoundary;
        inFile = file.spareDelimiterFound;
        for (;;) {
            builder = MakeForm(policy->GetFormParameters(), task->TargetName(), boundary);
            if (!inFile && !builder.ContainsDelimiter())
                break;
            boundary = RandomBoundary();
            bool readable = true;
            inFile = FileContains(file.path, file.size, DelimiterOf(boundary), readable);
            if (!readable) {
                LogFileError(file.path, QStringLiteral("the file changed while it was read"));
                Fail(*task, QStringLiteral("the file changed while it was read"));
                return false;
            }
        }
    }
    const std::vector<QByteArray> form = builder.BuildSegments();

    const std::wstring host = policy->Host();
    const QString loggable = UrlEncoder::LoggableAddress(QString::fromStdWString(host), false);
    const QString hostName = HostName(QString::fromStdWString(host));
    const auto fail = [&task, &loggable](const QString& error, const QString& reason) {
        // The error comes from the HTTP library and names no form value:
        // those carry the policy's signature.
        LogError({QStringLiteral("storage upload failed. host: "), loggable, QStringLiteral(" error: "), error});
        Fail(*task, reason);
        return false;
    };

    std::shared_ptr<StorageClient> client;  // shared with the worker's pool
    std::wstring relativeUri;
    try {
        const web::uri address(StringUtil::ToStringT(QString::fromStdWString(host)));
        if (address.scheme() != U("http") && address.scheme() != U("https"))
            throw std::invalid_argument("URI scheme must be 'http' or 'https'");
        client = StorageClientFor(QString::fromStdString(utility::conversions::to_utf8string(
                                                             address.authority().to_string()))
                                      .toStdWString());
        // Sent to the address exactly as the policy gives it: its path and
        // query on the host's connection.
        web::uri_builder relative;
        relative.set_path(address.path());
        relative.set_query(address.query());
        relativeUri = QString::fromStdString(utility::conversions::to_utf8string(relative.to_string())).toStdWString();
    } catch (const web::uri_exception&) {
        // Its text repeats the whole address, user info and query included.
        return fail(QStringLiteral("the address is not a valid URI"),
                    QStringLiteral("the storage address is not a valid URI"));
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()), QStringLiteral("the storage address is not usable"));
    }

    task->SetState(UploadTask::Uploading);

    const int attempts = 1 + UploadSettings::RetryCount();
    Attempt outcome;
    bool sentAgain = false;
    for (int attempt = 1;; ++attempt) {
        task->SetAttempts((std::max)(task->Attempts(), attempt));
        const bool reused = client->used;
        client->used = true;
        outcome = PostOnce(*task, *client->http, relativeUri, file, form, boundary, md5, hostName);
        // A kept connection the host closed while it lay idle breaks as soon
        // as the body goes out on it: that is no attempt of this upload, so
        // the form goes once more, on a new connection, unannounced.
        if (outcome.connectionBroke && reused && !sentAgain) {
            sentAgain = true;
            --attempt;
            continue;
        }
        if (outcome.verdict != Attempt::Transient || attempt >= attempts)
            break;
        LogRetry(QStringLiteral("the storage upload to ") + hostName, attempt + 1, attempts, outcome.reason);
        SleepUnlessCancelled(*task, BackOff(attempt));
        if (task->IsCancelled())
            break;
    }
    // The outcome of a cancelled task is settled here; it builds no body.
    if (task->IsCancelled() || (outcome.verdict == Attempt::Stored && !task->EndRun())) {
        FailCancelled(*task);
        return false;
    }

    if (outcome.verdict != Attempt::Stored) {
        if (!outcome.fileError.isEmpty())
            LogFileError(file.path, outcome.fileError);
        if (!outcome.storageError.isEmpty())
            return fail(outcome.storageError, outcome.reason);
        Fail(*task, outcome.reason);
        return false;
    }
    if (UploadSettings::TransferProgress())
        task->SetProgress(1.0f);
    return PrepareCallbackBody(task, policy->ObjectKey(), md5);
}

UploadWorker::Attempt UploadWorker::PostOnce(UploadTask& task, web::http::client::http_client& client,
                                             const std::wstring& relativeUri, const FileFacts& file,
                                             const std::vector<QByteArray>& form, const std::wstring& boundary,
                                             const std::wstring& md5, const QString& hostName)
{
    Attempt attempt;
    const QByteArray& head = form.front();
    const QByteArray& tail = form.back();
    // Each attempt reads the file anew, from its start.
    const auto body = std::make_shared<FileFormBuffer>(head, file.path, file.size, tail);
    if (!body->OpenFile()) {
        attempt.reason = QStringLiteral("the file cannot be opened");
        attempt.fileError = QStringLiteral("the file cannot be opened to be sent");
        return attempt;
    }
    const utility::size64_t formSize = body->size();

    web::http::http_request request(web::http::methods::POST);
    request.set_request_uri(web::uri(StringUtil::ToStringT(QString::fromStdWString(relativeUri))));
    // The headers go in before the body: added afterwards they would be
    // joined to the body's default text type and length.
    request.headers().add(U("Content-Type"), StringUtil::ToStringT(QStringLiteral("multipart/form-data; boundary=%1")
                                                           .arg(QString::fromStdWString(boundary))));
    request.headers().add(U("Content-Length"), StringUtil::ToStringT(QString::number(formSize, 10)));
    const concurrency::streams::streambuf<uint8_t> stream(body);
    request.set_body(stream.create_istream(), formSize, U("text/plain; charset=utf-8"));
    // Bytes of the body on the wire so far, written on the library's threads.
    const auto uploaded = std::make_shared<std::atomic<std::uint64_t>>(0);
    request.set_progress_handler([uploaded](web::http::message_direction::direction direction, utility::size64_t bytes) {
        if (direction == web::http::message_direction::upload)
            uploaded->store(bytes, std::memory_order_relaxed);
    });

    const std::chrono::milliseconds deadline = UploadSettings::BlockingDeadline(formSize);
    const auto until = ResponseWait::After(deadline);
    pplx::cancellation_token_source cancel;
    pplx::task<web::http::http_response> pending;
    try {
        pending = client.request(request, cancel.get_token());
    } catch (const std::exception& e) {
        attempt.verdict = Attempt::Transient;
        attempt.reason = QStringLiteral("connection to ") + hostName + QStringLiteral(" failed: ") + QString::fromUtf8(e.what());
        attempt.storageError = QString::fromUtf8(e.what());
        return attempt;
    }

    const ResponseWait wait(pending);
    bool answered = false;
    if (UploadSettings::TransferProgress()) {
        // From the host's thread, in slices: the fraction of the file's bytes
        // sent, never above 1.0, never going back, at most every interval.
        const auto headBytes = static_cast<std::uint64_t>(head.size());
        auto lastReport = ResponseWait::Clock::time_point();
        for (;;) {
            answered = wait.WaitFor(kProgressSlice);
            if (answered || ResponseWait::Clock::now() >= until || task.IsCancelled())
                break;
            const std::uint64_t onWire = uploaded->load(std::memory_order_relaxed);
            const std::uint64_t fileSent = (std::min)(onWire > headBytes ? onWire - headBytes : 0, file.size);
            task.SetBytesSent(fileSent);
            const auto now = ResponseWait::Clock::now();
            if (file.size == 0 || now - lastReport < kProgressInterval)
                continue;
            const float fraction = (std::min)(1.0f, static_cast<float>(static_cast<double>(fileSent)
                                                                       / static_cast<double>(file.size)));
            if (fraction - task.Progress() >= kProgressStep) {
                task.SetProgress(fraction);
                lastReport = now;
            }
        }
    } else {
        while (!(answered = wait.WaitUntil((std::min)(until, ResponseWait::Clock::now() + kCancelSlice)))
               && ResponseWait::Clock::now() < until && !task.IsCancelled()) {
        }
    }

    if (!answered) {
        // Cancelling closes the connection; the library then ends the task soon.
        cancel.cancel();
        wait.WaitFor(std::chrono::seconds(10));
        if (task.IsCancelled()) {
            attempt.reason = QStringLiteral("cancelled");
            return attempt;
        }
        attempt.verdict = Attempt::Transient;
        attempt.reason = QStringLiteral("storage host ") + hostName + QStringLiteral(" timed out after ") + Seconds(deadline);
        attempt.storageError = QStringLiteral("no answer within the deadline of ") + Seconds(deadline);
        return attempt;
    }

    web::http::http_response response;
    try {
        response = pending.get();
    } catch (const std::exception& e) {
        if (body->Result().changed) {
            attempt.reason = QStringLiteral("the file changed while it was sent");
            attempt.fileError = QStringLiteral("the file changed while it was sent (it ended early)");
            return attempt;
        }
        // Refused, reset, timed out: the exchange broke on the way, which
        // another try may not meet.
        attempt.verdict = Attempt::Transient;
        // A refused certificate says why only in the note of the client.
        const QString what = QString::fromUtf8(e.what()) + TlsHandshakeNote::TakeDetail(client.client_config());
        attempt.storageError = what;
        const auto* http = dynamic_cast<const web::http::http_exception*>(&e);
        attempt.connectionBroke = !(http && http->error_code() == std::errc::timed_out);
        if (http && http->error_code() == std::errc::connection_refused)
            attempt.reason = QStringLiteral("connection refused by ") + hostName;
        else if (http && http->error_code() == std::errc::timed_out)
            attempt.reason = QStringLiteral("storage host ") + hostName + QStringLiteral(" timed out after ")
                             + Seconds(UploadSettings::StorageTimeout());
        else
            attempt.reason = QStringLiteral("connection to ") + hostName + QStringLiteral(" failed: ") + what;
        return attempt;
    }

    const web::http::status_code status = response.status_code();
    if (status != web::http::status_codes::OK) {
        attempt.verdict = status == 429 || status >= 500 ? Attempt::Transient : Attempt::Permanent;
        attempt.reason = QStringLiteral("storage host %1 answered HTTP %2").arg(hostName).arg(status);
        return attempt;
    }

    // The whole body went out before the answer came.
    task.SetBytesSent(file.size);
    // The bytes sent must be those hashed before: all of them, the same
    // digest, and the file still of its size now that the send is over.
    const FileFormBuffer::Sent sent = body->Result();
    const qint64 sizeNow = QFileInfo(file.path).size();
    if (!sent.whole || sent.md5Hex != QString::fromStdWString(md5).toLatin1()
        || sizeNow != static_cast<qint64>(file.size)) {
        attempt.reason = QStringLiteral("the file changed while it was sent");
        attempt.fileError = !sent.whole || sent.md5Hex != QString::fromStdWString(md5).toLatin1()
                                ? QStringLiteral("the file changed while it was sent (its MD5 differs)")
                                : QStringLiteral("the file changed while it was sent (%1 bytes, was %2)")
                                      .arg(sizeNow)
                                      .arg(file.size);
        return attempt;
    }
    // A plain MD5 as ETag says what the storage holds; a multipart one
    // ("...-N") or none says nothing about it.
    const QString etag = EtagValue(response);
    if (IsPlainMd5(etag) && etag.toLower() != QString::fromStdWString(md5)) {
        attempt.reason = QStringLiteral("the storage host holds other bytes than were sent");
        attempt.fileError = QStringLiteral("the storage host's ETag %1 is not the file's MD5 %2")
                                .arg(etag, QString::fromStdWString(md5));
        return attempt;
    }
    attempt.verdict = Attempt::Stored;
    return attempt;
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
