#include "UploadWorker.h"

#include "DelimiterScanner.h"
#include "FileFormBuffer.h"
#include "Md5Digest.h"
#include "OpenedFile.h"
#include "PolicyDocument.h"
#include "ReadAhead.h"
#include "StorageErrorDocument.h"

#include <HostServices/DebugMessageMgr.h>
#include <HostServices/HozLogObject.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/QivUploadPolicy.h>
#include <HostServices/StringUtil.h>
#include <HostServices/TextFormat.h>
#include <HostServices/TlsHandshakeNote.h>
#include <HostServices/TransportFailure.h>
#include <HostServices/UrlEncoder.h>
#include <MultiPartForm/MultiPartFormBuilder.h>
#include <Transport/HttpExchange.h>
#include <Transport/TransportFactory.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>

#include <cpprest/http_client.h>

#include <QDateTime>
#include <QFile>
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

// The hash pass reads through one buffer of at most this size, whatever the
// file's: small enough to stay in the processor's cache between the read
// and the digest, large enough that reading is a small part of the pass.
constexpr qint64 kHashBlockBytes = 1 << 20;
// While transfer progress is on, a new value is reported at most this often.
constexpr std::chrono::milliseconds kProgressInterval{100};
constexpr float kProgressStep = 0.001f;
// The longest back-off between two attempts, however many there are.
constexpr std::chrono::milliseconds kMaxBackOff{30000};
// Of a storage answer other than 200, no more than this is looked at: enough
// for any error document.
constexpr int kMaxRefusalBytes = 64 * 1024;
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

using Text = TextFormat;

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

// "retrying <what> (attempt N of M) in 1.2 s after: <reason>", then the wait.
void RetryAfter(const UploadTask& task, const QString& what, int attemptsMade, int attempts, const QString& reason)
{
    const std::chrono::milliseconds delay = BackOff(attemptsMade);
    IHozLogger::Get()->LogWarn(HozLogObject{QStringLiteral("retrying %1 (attempt %2 of %3) in %4 after: ")
                                                .arg(what)
                                                .arg(attemptsMade + 1)
                                                .arg(attempts)
                                                .arg(Text::RoundedSeconds(delay)),
                                            reason});
    SleepUnlessCancelled(task, delay);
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
        RetryAfter(task, what, attempt, attempts, QString::fromStdWString(store.LastFailureReason()));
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

// Without `hash`, only the delimiters are looked for: the file of a digest
// the host gave, which is hashed as it is sent instead. `task`, when given,
// learns the bytes hashed as they go, and a cancel of it ends the pass early.
HashPass ReadWhole(OpenedFile& file, std::uint64_t expected, const std::vector<QByteArray>& delimiters,
                   bool hash = true, UploadTask* task = nullptr)
{
    HashPass pass;
    Md5Digest md5;
    const std::uint64_t limit = expected + 1;
    // No larger than the file needs: small files are the common case.
    const auto blockBytes = static_cast<size_t>((std::min)(static_cast<std::uint64_t>(kHashBlockBytes), limit));
    ReadAhead blocks(file, limit, blockBytes, delimiters);
    for (;;) {
        if (task && task->IsCancelled())
            break;
        const char* data = nullptr;
        const qint64 n = blocks.Next(data);
        if (n < 0)
            break;
        if (n == 0) {
            pass.read = true;
            break;
        }
        if (hash)
            md5.AddData(data, static_cast<std::size_t>(n));
        pass.bytes += static_cast<std::uint64_t>(n);
        if (hash && task)
            task->SetBytesHashed(pass.bytes);
    }
    if (hash)
        pass.md5Hex = md5.HexResult();
    pass.found = blocks.Found();
    return pass;
}

// Whether a delimiter occurs in the file, in a pass of its own over the
// file already open.
bool FileContains(OpenedFile& file, std::uint64_t size, const QByteArray& delimiter, bool& readable)
{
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
QString EtagValue(const std::string& field)
{
    QString value = QString::fromStdString(field).trimmed();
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
    std::shared_ptr<OpenedFile> opened;  // shared with each send; the path is not opened again
    std::uint64_t size = 0;
    bool fixedDelimiterFound = false;
    std::wstring spareBoundary;  // a random one, scanned for in the same pass
    bool spareDelimiterFound = false;
};

// A storage host's client, with its kept connection.
struct UploadWorker::StorageClient
{
    std::shared_ptr<HttpExchange> exchange;
    bool sentBefore = false;  // its connections may have gone stale since
    // Its last stored file was proven by a plain-MD5 ETag: the next send to
    // it takes no digest of its own, and one answer without such an ETag
    // ends that.
    bool etagProves = false;
};

// One policy made ready to post: its form, the connection to its host and
// the names the texts use.
struct UploadWorker::Target
{
    std::shared_ptr<QivUploadPolicy> policy;
    std::shared_ptr<StorageClient> client;  // shared with the worker's pool
    std::wstring relativeUri;
    std::wstring boundary;
    std::vector<QByteArray> form;  // the text before the file, the text after it
    QString loggable;              // the address without user info, for the log
    QString hostName;              // "host:port", for reasons
};

// How one storage POST ended.
struct UploadWorker::Attempt
{
    enum Verdict { Stored, Transient, Permanent };
    Verdict verdict = Permanent;
    bool connectionBroke = false;  // the exchange broke before any answer came
    bool renewable = false;        // the storage refused the policy: a fresh one may pass
    bool unproven = false;         // stored, but neither the digest of the send nor an ETag proves the bytes
    bool provedByEtag = false;     // stored, and its plain-MD5 ETag is the hash pass's digest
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
        task->SetBytesHashed(0);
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
    // Opened once: the hash pass and every send read this same handle, so
    // a path swapped meanwhile (for a FIFO, say) is never opened.
    OpenedFile::Outcome opening = OpenedFile::Outcome::Unreadable;
    const std::shared_ptr<OpenedFile> opened = OpenedFile::Open(file.fileName(), opening);
    if (!opened) {
        Fail(*task, opening == OpenedFile::Outcome::NotRegular ? QStringLiteral("not a regular file")
                    : opening == OpenedFile::Outcome::Replaced ? QStringLiteral("the file changed while it was read")
                                                               : QStringLiteral("the file cannot be opened"));
        return;
    }

    // The size is taken once; the bytes read must be exactly that many, now
    // and again while they are sent, or the file is not the one described.
    FileFacts facts;
    facts.path = file.fileName();
    facts.opened = opened;
    facts.size = opened->Size();
    facts.spareBoundary = RandomBoundary();
    const std::vector<QByteArray> delimiters = {DelimiterOf(kBoundary), DelimiterOf(facts.spareBoundary)};
    // One pass over the opened file: whether the delimiters occur in it, and
    // its digest when `hash`. False when the task has ended meanwhile: it
    // was cancelled, or the file changed.
    const auto readPass = [&](bool hash, HashPass& pass) {
        pass = ReadWhole(*opened, facts.size, delimiters, hash, task.get());
        if (task->IsCancelled()) {
            FailCancelled(*task);
            return false;
        }
        if (!pass.read || pass.bytes != facts.size) {
            LogFileError(file.fileName(),
                         !pass.read ? QStringLiteral("read %1 of %2 bytes").arg(pass.bytes).arg(facts.size)
                         : pass.bytes > facts.size
                             ? QStringLiteral("the file changed while it was read (more bytes than its size of %1)")
                                   .arg(facts.size)
                             : QStringLiteral("the file changed while it was read (%1 of %2 bytes)")
                                   .arg(pass.bytes)
                                   .arg(facts.size));
            Fail(*task, QStringLiteral("the file changed while it was read"));
            return false;
        }
        facts.fixedDelimiterFound = pass.found[0];
        facts.spareDelimiterFound = pass.found[1];
        return true;
    };

    // A digest the host gave stands in for the hash pass: a stored file is
    // not read at all (unless the host asked for it to be confirmed); one
    // that is posted is hashed as it is sent, and a digest other than the
    // host's fails the upload.
    std::wstring knownMd5 = task->KnownMd5();
    std::wstring md5 = knownMd5;
    HashPass pass;
    const auto hash = [&] {
        if (!readPass(true, pass))
            return false;
        md5 = QString::fromLatin1(pass.md5Hex).toStdWString();
        if (md5.empty()) {
            Fail(*task, QStringLiteral("the digest cannot be computed"));
            return false;
        }
        return true;
    };
    if (!knownMd5.empty())
        task->SetBytesHashed(facts.size);
    else if (!hash())
        return;

    if (!m_spQivStoreClient) {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadWorker::DoWork", L"m_spQivStoreClient为空", kAuthor, kDate);
        return;
    }

    std::wstring objectKey;
    // False when the task has ended: cancelled, or the store could not say.
    const auto lookUp = [&] {
        objectKey = task->SkipStoreLookup()
                        ? std::wstring()
                        : WithStoreRetries(*task, *m_spQivStoreClient, QStringLiteral("the store lookup"), [&] {
                              return m_spQivStoreClient->GetObjectKeyByHttp(md5, [&] { return task->IsCancelled(); });
                          });
        if (task->IsCancelled()) {
            FailCancelled(*task);
            return false;
        }
        if (objectKey.empty() && !task->SkipStoreLookup() && UploadSettings::EndOnFailedLookup()
            && m_spQivStoreClient->LastFailureKind() != QivStoreClient::FailureKind::None) {
            // The store could not say whether it holds the file: a policy asked
            // of the same store would most likely fail the same way.
            const std::wstring reason = m_spQivStoreClient->LastFailureReason();
            Fail(*task, reason.empty() ? QStringLiteral("the store lookup failed") : QString::fromStdWString(reason));
            return false;
        }
        return true;
    };
    if (!lookUp())
        return;
    if (!objectKey.empty() && !knownMd5.empty() && task->ConfirmKnownMd5IfStored()) {
        // The known digest may be of bytes the file no longer holds: those
        // it holds now decide what is registered.
        if (!hash())
            return;
        if (md5 != knownMd5) {
            knownMd5.clear();
            task->SetKnownMd5(std::wstring());
            if (!lookUp())
                return;
        }
        knownMd5.clear();  // read once: the pass serves the post too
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
    if (!knownMd5.empty() && !readPass(false, pass))
        return;
    DoUpload(task, facts, md5);
}

std::shared_ptr<UploadWorker::StorageClient> UploadWorker::StorageClientFor(const std::wstring& authority)
{
    // A change of a setting the transport reads makes a new pool.
    const std::string base = QString::fromStdWString(authority).toStdString();
    const std::wstring key = QString::fromStdString(TransportFactory::PoolKey(TransportFactory::Leg::Storage, base)).toStdWString();
    const auto found = m_storageClients.find(key);
    if (found != m_storageClients.end())
        return found->second;
    auto client = std::make_shared<StorageClient>();
    // The configuration first: a proxy setting that does not parse is
    // refused here, as the storage address that cannot be used.
    client->exchange = TransportFactory::Exchange(base, TransportFactory::CpprestConfig(TransportFactory::Leg::Storage, base));
    m_storageClients.emplace(key, client);
    return client;
}

std::shared_ptr<QivUploadPolicy> UploadWorker::FetchPolicy(UploadTask& task, const std::wstring& md5)
{
    const std::shared_ptr<QivUploadPolicy> policy =
        WithStoreRetries(task, *m_spQivStoreClient, QStringLiteral("the upload policy request"),
                         [&] {
                             return m_spQivStoreClient->GetUploadPolicyByHttp(md5, task.TargetName(),
                                                                              [&] { return task.IsCancelled(); });
                         });
    if (task.IsCancelled()) {
        FailCancelled(task);
        return nullptr;
    }
    if (!policy) {
        const std::wstring reason = m_spQivStoreClient->LastFailureReason();
        Fail(task, reason.empty() ? QStringLiteral("the store service gave no upload policy")
                                  : QString::fromStdWString(reason));
    }
    return policy;
}

bool UploadWorker::PrepareTarget(UploadTask& task, const FileFacts& file, std::shared_ptr<QivUploadPolicy> policy,
                                 Target& target, QString& error, QString& reason)
{
    target.policy = std::move(policy);
    const std::wstring host = target.policy->Host();
    target.loggable = UrlEncoder::LoggableAddress(QString::fromStdWString(host), false);
    target.hostName = Text::HostName(QString::fromStdWString(host));

    // The fixed boundary is kept unless its delimiter occurs in the content,
    // where it would cut the body short; then a random one is used. The hash
    // pass looked for both in the file already.
    const QivUploadPolicy::FormParameters parameters = target.policy->GetFormParameters();
    std::wstring boundary = kBoundary;
    bool inFile = file.fixedDelimiterFound;
    MultiPartFormBuilder builder = MakeForm(parameters, task.TargetName(), boundary);
    if (inFile || builder.ContainsDelimiter()) {
        boundary = file.spareBoundary;
        inFile = file.spareDelimiterFound;
        for (;;) {
            builder = MakeForm(parameters, task.TargetName(), boundary);
            if (!inFile && !builder.ContainsDelimiter())
                break;
            boundary = RandomBoundary();
            bool readable = true;
            inFile = FileContains(*file.opened, file.size, DelimiterOf(boundary), readable);
            if (!readable) {
                LogFileError(file.path, QStringLiteral("the file changed while it was read"));
                reason = QStringLiteral("the file changed while it was read");
                return false;
            }
        }
    }
    target.boundary = boundary;
    target.form = builder.BuildSegments();

    try {
        const web::uri address(StringUtil::ToStringT(QString::fromStdWString(host)));
        if (address.scheme() != U("http") && address.scheme() != U("https"))
            throw std::invalid_argument("URI scheme must be 'http' or 'https'");
        target.client = StorageClientFor(
            QString::fromStdString(utility::conversions::to_utf8string(address.authority().to_string())).toStdWString());
        // Sent to the address exactly as the policy gives it: its path and
        // query on the host's connection.
        web::uri_builder relative;
        relative.set_path(address.path());
        relative.set_query(address.query());
        target.relativeUri =
            QString::fromStdString(utility::conversions::to_utf8string(relative.to_string())).toStdWString();
    } catch (const web::uri_exception&) {
        // Its text repeats the whole address, user info and query included.
        error = QStringLiteral("the address is not a valid URI");
        reason = QStringLiteral("the storage address is not a valid URI");
        return false;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        reason = QStringLiteral("the storage address is not usable");
        return false;
    }
    return true;
}

bool UploadWorker::DoUpload(std::shared_ptr<UploadTask> task, const FileFacts& file, const std::wstring& md5)
{
    if (!m_spQivStoreClient || !task) {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadWorker::DoUpload", L"m_spQivStoreClient为空", kAuthor, kDate);
        return false;
    }

    std::shared_ptr<QivUploadPolicy> policy = FetchPolicy(*task, md5);
    if (!policy)
        return false;

    Target target;
    const auto fail = [&task, &target](const QString& error, const QString& reason) {
        // The error names no form value: those carry the policy's signature.
        if (!error.isEmpty())
            LogError({QStringLiteral("storage upload failed. host: "), target.loggable, QStringLiteral(" error: "),
                      error});
        Fail(*task, reason);
        return false;
    };
    // The storage would refuse a file outside the policy's size range, but
    // only once all of it has been sent.
    if (UploadSettings::CheckSizeRange()) {
        const QString refusal = PolicyDocument::Of(policy->GetFormParameters()).SizeRefusal(file.size);
        if (!refusal.isEmpty()) {
            target.loggable = UrlEncoder::LoggableAddress(QString::fromStdWString(policy->Host()), false);
            return fail(refusal, refusal);
        }
    }
    QString error;
    QString reason;
    if (!PrepareTarget(*task, file, policy, target, error, reason))
        return fail(error, reason);

    task->SetState(UploadTask::Uploading);

    const int attempts = 1 + UploadSettings::RetryCount();
    const bool renew = UploadSettings::RenewPolicy() && attempts > 1;
    bool renewed = false;
    Attempt outcome;
    bool sentAgain = false;
    for (int attempt = 1;; ++attempt) {
        task->SetAttempts((std::max)(task->Attempts(), attempt));
        // A policy that expired while the last attempt ran, or the backoff
        // slept, would be refused: a fresh one goes instead.
        if (renew && attempt > 1
            && (outcome.renewable || PolicyDocument::Of(target.policy->GetFormParameters())
                                         .ExpiredAt(QDateTime::currentDateTimeUtc()))) {
            policy = FetchPolicy(*task, md5);
            if (!policy)
                return false;
            if (!PrepareTarget(*task, file, policy, target, error, reason))
                return fail(error, reason);
        }
        const bool reused = target.client->sentBefore;
        target.client->sentBefore = true;
        outcome = PostOnce(*task, target, file, md5);
        if (outcome.verdict == Attempt::Stored)
            target.client->etagProves = outcome.provedByEtag;
        // Sent without a digest to a host whose ETag did not come this time:
        // sent again, hashed as it goes. No attempt of the upload, and at
        // most once, as the host's ETag is no longer counted on.
        if (outcome.unproven && target.client->etagProves) {
            target.client->etagProves = false;
            --attempt;
            continue;
        }
        // A kept connection the host closed while it lay idle breaks as soon
        // as the body goes out on it: that is no attempt of this upload, so
        // the form goes once more, on a new connection, unannounced.
        if (outcome.connectionBroke && reused && !sentAgain) {
            sentAgain = true;
            --attempt;
            continue;
        }
        if (attempt >= attempts)
            break;
        if (outcome.renewable && renew && !renewed) {
            // Once only: a second refusal of a fresh policy is the storage's answer.
            renewed = true;
            RetryAfter(*task, QStringLiteral("the storage upload to ") + target.hostName + QStringLiteral(" with a fresh policy"),
                       attempt, attempts, outcome.reason);
            continue;
        }
        outcome.renewable = false;
        if (outcome.verdict != Attempt::Transient)
            break;
        RetryAfter(*task, QStringLiteral("the storage upload to ") + target.hostName, attempt, attempts, outcome.reason);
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
    return PrepareCallbackBody(task, target.policy->ObjectKey(), md5);
}

UploadWorker::Attempt UploadWorker::PostOnce(UploadTask& task, const Target& target, const FileFacts& file,
                                             const std::wstring& md5)
{
    // Each attempt reads the file anew, from its start. Where the host's
    // plain-MD5 ETag is to prove the bytes, as it did before, they are not
    // hashed again; else they are hashed on this thread as they are read,
    // whatever the file's size: the send waits for its digest either way,
    // and a digest thread trailing it cost two hand-offs a step.
    const FileFormBuffer::Digest digest =
        target.client->etagProves ? FileFormBuffer::Digest::None : FileFormBuffer::Digest::Inline;
    FileFormBuffer body(target.form.front(), file.opened, target.form.back(), digest);
    const std::uint64_t formSize = body.Size();
    const auto headBytes = static_cast<std::uint64_t>(target.form.front().size());

    HttpExchange::Request request;
    request.method = "POST";
    request.target = QString::fromStdWString(target.relativeUri).toStdString();
    request.headers = {{"Content-Type", QStringLiteral("multipart/form-data; boundary=%1")
                                            .arg(QString::fromStdWString(target.boundary))
                                            .toStdString()}};
    request.bodySource = &body;
    // The answer's reason is read only when it is wanted.
    request.readErrorBodies = UploadSettings::StorageErrorDetail() || UploadSettings::RenewPolicy();
    request.errorBodyBytes = kMaxRefusalBytes;
    // With transfer progress on: the fraction of the file's bytes sent, never
    // above 1.0, never going back, at most every interval.
    const bool progress = UploadSettings::TransferProgress();
    auto lastReport = HttpExchange::Clock::time_point();
    request.progress = [&](std::uint64_t onWire) {
        if (!progress)
            return;
        const std::uint64_t fileSent = (std::min)(onWire > headBytes ? onWire - headBytes : 0, file.size);
        task.SetBytesSent(fileSent);
        const auto now = HttpExchange::Clock::now();
        if (file.size == 0 || now - lastReport < kProgressInterval)
            return;
        const float fraction =
            (std::min)(1.0f, static_cast<float>(static_cast<double>(fileSent) / static_cast<double>(file.size)));
        if (fraction - task.Progress() >= kProgressStep) {
            task.SetProgress(fraction);
            lastReport = now;
        }
    };

    // The time the body waits on the upload rate cap is not the peer's: the
    // exchange adds it to the deadline.
    const std::chrono::milliseconds deadline = UploadSettings::BlockingDeadline(formSize);
    const HttpExchange::Result result = target.client->exchange->Send(
        request, HttpExchange::Clock::now() + deadline, [&task] { return task.IsCancelled(); });

    Attempt attempt;
    switch (result.ending) {
    case HttpExchange::Ending::Answered: break;
    case HttpExchange::Ending::Cancelled:
        attempt.reason = QStringLiteral("cancelled");
        return attempt;
    case HttpExchange::Ending::Deadline:
        if (task.IsCancelled()) {
            attempt.reason = QStringLiteral("cancelled");
            return attempt;
        }
        attempt.verdict = Attempt::Transient;
        attempt.reason = QStringLiteral("storage host ") + target.hostName + QStringLiteral(" timed out after ")
                         + Text::Seconds(deadline);
        attempt.storageError = QStringLiteral("no answer within the deadline of ") + Text::Seconds(deadline);
        return attempt;
    case HttpExchange::Ending::TooLarge:
        // A refusal is one whatever its size: its reason is not known.
        if (result.bodyTooLarge && result.status != 0 && result.status != 200)
            return Rejected(result.status, QByteArray(), target);
        // A bound passed is passed again.
        attempt.reason = result.status != 0
                             ? QStringLiteral("storage host %1 answered HTTP %2: %3").arg(target.hostName).arg(result.status).arg(result.what)
                             : QStringLiteral("storage host %1: %2").arg(target.hostName, result.what);
        attempt.storageError = result.what;
        return attempt;
    case HttpExchange::Ending::Failed:
    case HttpExchange::Ending::Invalid:
        return Broken(result, target, formSize, body.Result(false).changed);
    }

    if (result.status != 200)
        return Rejected(result.status, QByteArray::fromStdString(result.body), target);
    return CheckWhatWasStored(task, EtagValue(result.Header("ETag")), file, body, md5);
}

UploadWorker::Attempt UploadWorker::Broken(const HttpExchange::Result& result, const Target& target,
                                           std::uint64_t formSize, bool changed)
{
    Attempt attempt;
    if (changed) {
        attempt.reason = QStringLiteral("the file changed while it was sent");
        attempt.fileError = QStringLiteral("the file changed while it was sent (it ended early)");
        return attempt;
    }
    const TlsHandshakeNote::Failure& tls = result.tls;
    const QString what = result.what + tls.LogDetail();
    attempt.storageError = what;
    const TransportFailure::Kind kind = result.kind;
    // Refused, reset, timed out: the exchange broke on the way, which
    // another try may not meet. A certificate or a name will not change, nor
    // a request that cannot be sent.
    attempt.verdict = result.Transient() ? Attempt::Transient : Attempt::Permanent;
    attempt.connectionBroke = result.ending == HttpExchange::Ending::Failed
                              && (kind == TransportFailure::Kind::Broken || kind == TransportFailure::Kind::Refused);
    const std::uint64_t bytesOut = result.bodyBytesSent;
    if (bytesOut > 0 && kind != TransportFailure::Kind::TimedOut && kind != TransportFailure::Kind::Tls)
        attempt.reason = QStringLiteral("connection to %1 closed after %2 of %3")
                             .arg(target.hostName, Text::Bytes(bytesOut), Text::Bytes(formSize));
    else if (tls)
        attempt.reason = QStringLiteral("storage host ") + target.hostName + QStringLiteral(": ") + tls.text;
    else if (kind == TransportFailure::Kind::Refused)
        attempt.reason = QStringLiteral("connection refused by ") + target.hostName;
    else if (kind == TransportFailure::Kind::TimedOut)
        attempt.reason = QStringLiteral("storage host ") + target.hostName + QStringLiteral(" timed out after ")
                         + Text::Seconds(UploadSettings::StorageTimeout());
    else
        attempt.reason = QStringLiteral("connection to ") + target.hostName + QStringLiteral(" failed: ") + what;
    return attempt;
}

UploadWorker::Attempt UploadWorker::Rejected(int status, const QByteArray& answerStart, const Target& target)
{
    Attempt attempt;
    attempt.verdict = TransportFailure::IsTransientStatus(status) ? Attempt::Transient : Attempt::Permanent;
    attempt.reason = QStringLiteral("storage host %1 answered HTTP %2").arg(target.hostName).arg(status);
    const StorageErrorDocument document = StorageErrorDocument::Parse(answerStart);
    if (status == 403) {
        // What a fresh policy can mend: its expiry, its signature, its key.
        static const QStringList renewable{QStringLiteral("AccessDenied"), QStringLiteral("SignatureDoesNotMatch"),
                                           QStringLiteral("InvalidAccessKeyId"), QStringLiteral("ExpiredToken")};
        attempt.renewable = !document.Found() || renewable.contains(document.Code());
    }
    if (UploadSettings::StorageErrorDetail() && document.Found()) {
        QString said = Text::Printable(document.Code());
        if (!document.Message().isEmpty())
            said += QStringLiteral(": ") + Text::Printable(document.Message());
        attempt.reason += QLatin1Char(' ') + said;
        attempt.storageError = QStringLiteral("HTTP %1 %2").arg(status).arg(said);
    }
    return attempt;
}

UploadWorker::Attempt UploadWorker::CheckWhatWasStored(UploadTask& task, const QString& etag, const FileFacts& file,
                                                       const FileFormBuffer& body, const std::wstring& md5)
{
    Attempt attempt;
    // The whole body went out before the answer came.
    task.SetBytesSent(file.size);
    const QString expected = QString::fromStdWString(md5);
    // A plain MD5 as ETag says what the storage holds; a multipart one
    // ("...-N") or none says nothing about it. One equal to the digest of
    // the hash pass proves the stored bytes the hashed ones, and the digest
    // of the send is not waited for.
    const bool etagProves = IsPlainMd5(etag) && etag.toLower() == expected;
    // The bytes sent must be those hashed before: all of them, the same
    // digest, and the file still of its size now that the send is over.
    const FileFormBuffer::Sent sent = body.Result(!etagProves);
    const qint64 sizeNow = file.opened->CurrentSize();
    const bool otherDigest = sent.whole && sent.md5Hex != expected.toLatin1();
    if (!sent.read || otherDigest || sizeNow != static_cast<qint64>(file.size)) {
        attempt.reason = QStringLiteral("the file changed while it was sent");
        attempt.fileError = !sent.read || otherDigest
                                ? QStringLiteral("the file changed while it was sent (its MD5 differs)")
                                : QStringLiteral("the file changed while it was sent (%1 bytes, was %2)")
                                      .arg(sizeNow)
                                      .arg(file.size);
        return attempt;
    }
    if (etagProves) {
        attempt.verdict = Attempt::Stored;
        attempt.provedByEtag = true;
        return attempt;
    }
    if (IsPlainMd5(etag)) {
        // Other bytes than hashed are stored. Where the send took no digest,
        // the file as it is now tells whose fault that is.
        if (sent.unhashed) {
            const HashPass now = ReadWhole(*file.opened, file.size, {});
            if (!now.read || now.bytes != file.size || now.md5Hex != expected.toLatin1()) {
                attempt.reason = QStringLiteral("the file changed while it was sent");
                attempt.fileError = QStringLiteral("the file changed while it was sent (its MD5 differs)");
                return attempt;
            }
        }
        attempt.reason = QStringLiteral("the storage host holds other bytes than were sent");
        attempt.fileError = QStringLiteral("the storage host's ETag %1 is not the file's MD5 %2").arg(etag, expected);
        return attempt;
    }
    if (sent.unhashed) {
        // Nothing proves the bytes: the caller sends them again, hashed in full.
        attempt.unproven = true;
        attempt.reason = QStringLiteral("the storage host gave no ETag to prove the bytes stored");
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
