// The response handlers: a finished reply with any status, any network error
// and any body gives either a record and no error text, or no record and
// exactly the error text (and log entries) that its situation calls for, or
// no record and no text for an accepted envelope without a usable payload.
//
// Input: a flags byte (bit 0: policy handler instead of the component result
// handler; bits 1-3: network error; bit 4: the reply carries an HTTP status;
// bit 5: no reply at all), a 16-bit status, the error string as a chunk, and
// the rest as the body. The reply is a QNetworkReply subclass that serves
// those bytes: it is the input here, the network stack is not involved.

#include "FuzzCheck.h"
#include "FuzzInput.h"

#include <HostServices/DebugMessageMgr.h>
#include <HostServices/IHozLogger.h>
#include <ResponseHandlers/ComponentUploadResultHandler.h>
#include <ResponseHandlers/UploadPolicyResponseHandler.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kaduhoz::HozLogObject;
using kaduhoz::IHozLogger;

class FuzzReply : public QNetworkReply
{
public:
    FuzzReply(const QUrl& url, QNetworkReply::NetworkError error, const QString& errorText, bool hasStatus,
              int status, const QByteArray& body)
        : m_body(body)
    {
        setUrl(url);
        setOperation(QNetworkAccessManager::PostOperation);
        if (hasStatus)
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);  // before setError: open() clears the error string
        if (error != QNetworkReply::NoError)
            setError(error, errorText);
        setFinished(true);
    }

    void abort() override {}
    qint64 bytesAvailable() const override { return m_body.size() - m_offset + QNetworkReply::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, static_cast<qint64>(m_body.size()) - m_offset);
        if (count <= 0)
            return m_body.isEmpty() || m_offset >= m_body.size() ? -1 : 0;
        std::memcpy(data, m_body.constData() + m_offset, static_cast<std::size_t>(count));
        m_offset += count;
        return count;
    }

private:
    QByteArray m_body;
    qint64 m_offset = 0;
};

struct Entry
{
    IHozLogger::Level level;
    QString text;
};

class RecordingLogger : public IHozLogger
{
public:
    void LogInfo(const HozLogObject& entry) override { entries.push_back({Level::Info, entry.Text()}); }
    void LogError(const HozLogObject& entry) override { entries.push_back({Level::Error, entry.Text()}); }
    void LogWarn(const HozLogObject& entry) override { entries.push_back({Level::Warn, entry.Text()}); }
    void LogDebug(const HozLogObject& entry) override { entries.push_back({Level::Debug, entry.Text()}); }
    std::vector<Entry> entries;
};

std::shared_ptr<RecordingLogger> g_logger;
int g_warnings = 0;

const QNetworkReply::NetworkError kErrors[] = {
    QNetworkReply::NoError,
    QNetworkReply::NoError,
    QNetworkReply::NoError,
    QNetworkReply::ConnectionRefusedError,
    QNetworkReply::RemoteHostClosedError,
    QNetworkReply::OperationCanceledError,
    QNetworkReply::ContentNotFoundError,
    QNetworkReply::InternalServerError,
};

const QUrl kUrl(QStringLiteral("http://127.0.0.1:9/structural/v2/project/p%201/suite/upload"));

// What the envelope step should decide, worked out from the parsed body.
struct Expected
{
    QString error;     // empty: accepted
    bool hasEnvelopeError = false;
    QJsonValue data;   // the payload, when accepted
};

// The records hold wide text (UTF-32 here): a lone surrogate, which Qt's JSON
// parser makes of some invalid UTF-8, becomes U+FFFD on the way. Compare
// through the same conversion.
QString AsWide(const QString& text)
{
    return QString::fromStdWString(text.toStdWString());
}

void CheckComponentResult(const std::shared_ptr<kaduhoz::ComponentUploadResult>& result, const QJsonValue& data)
{
    const QJsonObject object = data.toObject();
    if (object.isEmpty()) {
        FUZZ_CHECK(!result, "no record without a payload");
        return;
    }
    FUZZ_CHECK(result, "a record for a payload");
    const QJsonValue id = object.value(QStringLiteral("componentId"));
    const QString idText = QString::fromStdWString(result->componentId);
    if (id.isDouble()) {
        FUZZ_CHECK(!idText.isEmpty(), "a numeric id gives digits");
        for (int i = 0; i < idText.size(); ++i)
            FUZZ_CHECK(idText.at(i).isDigit() || (i == 0 && idText.at(i) == QLatin1Char('-')),
                       "a numeric id is integer decimal text");
    } else {
        FUZZ_CHECK(idText == AsWide(id.toString()), "a text id is taken unchanged");
    }
    FUZZ_CHECK(result->exists == (object.value(QStringLiteral("exists")) == QJsonValue(true)),
               "exists only for JSON true");
    FUZZ_CHECK(QString::fromStdWString(result->name) == AsWide(object.value(QStringLiteral("name")).toString()),
               "name is the text of \"name\"");
}

void CheckPolicy(const std::shared_ptr<kaduhoz::UploadPolicy>& result, const QJsonValue& data)
{
    const QJsonObject object = data.toObject();
    if (object.isEmpty()) {
        FUZZ_CHECK(!result, "no policy without a payload");
        return;
    }
    FUZZ_CHECK(result, "a policy for a payload");
    FUZZ_CHECK(QString::fromStdWString(result->Host()) == AsWide(object.value(QStringLiteral("host")).toString()),
               "host is the text of \"host\"");
    // Names in the order keys() lists them (sorted by code unit) and each
    // value as Qt looks it up; raw NUL bytes in a key, which Qt's parser lets
    // through, defeat that lookup, so the oracle does the same lookup.
    const QJsonObject form = object.value(QStringLiteral("formParameters")).toObject();
    const QStringList keys = form.keys();
    const auto parameters = result->GetFormParameters();
    FUZZ_CHECK(static_cast<int>(parameters.size()) == keys.size(), "one pair per form parameter");
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const QString& name = keys.at(static_cast<int>(i));
        FUZZ_CHECK(QString::fromStdWString(parameters[i].first) == AsWide(name), "pairs in ascending key order");
        FUZZ_CHECK(QString::fromStdWString(parameters[i].second) == AsWide(form.value(name).toString()),
                   "value is the text of the member");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication* app = new QCoreApplication(*argc, *argv);  // lives as long as the process
    (void)app;
    g_logger = std::make_shared<RecordingLogger>();
    IHozLogger::Install(g_logger);
    tovi::DebugMessageMgr::SetObserver([](const tovi::DebugWarning&) { ++g_warnings; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzutil::FuzzInput in(data, size);
    const std::uint8_t flags = in.Byte();
    const bool policy = flags & 1;
    const QNetworkReply::NetworkError networkError = kErrors[(flags >> 1) & 7];
    const bool hasStatus = flags & 0x10;
    const bool nullReply = flags & 0x20;
    const int status = in.Word();
    const std::string errorChunk = in.Chunk();
    const QString errorText = QString::fromUtf8(errorChunk.data(), static_cast<int>(errorChunk.size()));
    const std::string bodyBytes = in.Rest();
    const QByteArray body(bodyBytes.data(), static_cast<int>(bodyBytes.size()));

    // One handler of each kind for the whole run: every call must start clean.
    static kaduhoz::ComponentUploadResultHandler componentHandler;
    static kaduhoz::UploadPolicyResponseHandler policyHandler;

    g_logger->entries.clear();
    g_warnings = 0;
    std::unique_ptr<FuzzReply> reply;
    if (!nullReply)
        reply = std::make_unique<FuzzReply>(kUrl, networkError, errorText, hasStatus, status, body);

    std::wstring error = L"left over";
    bool haveResult = false;
    std::shared_ptr<kaduhoz::ComponentUploadResult> component;
    std::shared_ptr<kaduhoz::UploadPolicy> uploadPolicy;
    if (policy) {
        uploadPolicy = policyHandler.Handle(reply.get(), error);
        haveResult = static_cast<bool>(uploadPolicy);
    } else {
        component = componentHandler.Handle(reply.get(), error);
        haveResult = static_cast<bool>(component);
    }
    const QString errorQ = QString::fromStdWString(error);
    const auto& log = g_logger->entries;
    FUZZ_CHECK(g_warnings == 0, "no debug warning for a reply");
    FUZZ_CHECK(!haveResult || error.empty(), "a record comes without an error text");

    if (nullReply) {
        FUZZ_CHECK(errorQ == QStringLiteral("Reply is null!"), "null reply text");
        FUZZ_CHECK(!haveResult && log.empty(), "null reply: no record, no log");
        return 0;
    }
    if (networkError != QNetworkReply::NoError) {
        const QString text = QStringLiteral("request error:http code - ") + QString::number(hasStatus ? status : 0)
                             + QStringLiteral(", message - ") + reply->errorString();
        FUZZ_CHECK(errorQ == AsWide(text), "network error text");
        FUZZ_CHECK(!haveResult, "network error: no record");
        FUZZ_CHECK(log.size() == 1 && log[0].level == IHozLogger::Level::Error
                       && log[0].text == QStringLiteral("fail to get response from ") + kUrl.toString()
                                             + QStringLiteral(".") + text,
                   "network error: one error entry with the URL and the text");
        return 0;
    }

    FUZZ_CHECK(!log.empty() && log[0].level == IHozLogger::Level::Info
                   && log[0].text == QStringLiteral("succeed to get response from ") + kUrl.toString()
                                         + QStringLiteral(". response body:") + QString::fromUtf8(body),
               "the body is logged first");
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        const QString text = QStringLiteral("fail to parse response body:error type - ")
                             + QString::number(static_cast<int>(parseError.error));
        FUZZ_CHECK(errorQ == AsWide(text), "parse error text");
        FUZZ_CHECK(!haveResult, "parse error: no record");
        FUZZ_CHECK(log.size() == 2 && log[1].level == IHozLogger::Level::Error && log[1].text == text,
                   "parse error: then one error entry");
        return 0;
    }
    const QJsonObject object = document.object();
    const QJsonValue codeValue = object.value(QStringLiteral("code"));
    const QString code = codeValue.isString() ? codeValue.toString() : QString();
    const QJsonValue messageValue = object.value(QStringLiteral("message"));
    const QString message = messageValue.isString() ? messageValue.toString() : QString();
    if (code.trimmed().toLower() != QStringLiteral("success")) {
        const QString text = QStringLiteral("internal request error: custom code - ") + code
                             + QStringLiteral(", message - ") + message;
        FUZZ_CHECK(errorQ == AsWide(text), "envelope error text");
        FUZZ_CHECK(!haveResult, "envelope error: no record");
        FUZZ_CHECK(log.size() == 2 && log[1].level == IHozLogger::Level::Error && log[1].text == text,
                   "envelope error: then one error entry");
        return 0;
    }
    FUZZ_CHECK(error.empty(), "accepted envelope: no error text");
    FUZZ_CHECK(log.size() == 1, "accepted envelope: only the body is logged");
    if (policy)
        CheckPolicy(uploadPolicy, object.value(QStringLiteral("data")));
    else
        CheckComponentResult(component, object.value(QStringLiteral("data")));
    return 0;
}
