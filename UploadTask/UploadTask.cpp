/*
 * Holds the facts of one file's upload and settles races between a cancel and the worker that runs
 * it. Construction gives the task a new id and takes the file's name and size from the file
 * system; later setters record progress, state, result and failure, with signals for the first
 * three. Byte counts, attempts and the opt-in switches are atomics, while the failure reason, the
 * known digest and the hash handler sit behind mutexes, so other threads can read them during a
 * run. The run bits in m_run go from 0 to running to ended, and a cancel can be added until the
 * ended bit is set. BeginRun must come before EndRun; EndIfNotRunning closes a cancelled task that
 * never began.
 */
#include "UploadTask.h"

#include <HostServices/TranslatorManager.h>

#include <QChar>
#include <QFileInfo>
#include <QString>
#include <QUuid>

#include <cmath>
#include <utility>

namespace kaduhoz {

namespace {

// Bits of UploadTask::m_run.
constexpr int kCancelled = 1;
constexpr int kRunning = 2;
constexpr int kEnded = 4;

std::wstring Tr(const std::wstring& text)
{
    return tovi::TranslatorManager::Get()->Translate(L"KaduHozUploadService", text);
}

// Lets hosts queue the signals and QSignalSpy record them.
void RegisterMetaTypes()
{
    // A function-local static runs its initialiser once, even when tasks are first made on several
    // threads together, so later constructions skip the registration.
    static const bool registered = [] {
        qRegisterMetaType<UploadTask::TaskState>();
        qRegisterMetaType<std::shared_ptr<ComponentUploadResult>>();
        qRegisterMetaType<std::shared_ptr<UploadTask>>();
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

UploadTask::UploadTask(const std::wstring& projectId, const std::wstring& categoryCode,
                       const std::wstring& filePath, QObject* parent)
    : QObject(parent)
    , m_id(QUuid::createUuid().toString().toStdWString())
    , m_createTime(QDateTime::currentDateTime())
    , m_filePath(filePath)
    , m_projectId(projectId)
    , m_categoryCode(categoryCode)
{
    RegisterMetaTypes();
    Init();
}

UploadTask::~UploadTask() = default;

// Name and size are taken once, at construction: a file that grows afterwards keeps its old
// FileSize. An empty path leaves the name empty and the size 0.
void UploadTask::Init()
{
    if (m_filePath.empty())
        return;
    // Only the file system entry is looked at; the file is not opened.
    const QFileInfo info(QString::fromStdWString(m_filePath));
    m_targetName = info.fileName().toStdWString();
    // Only a regular file has content to upload; any other entry's size means nothing here.
    m_fileSize = IsRegularFile(m_filePath) ? static_cast<double>(info.size()) : 0.0;
}

std::wstring UploadTask::Id() const { return m_id; }
QDateTime UploadTask::CreateTime() const { return m_createTime; }
std::wstring UploadTask::FilePath() const { return m_filePath; }
std::wstring UploadTask::ProjectId() const { return m_projectId; }
std::wstring UploadTask::CategoryCode() const { return m_categoryCode; }
std::wstring UploadTask::TargetName() const { return m_targetName; }
double UploadTask::FileSize() const { return m_fileSize; }

// Dividing by 1024 is done as a multiplication by 0.0009765625. With 1536 bytes, unit 'k' and
// precision 2, 1536 becomes 1.5 and the text is "1.50K".
std::wstring UploadTask::FileSizeStr(const char& unit, const int& precision) const
{
    const QString upper = QString(QChar::fromLatin1(unit)).toUpper();
    if (upper != QLatin1String("K"))
        return std::wstring();
    const QString number = QString::number(m_fileSize * 0.0009765625, 'f', precision);
    return QString::fromLatin1("%1%2").arg(number, upper).toStdWString();
}

float UploadTask::Progress() const { return m_progress; }

void UploadTask::SetProgress(const float& progress)
{
    const float difference = std::fabs(m_progress - progress);
    // Steps of 1e-6 or less are neither stored nor signalled. The comparison is with the last
    // stored value, so many tiny steps add up until their sum passes the limit and is reported.
    if (static_cast<double>(difference) > 1e-6) {
        const float oldProgress = m_progress;
        m_progress = progress;
        emit OnProgressChanged(oldProgress, m_progress);
    }
}

UploadTask::TaskState UploadTask::State() const { return m_state; }

void UploadTask::SetState(const TaskState& state)
{
    if (state == m_state)
        return;
    const TaskState oldState = m_state;
    // The new state is stored before the signal, so a directly connected receiver that calls
    // State() sees it.
    m_state = state;
    emit OnStateChanged(oldState, m_state);
}

std::wstring UploadTask::Remark() const { return m_remark; }

void UploadTask::SetResult(std::shared_ptr<ComponentUploadResult> result)
{
    m_result = std::move(result);
    // The fixed pieces are translated apart from the name, so the translation keys do not vary
    // with the file.
    if (m_result && m_result->name != m_targetName)
        m_remark = Tr(L"因存在同名构件自动重命名为") + Tr(L"“") + m_result->name + Tr(L"”");
    // Emitted for a null result too; GetNewId and GetNewName then give empty strings.
    emit Finished(m_result);
}

std::wstring UploadTask::GetNewId() const { return m_result ? m_result->componentId : std::wstring(); }
std::wstring UploadTask::GetNewName() const { return m_result ? m_result->name : std::wstring(); }

std::wstring UploadTask::GetOldId() const { return m_oldId; }
void UploadTask::SetOldId(std::wstring oldId) { m_oldId = std::move(oldId); }

std::wstring UploadTask::YilProjectAppName() { return m_yilProjectAppName; }
void UploadTask::SetYilProjectAppName(std::wstring name) { m_yilProjectAppName = std::move(name); }
std::wstring UploadTask::YilProjectAppVersion() { return m_yilProjectAppVersion; }
void UploadTask::SetYilProjectAppVersion(std::wstring version) { m_yilProjectAppVersion = std::move(version); }

std::string UploadTask::GetBodyDataString() const { return m_bodyDataString; }
void UploadTask::SetBodyDataString(std::string body) { m_bodyDataString = std::move(body); }

// Relaxed order is enough because the counter publishes no other data: a reader may see a slightly
// old count, but not a torn one.
std::uint64_t UploadTask::BytesSent() const { return m_bytesSent.load(std::memory_order_relaxed); }
void UploadTask::SetBytesSent(std::uint64_t bytes) { m_bytesSent.store(bytes, std::memory_order_relaxed); }
std::uint64_t UploadTask::BytesHashed() const { return m_bytesHashed.load(std::memory_order_relaxed); }
void UploadTask::SetBytesHashed(std::uint64_t bytes)
{
    m_bytesHashed.store(bytes, std::memory_order_relaxed);
    std::function<void(std::uint64_t)> handler;
    {
        const std::lock_guard<std::mutex> lock(m_hashMutex);
        // The handler is copied under the lock and called after its release, so it may itself call
        // SetHashProgressHandler without deadlock. A handler replaced at that moment can still get
        // one last call.
        handler = m_hashHandler;
    }
    if (handler)
        handler(bytes);
}

void UploadTask::SetHashProgressHandler(std::function<void(std::uint64_t)> handler)
{
    const std::lock_guard<std::mutex> lock(m_hashMutex);
    m_hashHandler = std::move(handler);
}

int UploadTask::Attempts() const { return m_attempts.load(std::memory_order_relaxed); }
void UploadTask::SetAttempts(int attempts) { m_attempts.store(attempts, std::memory_order_relaxed); }

std::wstring UploadTask::FailureReason() const
{
    const std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_failureReason;
}

void UploadTask::SetFailureReason(std::wstring reason)
{
    const std::lock_guard<std::mutex> lock(m_failureMutex);
    m_failureReason = std::move(reason);
}

std::wstring UploadTask::KnownMd5() const
{
    const std::lock_guard<std::mutex> lock(m_failureMutex);
    return m_knownMd5;
}

void UploadTask::SetKnownMd5(const std::wstring& md5)
{
    std::wstring digest;
    // The digest is built up to the first character that is not a hex digit, so a bad one leaves
    // it short and the length test below clears it. Input of another length gives an empty digest
    // as well.
    if (md5.size() == 32) {
        for (const wchar_t c : md5) {
            if (c >= L'0' && c <= L'9')
                digest += c;
            else if ((c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))
                digest += static_cast<wchar_t>(c | 0x20);
            else
                break;
        }
    }
    if (digest.size() != 32)
        digest.clear();
    const std::lock_guard<std::mutex> lock(m_failureMutex);
    m_knownMd5 = std::move(digest);
}

bool UploadTask::ConfirmKnownMd5IfStored() const { return m_confirmKnownMd5.load(); }

void UploadTask::SetConfirmKnownMd5IfStored(bool confirm) { m_confirmKnownMd5 = confirm; }

bool UploadTask::SkipStoreLookup() const { return m_skipStoreLookup.load(); }

void UploadTask::SetSkipStoreLookup(bool skip) { m_skipStoreLookup = skip; }

// Repeated calls return true once the cancelled bit is set, even after the run has ended, since
// that bit is tested first.
bool UploadTask::Cancel()
{
    int run = m_run.load();
    for (;;) {
        if (run & kCancelled)
            return true;
        if (run & kEnded)
            return false;  // the outcome stands
        // On failure, spurious or not, compare_exchange_weak reloads run, so both tests are made
        // again on the fresh value and a run that ended meanwhile is not marked cancelled.
        if (m_run.compare_exchange_weak(run, run | kCancelled))
            return true;
    }
}

bool UploadTask::IsCancelled() const { return (m_run.load() & kCancelled) != 0; }

bool UploadTask::BeginRun()
{
    int run = m_run.load();
    for (;;) {
        if (run & kCancelled)
            return false;
        // A task handed in again after it ended runs again.
        if (m_run.compare_exchange_weak(run, kRunning))
            return true;
    }
}

bool UploadTask::EndRun()
{
    // Ended is set before running is cleared, so no moment shows neither bit, when a late Cancel
    // could still succeed. The value from before decides the outcome: for a task cancelled while
    // running, 3 becomes 7, then 5, and the result is false.
    const int run = m_run.fetch_or(kEnded);
    m_run.fetch_and(~kRunning);
    return (run & kCancelled) == 0;
}

bool UploadTask::EndIfNotRunning()
{
    int run = m_run.load();
    for (;;) {
        if ((run & kCancelled) == 0 || (run & (kRunning | kEnded)) != 0)
            return false;
        // Setting the ended bit here makes one caller win: of two racing on a cancelled task that
        // never began, the first turns 1 into 5 and gets true, the second sees ended and gets
        // false.
        if (m_run.compare_exchange_weak(run, run | kEnded))
            return true;
    }
}

bool UploadTask::IsRegularFile(const std::wstring& path)
{
    if (path.empty())
        return false;
    // QFileInfo follows links; isFile() is false for directories and for
    // FIFOs, sockets and devices on Unix.
    return QFileInfo(QString::fromStdWString(path)).isFile();
}

} // namespace kaduhoz
