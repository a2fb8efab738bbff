/*
 * Turns what an upload does into plain values that tests can compare: signals become strings, a
 * posted form becomes a list of parts, and the callback body becomes a JSON object. SignalLog
 * connects to a worker and its tasks and appends to one list, which keeps the order between them.
 * The two fixtures set process-wide addresses and time-outs before each test. EmulatorTest starts
 * a server and points the store client at it, while ScriptedWorkerTest runs single uploads and
 * returns their signals and log entries.
 */
#include "WorkerTestSupport.h"

#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <UploadAgent/UploadSettings.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>


namespace kaduhoz::test {

namespace {

// Names come from the enum's Qt meta-object. A value without a key gives a null pointer, which
// must not reach std::string, so its number is used instead.
template <typename Enum>
std::string Key(Enum value)
{
    const char* key = QMetaEnum::fromType<Enum>().valueToKey(static_cast<int>(value));
    return key ? key : std::to_string(static_cast<int>(value));
}

} // namespace

// The slots capture this and have no receiver object, so Qt would not drop them by itself, and a
// later signal would write into a destroyed list.
SignalLog::~SignalLog()
{
    for (const QMetaObject::Connection& connection : m_connections)
        QObject::disconnect(connection);
}

void SignalLog::Watch(UploadWorker& worker)
{
    m_connections.push_back(QObject::connect(&worker, &UploadWorker::StateChanged,
                     [this](UploadWorker::WorkerState oldState, UploadWorker::WorkerState newState) {
                         m_events.push_back("worker " + Key(oldState) + "->" + Key(newState));
                     }));
}

void SignalLog::Watch(UploadTask& task)
{
    m_connections.push_back(QObject::connect(&task, &UploadTask::OnStateChanged,
                     [this](const UploadTask::TaskState& oldState, const UploadTask::TaskState& newState) {
                         m_events.push_back("task " + Key(oldState) + "->" + Key(newState));
                     }));
    m_connections.push_back(
        QObject::connect(&task, &UploadTask::OnProgressChanged, [this](const float& oldValue, const float& newValue) {
            // QString::number writes up to six significant digits and no trailing zeros, so 0.0f
            // and 1.0f give "progress 0->1".
            m_events.push_back("progress " + QString::number(oldValue).toStdString() + "->"
                               + QString::number(newValue).toStdString());
        }));
}

// Walks from delimiter to delimiter, with pos at the "--" of the current one. Any departure from
// the layout gives an empty list and not the parts read so far, so a test's count of parts also
// checks the form.
std::vector<FormPart> SplitForm(const std::string& body, const std::string& boundary)
{
    const std::string delimiter = "--" + boundary;
    const std::string close = delimiter + "--";
    std::vector<FormPart> parts;
    if (body.compare(0, delimiter.size(), delimiter) != 0)
        return {};
    std::size_t pos = 0;
    for (;;) {
        // Tested before the opening form, since both start with the same delimiter. The body must
        // end right here: even a CRLF after the closing delimiter makes the result empty.
        if (body.compare(pos, close.size(), close) == 0)
            return pos + close.size() == body.size() ? parts : std::vector<FormPart>{};
        if (body.compare(pos, delimiter.size() + 2, delimiter + "\r\n") != 0)
            return {};
        const std::size_t headersStart = pos + delimiter.size() + 2;
        const std::size_t headersEnd = body.find("\r\n\r\n", headersStart);
        if (headersEnd == std::string::npos)
            return {};
        // The search starts at the first data byte, so an empty part matches at once and its data
        // has length 0.
        const std::size_t next = body.find("\r\n" + delimiter, headersEnd + 4);
        if (next == std::string::npos)
            return {};
        const std::string headers = body.substr(headersStart, headersEnd - headersStart);
        FormPart part;
        const auto quoted = [&headers](const std::string& attribute) -> std::pair<bool, std::string> {
            const std::size_t at = headers.find(attribute + "=\"");
            if (at == std::string::npos)
                return {false, {}};
            const std::size_t start = at + attribute.size() + 2;
            return {true, headers.substr(start, headers.find('"', start) - start)};
        };
        // The leading "; " keeps this from matching inside "filename".
        part.name = quoted("; name").second;
        const auto fileName = quoted("; filename");
        // Set by the presence of the attribute, so a part with an empty filename still counts as a
        // file.
        part.isFile = fileName.first;
        part.fileName = fileName.second;
        part.data = body.substr(headersEnd + 4, next - headersEnd - 4);
        parts.push_back(std::move(part));
        // Skips the CRLF before the delimiter, so that the next round starts at "--" like the
        // first.
        pos = next + 2;
    }
}

std::string BoundaryOf(const std::string& contentType)
{
    const std::string prefix = "multipart/form-data; boundary=";
    return contentType.compare(0, prefix.size(), prefix) == 0 ? contentType.substr(prefix.size()) : std::string();
}

std::vector<devserver::RecordedRequest> RequestsTo(const devserver::DevServer& server, const std::string& path)
{
    std::vector<devserver::RecordedRequest> found;
    for (const auto& request : server.Requests()) {
        // Without a query find returns npos, and substr then keeps the whole target.
        if (request.target.substr(0, request.target.find('?')) == path)
            found.push_back(request);
    }
    return found;
}

QJsonObject BodyOf(const UploadTask& task)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(task.GetBodyDataString()), &error);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
    // failure the caller goes on with an empty object.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << task.GetBodyDataString();
    EXPECT_TRUE(document.isObject());
    return document.object();
}

void ScriptedWorkerTest::SetUp()
{
    QivStoreClient::SetTimeout(std::chrono::seconds(5));
    UploadSettings::SetStorageTimeout(std::chrono::seconds(10));
    // Retries double as waiting time in a test, so the pause between them starts at 1 ms.
    UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(1));
}

void ScriptedWorkerTest::TearDown()
{
    // The settings belong to the process, so the short pauses would otherwise carry over into the
    // next test.
    UploadSettings::Reset();
}

ScriptedWorkerTest::Run ScriptedWorkerTest::Upload(const std::shared_ptr<UploadTask>& task)
{
    SignalLog signalLog;
    UploadWorker worker;
    signalLog.Watch(worker);
    signalLog.Watch(*task);
    LogCapture log;
    worker.DoWork(task);
    // Both lists are copied out before the log and the worker are destroyed. DoWork has returned
    // by then, so they cover the complete upload.
    return {signalLog.Events(), log.Entries()};
}

void EmulatorTest::SetUp()
{
    m_server = std::make_unique<devserver::DevServer>(Options());
    QString error;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // server. The store address is read only after the start.
    ASSERT_TRUE(m_server->Start(&error)) << error.toStdString();
    EnvService::SetStoreServiceEndPoint(m_server->StoreUrl().toStdWString());
    QivStoreClient::SetTimeout(std::chrono::seconds(5));
    UploadSettings::SetStorageTimeout(std::chrono::seconds(10));
}

void EmulatorTest::TearDown()
{
    m_server.reset();
}

} // namespace kaduhoz::test
