#include "ExchangeReply.h"

#include "AnswerDecoding.h"
#include "AnswerLimit.h"
#include "HttpExchange.h"
#include "QtRequestHead.h"
#include "SslErrorNote.h"

#include <QMetaObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

namespace kaduhoz {

namespace {

constexpr qint64 kLimit = static_cast<qint64>(kAnswerLimitBytes);
// Qt's transfer time-out of 0: no time-out at all.
constexpr std::chrono::hours kNoTimeout{24 * 365};
// A synchronous exchange's bound past its wait for progress.
constexpr std::chrono::seconds kSynchronousMargin{5};

// The exchanges under way. At exit (the static's destruction, after main
// returned) each is told to end, which it sees within a slice, and the exit
// waits a little for them: none is then still in the network code while the
// process takes its statics down.
struct Running
{
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
    std::atomic<bool> closing{false};

    ~Running()
    {
        closing = true;
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait_for(lock, std::chrono::seconds(3), [this] { return count == 0; });
    }
    void Add()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++count;
    }
    void Done()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        --count;
        ended.notify_all();
    }
};

Running& Jobs()
{
    static Running running;
    return running;
}

// The exchanges wait on the network in slices; a few threads carry every
// manager's requests. Never destroyed: its destructor would wait for the
// threads themselves to end (Running waits for the exchanges only).
QThreadPool& Pool()
{
    static QThreadPool* const pool = [] {
        auto* threads = new QThreadPool;
        threads->setMaxThreadCount(8);
        threads->setExpiryTimeout(30000);
        return threads;
    }();
    return *pool;
}

// Qt's codes for the HTTP error statuses.
QNetworkReply::NetworkError StatusError(int status)
{
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default: return status > 500 ? QNetworkReply::UnknownServerError : QNetworkReply::UnknownContentError;
    }
}

QString Canceled() { return QStringLiteral("Operation canceled"); }

} // namespace

// What the reply and its exchange share; the exchange's thread reaches the
// reply only through it, under the lock, and not once the reply is gone.
struct ExchangeReply::Job
{
    std::mutex mutex;
    ExchangeReply* reply = nullptr;
    std::atomic<bool> cancelled{false};
    std::shared_ptr<HttpExchange> exchange;
    HttpExchange::Request request;
    std::chrono::milliseconds timeout{0};
    bool decodes = false;

    void Detach()
    {
        cancelled = true;
        const std::lock_guard<std::mutex> lock(mutex);
        reply = nullptr;
    }
};

struct ExchangeReply::Answer
{
    HttpExchange::Result result;
    bool decodedTooLarge = false;
    bool corrupt = false;
    bool decoded = false;
};

ExchangeReply::ExchangeReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QByteArray body,
                             std::shared_ptr<HttpExchange> exchange, bool throughHttpProxy, QObject* parent)
    : QNetworkReply(parent)
    , m_job(std::make_shared<Job>())
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    const QtRequestHead::Head head = QtRequestHead::Of(operation, request, body.size(), throughHttpProxy);
    Job& job = *m_job;
    job.reply = this;
    job.exchange = std::move(exchange);
    job.request.method = operation == QNetworkAccessManager::PostOperation ? "POST" : "GET";
    job.request.target = head.target;
    job.request.head = head.lines;
    job.request.body = body.toStdString();
    // Qt hands over the body of an error status as well.
    job.request.readErrorBodies = true;
    job.decodes = head.decodes;

    if (!head.unsendable.isEmpty()) {
        // Nothing is sent; the reply fails from the event loop, as a sent one would.
        Answer refused;
        refused.result.ending = HttpExchange::Ending::Invalid;
        refused.result.what =
            QStringLiteral("the request's header \"%1\" cannot be sent as it is").arg(QString::fromLatin1(head.unsendable));
        job.reply = nullptr;
        QMetaObject::invokeMethod(
            this, [this, refused = std::move(refused)]() { Complete(refused); }, Qt::QueuedConnection);
        return;
    }
    if (request.attribute(QNetworkRequest::SynchronousRequestAttribute).toBool()) {
        // The caller's thread waits for the exchange itself: no hand-off to
        // a pool thread and back; the reply still finishes from the event
        // loop. No timer of the caller's runs meanwhile, so the exchange
        // ends a little past one wait for progress, as a guard would end it.
        const int ms = request.transferTimeout();
        const auto deadline = ms > 0 ? HttpExchange::Clock::now() + std::chrono::milliseconds(ms) + kSynchronousMargin
                                     : HttpExchange::Clock::now() + kNoTimeout;
        Answer answer = Perform(job, deadline, [] { return false; });
        job.reply = nullptr;
        QMetaObject::invokeMethod(
            this, [this, answer = std::move(answer)]() { Complete(answer); }, Qt::QueuedConnection);
        return;
    }
    Running& running = Jobs();
    running.Add();
    Pool().start([job = m_job, &running]() {
        Answer answer;
        if (!job->cancelled && !running.closing)
            answer = Perform(*job, HttpExchange::Clock::now() + kNoTimeout,
                             [&job, &running] { return job->cancelled || running.closing; });
        else
            answer.result.ending = HttpExchange::Ending::Cancelled;
        {
            const std::lock_guard<std::mutex> lock(job->mutex);
            if (ExchangeReply* reply = job->reply) {
                // Dropped with the reply if it is destroyed before this runs.
                QMetaObject::invokeMethod(
                    reply, [reply, answer = std::move(answer)]() { reply->Complete(answer); }, Qt::QueuedConnection);
            }
        }
        running.Done();  // last: the exit may go on from here
    });
}

ExchangeReply::Answer ExchangeReply::Perform(Job& job, HttpExchange::Clock::time_point deadline,
                                             const std::function<bool()>& cancelled)
{
    Answer answer;
    answer.result = job.exchange->Send(job.request, deadline, cancelled);
    job.exchange.reset();
    HttpExchange::Result& result = answer.result;
    if (job.decodes && result.ending == HttpExchange::Ending::Answered) {
        for (const auto& [name, value] : result.headers) {
            if (qstricmp(name.c_str(), "Content-Encoding") != 0 || !AnswerDecoding::Handles(value))
                continue;
            std::string plain;
            const AnswerDecoding::Outcome outcome = AnswerDecoding::Decode(result.body, kAnswerLimitBytes, plain);
            answer.decodedTooLarge = outcome == AnswerDecoding::Outcome::TooLarge;
            answer.corrupt = outcome == AnswerDecoding::Outcome::Corrupt;
            answer.decoded = outcome == AnswerDecoding::Outcome::Decoded;
            result.body = std::move(plain);
            break;
        }
    }
    return answer;
}

ExchangeReply::~ExchangeReply()
{
    m_job->Detach();
}

void ExchangeReply::abort()
{
    if (isFinished())
        return;
    m_job->Detach();
    Fail(OperationCanceledError, Canceled());
}

qint64 ExchangeReply::bytesAvailable() const
{
    return m_body.size() - m_at + QIODevice::bytesAvailable();
}

qint64 ExchangeReply::readData(char* data, qint64 maxSize)
{
    const qint64 n = qMin(maxSize, static_cast<qint64>(m_body.size()) - m_at);
    if (n <= 0)
        return isFinished() ? -1 : 0;
    std::memcpy(data, m_body.constData() + m_at, static_cast<std::size_t>(n));
    m_at += n;
    return n;
}

void ExchangeReply::Fail(NetworkError code, const QString& text)
{
    SslErrorNote::Judged(*this);
    setError(code, text);
    const QPointer<ExchangeReply> self(this);
    Q_EMIT errorOccurred(code);
    if (!self)
        return;
    setFinished(true);
    Q_EMIT finished();
}

void ExchangeReply::Complete(const Answer& answer)
{
    if (isFinished())
        return;
    const HttpExchange::Result& result = answer.result;
    using Ending = HttpExchange::Ending;
    using Kind = TransportFailure::Kind;

    if (result.status != 0) {
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, result.status);
        setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QByteArray::fromStdString(result.reason));
        // Repeated fields in one, as Qt joins them; a decoded body's length
        // is no longer the one declared.
        for (const auto& [name, value] : result.headers) {
            const QByteArray key = QByteArray::fromStdString(name);
            if (answer.decoded && key.compare("Content-Length", Qt::CaseInsensitive) == 0)
                continue;
            QByteArray joined = rawHeader(key);
            if (!joined.isEmpty())
                joined += key.compare("Set-Cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
            setRawHeader(key, joined + QByteArray::fromStdString(value));
        }
    }
    setAttribute(QNetworkRequest::ConnectionEncryptedAttribute, url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0);

    NetworkError code = NoError;
    QString text;
    QString tlsText;
    const bool bodyTooLarge = (result.ending == Ending::TooLarge && result.bodyTooLarge) || answer.decodedTooLarge;
    switch (result.ending) {
    case Ending::Answered:
        if (answer.decodedTooLarge) {
            code = UnknownContentError;
            text = QStringLiteral("the answer is larger than %1 MiB").arg(kAnswerLimitBytes / (1024 * 1024));
        } else if (answer.corrupt) {
            code = ProtocolFailure;
            text = QStringLiteral("the answer's compressed body is corrupt");
        } else if (result.status >= 400) {
            code = StatusError(result.status);
            text = result.status == 401   ? QStringLiteral("Host requires authentication")
                   : result.status == 407 ? QStringLiteral("Proxy requires authentication")
                                          : QStringLiteral("Error transferring %1 - server replied: %2")
                                                .arg(url().toString(), QString::fromStdString(result.reason));
        }
        break;
    case Ending::TooLarge:
        code = bodyTooLarge ? UnknownContentError : ProtocolFailure;
        text = result.what;
        break;
    case Ending::Deadline:
    case Ending::Cancelled:
        code = OperationCanceledError;
        text = Canceled();
        break;
    case Ending::Invalid:
        code = ProtocolInvalidOperationError;
        text = result.what;
        break;
    case Ending::Failed:
        if (result.tls) {
            tlsText = result.tls.text;
            code = result.tls.kind == TlsHandshakeNote::Failure::Kind::SpeaksTls ? RemoteHostClosedError
                                                                                  : SslHandshakeFailedError;
            text = code == RemoteHostClosedError ? QStringLiteral("Connection closed") : QStringLiteral("SSL handshake failed");
            break;
        }
        switch (result.kind) {
        case Kind::Refused:
            code = ConnectionRefusedError;
            text = QStringLiteral("Connection refused");
            break;
        case Kind::Unresolved:
            code = HostNotFoundError;
            text = QStringLiteral("Host %1 not found").arg(url().host());
            break;
        case Kind::TimedOut:
            // Qt's transfer time-out aborts the reply.
            code = OperationCanceledError;
            text = Canceled();
            break;
        case Kind::ProxyRefused:
            code = result.status == 407 ? ProxyAuthenticationRequiredError : ProxyConnectionRefusedError;
            text = result.what;
            break;
        case Kind::Tls:
            code = SslHandshakeFailedError;
            text = QStringLiteral("SSL handshake failed");
            break;
        case Kind::Broken:
            if (operation() == QNetworkAccessManager::PostOperation && result.status == 0) {
                // Not sent again: Qt's code for a body it could not send twice.
                code = ContentReSendError;
                text = QStringLiteral("the connection closed before the answer; the request was not sent again");
            } else {
                code = RemoteHostClosedError;
                text = QStringLiteral("Connection closed");
            }
            break;
        }
        break;
    }
    if (bodyTooLarge) {
        // The owner's size check reads the declared length: at least this.
        bool declared = false;
        if (header(QNetworkRequest::ContentLengthHeader).toLongLong(&declared) <= kLimit || !declared)
            setHeader(QNetworkRequest::ContentLengthHeader, kLimit + 1);
    }

    m_body = QByteArray::fromStdString(result.body);
    // A slot may abort the reply (the owner's size check does) or delete it.
    const QPointer<ExchangeReply> self(this);
    const auto ended = [&self] { return !self || self->isFinished(); };
    if (result.status != 0)
        Q_EMIT metaDataChanged();
    if (!ended() && !m_body.isEmpty()) {
        Q_EMIT downloadProgress(m_body.size(), m_body.size());
        if (!ended())
            Q_EMIT readyRead();
    }
    if (ended())
        return;
    if (code != NoError) {
        if (!tlsText.isEmpty())
            SslErrorNote::Note(*this, tlsText);
        Fail(code, text);
        return;
    }
    setFinished(true);
    Q_EMIT finished();
}

} // namespace kaduhoz
