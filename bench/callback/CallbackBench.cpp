// Milliseconds per platform callback, N callbacks one after another against
// a loopback platform that answers each on a kept connection:
//
//   bench_callback [N]     (default 300)
//
// Prints "key value" lines: kept_client_ms (one UploadClient for the run, as
// a desktop host keeps it), new_client_ms (a new UploadClient per callback,
// as ComponentCallback makes them unless given one), blocking_ms (the blocking callback),
// curl_ms (one curl process per callback, when curl is on the PATH) and
// abort_release_ms (mean and longest of 20: from a host's abort of a policy
// request that a silent platform holds until the platform sees the
// connection closed).

#include <HostServices/EnvService.h>
#include <HostServices/HozLogObject.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/UserService.h>
#include <UploadClient/UploadClient.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Sent for every request whatever its path, so the same body answers the asynchronous, blocking
// and curl runs. The first two count a null result as a failure, so it has to stay an answer that
// the client accepts.
const char kAnswer[] = R"({"code": "success", "message": "", "data": {"id": 7, "componentId": 7, "name": "n"}})";

// Answers every request of every connection at once, keeping connections open.
class Platform
{
public:
    // Port 0 lets the system pick a free port. The acceptor is already bound and listening when
    // this initializer ends, so Port() is valid at once and a client may connect before the accept
    // thread runs. m_io is declared first because the acceptor is built on it.
    Platform() : m_acceptor(m_io, {asio::ip::address_v4::loopback(), 0})
    {
        m_thread = std::thread([this] { Accept(); });
    }
    ~Platform()
    {
        m_io.stop();
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_thread.detach();  // the process ends with the run
    }
    unsigned short Port() const { return m_acceptor.local_endpoint().port(); }

private:
    void Accept()
    {
        for (;;) {
            asio::ip::tcp::socket socket(m_io);
            boost::system::error_code error;
            m_acceptor.accept(socket, error);
            if (error)
                return;
            // Each connection gets its own thread, which owns the socket. Serve blocks on a kept
            // connection until the client closes it, so serving it on the accept thread would hold
            // up the next client.
            std::thread([s = std::move(socket)]() mutable { Serve(s); }).detach();
        }
    }
    static void Serve(asio::ip::tcp::socket& socket)
    {
        // Lives as long as the connection, not the request: a read may take in bytes of the
        // following request, and those must still be there for the next pass.
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code error;
            http::read(socket, buffer, request, error);
            if (error)
                return;
            http::response<http::string_body> response{http::status::ok, 11};
            response.set(http::field::content_type, "application/json");
            response.keep_alive(request.keep_alive());
            response.body() = kAnswer;
            // Sets Content-Length from the body, so it comes after the body is assigned. On a kept
            // connection the length is how the client knows that the answer is complete.
            response.prepare_payload();
            http::write(socket, response, error);
            if (error || !request.keep_alive())
                return;
        }
    }

    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
};

// Takes each request and answers nothing; notes when the client closes.
class SilentPlatform
{
public:
    SilentPlatform() : m_acceptor(m_io, {asio::ip::address_v4::loopback(), 0})
    {
        m_thread = std::thread([this] {
            for (;;) {
                asio::ip::tcp::socket socket(m_io);
                boost::system::error_code error;
                m_acceptor.accept(socket, error);
                if (error)
                    return;
                std::thread([this, s = std::move(socket)]() mutable { Hold(s); }).detach();
            }
        });
    }
    ~SilentPlatform()
    {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_thread.detach();
    }
    unsigned short Port() const { return m_acceptor.local_endpoint().port(); }
    int Requests() const { return m_requests; }
    std::chrono::steady_clock::time_point::rep ClosedAt() const { return m_closedAt; }

private:
    // Runs on a thread of its own for each connection. A connection that ends before a whole
    // request has arrived changes neither the count nor the closing time.
    void Hold(asio::ip::tcp::socket& socket)
    {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code error;
        http::read(socket, buffer, request, error);
        if (error)
            return;
        ++m_requests;
        char byte = 0;
        // Blocks until the peer closes, which arrives as an error and ends the loop. Bytes that
        // come before that are dropped.
        while (!error)
            socket.read_some(asio::buffer(&byte, 1), error);
        // Stored as raw steady_clock ticks, so main can compare it with its own reading of the
        // same clock. A later close overwrites it.
        m_closedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    }

    asio::io_context m_io;
    asio::ip::tcp::acceptor m_acceptor;
    std::thread m_thread;
    // Atomic because the Hold threads write both values while main polls them.
    std::atomic<int> m_requests{0};
    std::atomic<std::chrono::steady_clock::time_point::rep> m_closedAt{0};
};

kaduhoz::CallbackComponentUploadEntiy Entity()
{
    kaduhoz::CallbackComponentUploadEntiy entity;
    entity.projectId = L"bench";
    entity.categoryCode = L"door";
    entity.name = L"Door.kdc";
    entity.md5 = L"0123456789abcdef0123456789abcdef";
    entity.objectKey = L"objects/door";
    return entity;
}

// Makes one callback look like a blocking call: starts it, runs a local event loop until the reply
// finishes, and destroys the reply on return. True means that a result came back.
bool Async(const kaduhoz::UploadClient& client)
{
    std::unique_ptr<kaduhoz::CustomReply<std::shared_ptr<kaduhoz::ComponentUploadResult>>> reply(
        client.CallBackComponentUpload(Entity()));
    QEventLoop loop;
    QObject::connect(reply.get(), &kaduhoz::CustomReplyBase::Finished, &loop, &QEventLoop::quit);
    // A reply that has already finished will not emit Finished again, and the loop would then
    // never quit.
    if (!reply->IsFinished())
        loop.exec();
    return reply->Result() != nullptr;
}

// Milliseconds per call of `once`, over `count` calls; negative when one failed.
double PerCall(int count, const std::function<bool()>& once)
{
    // Stops at the first failed call, so that a broken run prints -1.000 instead of a mean over
    // fewer calls. The timer covers everything that `once` does, including making a client or
    // starting a process.
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        if (!once())
            return -1;
    }
    // Nanoseconds to milliseconds, then the mean: 150,000,000 ns over 300 calls is 150 ms, or
    // 0.500 per call.
    return static_cast<double>(timer.nsecsElapsed()) / 1e6 / count;
}

// The library logs every request; the run measures the exchange.
class Quiet : public kaduhoz::IHozLogger
{
public:
    void LogInfo(const kaduhoz::HozLogObject&) override {}
    void LogError(const kaduhoz::HozLogObject&) override {}
    void LogWarn(const kaduhoz::HozLogObject&) override {}
    void LogDebug(const kaduhoz::HozLogObject&) override {}
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    kaduhoz::IHozLogger::Install(std::make_shared<Quiet>());
    Platform platform;
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(platform.Port());
    kaduhoz::EnvService::SetRybStructureEndPoint(base.toStdWString());
    kaduhoz::UserService::Get()->SetToken(L"bench-token");
    kaduhoz::UserService::Get()->SetUserId(L"bench-user");

    const kaduhoz::UploadClient kept;
    std::printf("kept_client_ms %.3f\n", PerCall(count, [&] { return Async(kept); }));
    // The temporary client lives until Async has returned, so it outlasts the reply, which is
    // destroyed inside Async.
    std::printf("new_client_ms %.3f\n", PerCall(count, [] { return Async(kaduhoz::UploadClient()); }));
    std::printf("blocking_ms %.3f\n",
                PerCall(count, [] { return kaduhoz::UploadClient().CallBackComponentUploadByHttp(Entity()) != nullptr; }));
    {
        SilentPlatform silent;
        kaduhoz::EnvService::SetRybStructureEndPoint(QStringLiteral("http://127.0.0.1:%1").arg(silent.Port()).toStdWString());
        const kaduhoz::UploadClient holder;
        double total = 0;
        double longest = 0;
        const int aborts = 20;
        for (int i = 0; i < aborts; ++i) {
            std::unique_ptr<kaduhoz::CustomReplyBase> reply(
                holder.GetComponentUploadPolicy(L"bench", L"a.kdz", L"0123456789abcdef0123456789abcdef", L"md"));
            // The count runs on over the passes, so pass 0 waits for 1 request and pass 19 for 20.
            // Events are processed here so that the request can leave this thread. Waiting for its
            // arrival means the abort hits a request being held, not one still connecting.
            while (silent.Requests() <= i)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            const auto before = std::chrono::steady_clock::now();
            reply->Reply()->abort();
            // The close noted in the previous pass is older than `before`, so only this pass's
            // close ends the wait. No Qt events run here: the close must not depend on this
            // thread's event loop. The sleep does not blur the figure, since the end time is the
            // one Hold noted.
            while (silent.ClosedAt() < before.time_since_epoch().count())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::duration(silent.ClosedAt()) -
                                                          before.time_since_epoch())
                    .count();
            total += ms;
            longest = std::max(longest, ms);
        }
        std::printf("abort_release_ms %.1f %.1f\n", total / aborts, longest);
        kaduhoz::EnvService::SetRybStructureEndPoint(base.toStdWString());
    }
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (!curl.isEmpty()) {
        const QString url = base + QStringLiteral("/structural/v2/project/bench/suite/upload");
        // Includes starting and ending a process for each call. With -f curl exits non-zero on an
        // HTTP error status, and execute returns a negative value when curl cannot start or
        // crashes, so 0 means an answered request. -d makes it a POST.
        std::printf("curl_ms %.3f\n", PerCall(count, [&] {
                        return QProcess::execute(curl, {QStringLiteral("-sf"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                        QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                                                        QStringLiteral("-d"), QStringLiteral("{\"name\":\"Door.kdc\"}"), url})
                               == 0;
                    }));
    }
    return 0;
}
