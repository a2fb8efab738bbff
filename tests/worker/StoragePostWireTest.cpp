// The storage POST on the wire and while it is under way: the request's
// bytes exactly as hosts and storages have always received them, a refusal
// that comes before the form is read, and a cancel while the send is stuck.
#include "WorkerTestSupport.h"

#include <HostServices/EnvService.h>
#include <UploadAgent/UploadSettings.h>
#include <support/ScriptedHttpServer.h>
#include <support/StoreStandIn.h>

#include <cpprest/version.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kaduhoz;
using namespace kaduhoz::test;
using Exchange = ScriptedHttpServer::Exchange;

namespace {

// A storage on 127.0.0.1 that keeps every byte of the first request as it
// came, and answers 200 with the ETag it is given.
class RawStorage
{
public:
    explicit RawStorage(std::string etag) : m_etag(std::move(etag))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_fd, 4) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RawStorage()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }

    int Port() const { return m_port; }
    std::string Received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    void Serve()
    {
        const int client = ::accept(m_fd, nullptr, nullptr);
        if (client < 0)
            return;
        std::string bytes;
        char buffer[65536];
        std::size_t wanted = std::string::npos;
        while (wanted == std::string::npos || bytes.size() < wanted) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            const std::size_t end = bytes.find("\r\n\r\n");
            const std::size_t field = bytes.find("Content-Length:");
            if (wanted == std::string::npos && end != std::string::npos && field != std::string::npos && field < end)
                wanted = end + 4 + std::stoull(bytes.substr(field + 15));
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received = bytes;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nETag: \"" + m_etag + "\"\r\nContent-Length: 0\r\n\r\n";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(client, SHUT_WR);
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(client);
    }

    const std::string m_etag;
    int m_fd = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::string m_received;
    std::thread m_thread;  // last: it uses the members above
};

std::string Reason(const UploadTask& task) { return QString::fromStdWString(task.FailureReason()).toStdString(); }

class StoragePostWireTest : public ScriptedWorkerTest
{
};

// The head byte for byte, its fields in the order and form the storage has
// always seen them, and the form after it.
TEST_F(StoragePostWireTest, RequestGoesOutAsItAlwaysHas)
{
    const QByteArray content = RandomBytes(3000, 31);
    RawStorage storage(Md5Hex(content).toStdString());
    const std::string authority = "127.0.0.1:" + std::to_string(storage.Port());
    StoreStandIn store;
    store.SetPolicy(QString::fromStdString("http://" + authority + "/bucket/up?x=1"), QStringLiteral("k/1.kdz"),
                    {{QStringLiteral("key"), QStringLiteral("k/1.kdz")}, {QStringLiteral("policy"), QStringLiteral("P0")}});
    EnvService::SetStoreServiceEndPoint(store.Url().toStdWString());
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("wire.kdz", content));

    const Run run = Upload(task);

    ASSERT_EQ(task->State(), UploadTask::Uploading) << Reason(*task);
    const std::string form = "--9431149156168\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk/1.kdz\r\n"
                             "--9431149156168\r\nContent-Disposition: form-data; name=\"policy\"\r\n\r\nP0\r\n"
                             "--9431149156168\r\nContent-Disposition: form-data; name=\"file\"; filename=\"wire.kdz\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n"
                             + content.toStdString() + "\r\n--9431149156168--";
    const std::string agent = "cpprestsdk/" + std::to_string(CPPREST_VERSION_MAJOR) + '.'
                              + std::to_string(CPPREST_VERSION_MINOR) + '.' + std::to_string(CPPREST_VERSION_REVISION);
    const std::string head = "POST /bucket/up?x=1 HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length:"
                             + std::to_string(form.size())
                             + "\r\nContent-Type:multipart/form-data; boundary=9431149156168\r\nUser-Agent:" + agent
                             + "\r\nConnection: Keep-Alive\r\n\r\n";
    const std::string received = storage.Received();
    EXPECT_EQ(received.substr(0, received.find("\r\n\r\n") + 4), head);
    EXPECT_TRUE(received == head + form) << "the body differs from the form";
}

// A storage that refuses on the head alone and closes without reading the
// form: its answer is the verdict, the file is not sent again as after a
// broken write, and a document it gave is read.
TEST_F(StoragePostWireTest, RefusalBeforeTheFormIsReadIsTheAnswer)
{
    struct Case
    {
        const char* what;
        bool detail;
        bool renew;
        int posts;
        std::string reason;  // after "storage host H answered HTTP 403"
    };
    const Case cases[] = {
        {"plain", false, false, 1, ""},
        {"its document read", true, false, 1, " AccessDenied: Request has expired"},
        {"a fresh policy once", false, true, 2, ""},
    };
    // Far more than the sockets on both ends buffer: the refusal comes while
    // most of the form is still to go.
    const QByteArray content = RandomBytes(48 << 20, 32);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadSettings::SetStorageErrorDetail(c.detail);
        UploadSettings::SetRenewPolicy(c.renew);
        UploadSettings::SetRetryCount(3);
        std::atomic<int> posts{0};
        StoreStandIn store;
        ScriptedHttpServer storage([&](Exchange& exchange) {
            ++posts;
            const std::string document =
                "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>";
            exchange.Send("HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: "
                          + std::to_string(document.size()) + "\r\nConnection: close\r\n\r\n" + document);
            exchange.Close();
        });
        store.SetPolicy(QString::fromStdString(storage.Url() + "/bucket"), QStringLiteral("k/1.kdz"),
                        {{QStringLiteral("key"), QStringLiteral("k/1.kdz")}});
        EnvService::SetStoreServiceEndPoint(store.Url().toStdWString());
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("refused.kdz", content));

        const Run run = Upload(task);

        EXPECT_EQ(task->State(), UploadTask::Failed);
        EXPECT_EQ(Reason(*task), "storage host 127.0.0.1:" + std::to_string(storage.Port()) + " answered HTTP 403" + c.reason);
        EXPECT_EQ(posts.load(), c.posts);
        EXPECT_EQ(storage.Requests().size(), static_cast<std::size_t>(c.posts));
        EXPECT_LT(task->BytesSent(), static_cast<std::uint64_t>(content.size())) << "the whole form went out";
    }
}

// The whole file sent, the task says so while the storage takes its time to
// answer, as a host's progress bar waits at 100 %.
TEST_F(StoragePostWireTest, ProgressReachesTheWholeFileBeforeTheAnswer)
{
    UploadSettings::SetTransferProgress(true);
    const QByteArray content = RandomBytes(3 << 20, 34);
    std::shared_ptr<UploadTask> task;
    std::atomic<bool> wholeBeforeAnswer{false};
    StoreStandIn store;
    ScriptedHttpServer storage([&](Exchange& exchange) {
        std::string body;
        exchange.ReadBody(body);
        for (int i = 0; i < 500 && !(task->Progress() >= 1.0f && task->BytesSent() == 3u << 20); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        wholeBeforeAnswer = task->Progress() >= 1.0f && task->BytesSent() == 3u << 20;
        exchange.Reply(200, std::string(), {{"ETag", "\"" + Md5Hex(content).toStdString() + "\""}});
    });
    store.SetPolicy(QString::fromStdString(storage.Url() + "/bucket"), QStringLiteral("k/1.kdz"),
                    {{QStringLiteral("key"), QStringLiteral("k/1.kdz")}});
    EnvService::SetStoreServiceEndPoint(store.Url().toStdWString());
    task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("whole.kdz", content));

    Upload(task);

    EXPECT_EQ(task->State(), UploadTask::Uploading) << Reason(*task);
    EXPECT_TRUE(wholeBeforeAnswer.load());
}

// A cancel while the storage reads nothing and the send cannot go on ends
// the upload well before any time-out would.
TEST_F(StoragePostWireTest, CancelWhileTheSendIsStuckEndsTheUpload)
{
    UploadSettings::SetStorageTimeout(std::chrono::seconds(60));
    UploadSettings::SetTransferProgress(true);
    std::atomic<bool> reached{false};
    std::atomic<bool> over{false};
    StoreStandIn store;
    ScriptedHttpServer storage([&](Exchange&) {
        reached = true;
        while (!over)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    store.SetPolicy(QString::fromStdString(storage.Url() + "/bucket"), QStringLiteral("k/1.kdz"),
                    {{QStringLiteral("key"), QStringLiteral("k/1.kdz")}});
    EnvService::SetStoreServiceEndPoint(store.Url().toStdWString());
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("stuck.kdz", RandomBytes(48 << 20, 33)));
    UploadWorker worker;

    std::atomic<bool> done{false};
    std::thread work([&] {
        worker.DoWork(task);
        done = true;
    });
    for (int i = 0; i < 1000 && !reached; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Until the sockets' buffers are full and the send waits on the peer.
    std::uint64_t sent = 0;
    for (int i = 0; i < 100 && (task->BytesSent() == 0 || task->BytesSent() != sent); ++i) {
        sent = task->BytesSent();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto cancelledAt = std::chrono::steady_clock::now();
    task->Cancel();
    for (int i = 0; i < 1000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto took = std::chrono::steady_clock::now() - cancelledAt;
    over = true;
    work.join();

    EXPECT_TRUE(reached.load());
    EXPECT_LT(took, std::chrono::seconds(5)) << "the cancel waited for a time-out";
    EXPECT_EQ(task->State(), UploadTask::Failed);
    EXPECT_EQ(Reason(*task), "cancelled");
    EXPECT_EQ(storage.Requests().size(), 1u);
}

} // namespace
