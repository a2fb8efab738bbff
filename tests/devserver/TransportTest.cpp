// The emulator's transport: storage bodies go to disk as they arrive and are
// read back from there, limits answer before a byte of the body is read, idle
// connections are closed, and neither a large declared length nor a lack of
// descriptors takes the server down.

#include "DevServerTestUtil.h"

#include <DevServer/DevServer.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KADUHOZ_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KADUHOZ_TEST_ASAN 1
#endif
#endif

namespace kaduhoz::devserver::test {
namespace {

using namespace std::string_literals;

QStringList SpoolFiles(const QString& dataDir)
{
    return QDir(dataDir + "/objects").entryList({"incoming-*"}, QDir::Files);
}

std::string ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

class TransportTest : public ::testing::Test {
protected:
    void StartWith(DevServerOptions options)
    {
        m_server = std::make_unique<DevServer>(options);
        QString error;
        ASSERT_TRUE(m_server->Start(&error)) << error.toStdString();
    }
    void SetUp() override { StartWith(TestOptions(DataDir())); }
    QString DataDir() const { return m_files.Root() + "/data"; }
    quint16 Port() const { return m_server->Port(); }

    kaduhoz::test::TempFiles m_files;
    std::unique_ptr<DevServer> m_server;
};

// A body of several read pieces, with delimiter-like lines where pieces meet.
std::string LargeContent()
{
    std::string bytes;
    for (int i = 0; bytes.size() < 5 * 1024 * 1024 + 17; ++i) {
        bytes += std::string(1024 * 1024 - 9, static_cast<char>('a' + i));
        bytes += "\r\n--9431149156168x"s;  // content: not followed by "--" or CRLF
    }
    return bytes;
}

TEST_F(TransportTest, StoresTheFilePartAsAFileAndServesItBackWithItsMd5)
{
    for (const std::string& bytes : {"small"s, ""s, LargeContent()}) {
        SCOPED_TRACE(bytes.size());
        HttpReply post;
        const std::string key = Upload(Port(), bytes, "f.bin", &post);
        ASSERT_FALSE(key.empty()) << post.status << " " << post.body;
        EXPECT_EQ(post.Header("ETag"), "\"" + Md5Hex(bytes) + "\"");

        const QString file = m_server->ObjectFile(QString::fromStdString(key));
        ASSERT_FALSE(file.isEmpty());
        EXPECT_TRUE(file.startsWith(m_server->DataDir()));
        EXPECT_TRUE(ReadFile(file) == bytes);

        HttpConnection connection(Port());
        const HttpReply got = connection.Send("GET", "/storage/components/" + key);
        EXPECT_EQ(got.status, 200);
        EXPECT_TRUE(got.body == bytes);
        EXPECT_EQ(got.Header("ETag"), "\"" + Md5Hex(bytes) + "\"");
        // The connection stays usable after a streamed answer.
        const HttpReply head = connection.Send("HEAD", "/storage/components/" + key);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.Header("Content-Length"), std::to_string(bytes.size()));
        EXPECT_EQ(head.Header("ETag"), "\"" + Md5Hex(bytes) + "\"");
    }
    EXPECT_TRUE(SpoolFiles(DataDir()).isEmpty());
    EXPECT_EQ(m_server->ObjectFile("no/such/key"), "");
    EXPECT_EQ(Request(Port(), "GET", "/storage/components/no/such/key").status, 404);
    EXPECT_EQ(Request(Port(), "GET", "/storage/other-bucket/no/such/key").status, 404);
}

TEST_F(TransportTest, RefusedAndCutUploadsLeaveNoFileBehind)
{
    // A form the storage refuses (no policy fields) and a body cut short.
    EXPECT_EQ(PostForm(Port(), "/storage/components", BuildForm({{"key", "k"}}, {{"f.bin", "bytes"}})).status, 400);
    {
        HttpConnection connection(Port());
        ASSERT_TRUE(connection.WriteRaw("POST /storage/components HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                        + FormContentType() + "\r\nContent-Length: 100000\r\n\r\n"
                                        + BuildForm({{"key", "k"}}, {}).substr(0, 40)));
    }
    // The cut is seen when the server reads again; a later request on another
    // connection is answered after that.
    for (int i = 0; i < 100 && !SpoolFiles(DataDir()).isEmpty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(SpoolFiles(DataDir()).isEmpty());
    EXPECT_EQ(m_server->ObjectCount(), 0);
}

TEST_F(TransportTest, AtTheConnectionCapTheOldestIdleConnectionMakesRoom)
{
    DevServerOptions options = TestOptions(DataDir());
    options.maxConnections = 4;
    options.minBodyBytesPerSecond = 0;  // the busy ones below stay busy
    options.idleTimeoutMs = 60000;
    StartWith(options);
    // A client has its answer a moment before the server, finishing the
    // write, counts that connection idle again, and a connection the client
    // closed stays counted until the server reads its end: each step below
    // starts once the server counts what the step is about.
    const auto settled = [this](int open, int idle) {
        DevServer::Connections now;
        for (int i = 0; i < 500; ++i) {
            now = m_server->OpenConnections();
            if (now.open == open && now.idle == idle)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the server counts " << now.open << " open, " << now.idle << " idle; expected " << open
                      << ", " << idle;
        return false;
    };
    const std::string lookup = "/store/objects?md5=" + Md5Hex("x");
    HttpConnection idleOld(Port());
    ASSERT_EQ(idleOld.Send("GET", lookup).status, 200);
    HttpConnection idleNew(Port());
    ASSERT_EQ(idleNew.Send("GET", lookup).status, 200);
    // Connections in the middle of a body: busy, never let go. The interim
    // answer says the server has read the header.
    auto busy = [this] {
        auto connection = std::make_unique<HttpConnection>(Port());
        EXPECT_TRUE(connection->WriteRaw("POST /structural/v2/project/p/suite/upload HTTP/1.1\r\nHost: h\r\n"
                                         "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
        EXPECT_EQ(connection->ReadResponse().status, 100);
        return connection;
    };
    const auto busy1 = busy();
    const auto busy2 = busy();

    ASSERT_TRUE(settled(4, 2));
    EXPECT_EQ(Request(Port(), "GET", lookup).status, 200) << "served at the cap";
    EXPECT_TRUE(idleOld.ClosedByPeer()) << "the oldest idle connection made room";
    EXPECT_EQ(idleNew.Send("GET", lookup).status, 200) << "the newer idle one is still served";

    // Three busy and the idle one: the idle one goes for the next busy one,
    // and then, all busy, a new connection is closed unanswered.
    ASSERT_TRUE(settled(3, 1));
    const auto busy3 = busy();
    const auto busy4 = busy();
    EXPECT_TRUE(idleNew.ClosedByPeer());
    ASSERT_TRUE(settled(4, 0));
    const HttpReply refused = Request(Port(), "GET", lookup);
    EXPECT_FALSE(refused.ok) << refused.status;
    // A busy one ends: there is room again.
    ASSERT_TRUE(busy1->WriteRaw(std::string(1000, ' ')));
    EXPECT_TRUE(busy1->ReadResponse().ok) << "answered (401: it carries no token)";
    ASSERT_TRUE(settled(4, 1));
    EXPECT_EQ(Request(Port(), "GET", lookup).status, 200);
}

TEST_F(TransportTest, TricklingBodiesAreClosedAndOtherClientsServed)
{
    DevServerOptions options = TestOptions(DataDir());
    options.maxConnections = 6;
    options.idleTimeoutMs = 1000;  // the rate is measured over windows of a second
    StartWith(options);
    // Each sends a byte every 200 ms: never idle, and far below the rate.
    constexpr int kTricklers = 6;
    std::vector<std::unique_ptr<HttpConnection>> connections;
    std::vector<std::thread> tricklers;
    std::atomic<int> cut{0};
    std::atomic<bool> stop{false};
    for (int i = 0; i < kTricklers; ++i) {
        connections.push_back(std::make_unique<HttpConnection>(Port()));
        const bool storage = i % 2 == 0;
        const std::string head = storage
            ? "POST /storage/components HTTP/1.1\r\nHost: h\r\nContent-Type: " + FormContentType()
                + "\r\nContent-Length: 100000\r\n\r\n"
            : "POST /structural/v2/project/p/suite/upload HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n";
        ASSERT_TRUE(connections.back()->WriteRaw(head));
        tricklers.emplace_back([connection = connections.back().get(), &cut, &stop] {
            // 30 s of trickling, unless the server hangs up first.
            for (int n = 0; n < 150 && !stop; ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (!connection->WriteRaw("-")) {
                    ++cut;
                    return;
                }
            }
        });
    }
    HttpReply reply;
    for (int attempt = 0; attempt < 200 && reply.status != 200; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        reply = Request(Port(), "GET", "/store/objects?md5=" + Md5Hex("x"));
    }
    EXPECT_EQ(reply.status, 200) << "another client is served while the trickles go on";
    for (std::thread& trickler : tricklers) {
        trickler.join();
    }
    EXPECT_EQ(cut.load(), kTricklers) << "every trickle was closed before its 30 s were over";
    EXPECT_TRUE(SpoolFiles(DataDir()).isEmpty());
}

#ifdef __linux__
// A small file system of its own, unmounted with the object.
class SmallFileSystem {
public:
    SmallFileSystem(const QString& path, const char* size) : m_path(path.toStdString())
    {
        QDir().mkpath(path);
        const std::string options = std::string("size=") + size;
        m_mounted = ::mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!m_mounted) {
            m_error = std::strerror(errno);
        }
    }
    ~SmallFileSystem()
    {
        if (m_mounted) {
            ::umount2(m_path.c_str(), MNT_DETACH);
        }
    }
    bool Mounted() const { return m_mounted; }
    const std::string& Error() const { return m_error; }

private:
    std::string m_path;
    bool m_mounted = false;
    std::string m_error;
};

TEST(TransportDiskTest, AFullDiskIsTheStoragesOwnFaultAndLeavesNoSpoolFile)
{
    kaduhoz::test::TempFiles files;
    const QString mountPoint = files.Root() + "/small";
    const SmallFileSystem disk(mountPoint, "2m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.Error() << "); needs root and CAP_SYS_ADMIN";
    }
    const QString dataDir = mountPoint + "/data";
    DevServer server(TestOptions(dataDir));
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();

    HttpReply post;
    EXPECT_TRUE(Upload(server.Port(), std::string(4 * 1024 * 1024, 'f'), "full.bin", &post).empty());
    ASSERT_TRUE(post.ok) << post.error;
    EXPECT_EQ(post.status / 100, 5) << post.status << " " << post.body;
    EXPECT_NE(post.body.find("<Code>InternalError</Code>"), std::string::npos) << post.body;
    EXPECT_NE(post.body.find("No space left on device"), std::string::npos) << post.body;
    EXPECT_TRUE(SpoolFiles(dataDir).isEmpty()) << SpoolFiles(dataDir).join(' ').toStdString();
    EXPECT_EQ(server.ObjectCount(), 0);
    // The space the failed upload took is free again.
    EXPECT_FALSE(Upload(server.Port(), std::string(512 * 1024, 's'), "fits.bin").empty());
    server.Stop();
}
#endif

TEST_F(TransportTest, ADeclaredLengthOverTheLimitIsRefusedBeforeTheBodyIsSent)
{
    DevServerOptions options = TestOptions(DataDir());
    options.maxStorageBody = 64 * 1024;
    StartWith(options);
    struct Case {
        const char* label;
        std::string head;   // request line and headers
        std::string body;   // sent after the head; the answer comes without it
        int status;
    };
    const std::string type = "Content-Type: " + FormContentType() + "\r\n";
    const std::vector<Case> cases = {
        {"storage, declared over the limit", "POST /storage/components HTTP/1.1\r\nHost: h\r\n" + type
             + "Content-Length: 65537\r\n\r\n", "", 413},
        {"storage, 3 GiB declared", "POST /storage/components HTTP/1.1\r\nHost: h\r\n" + type
             + "Content-Length: 3221225472\r\n\r\n", "", 413},
        {"storage, chunked past the limit", "POST /storage/components HTTP/1.1\r\nHost: h\r\n" + type
             + "Transfer-Encoding: chunked\r\n\r\n", "10001\r\n" + std::string(65537, 'x') + "\r\n", 413},
        {"platform, declared over the small-body limit", "POST /structural/v2/project/p/suite/upload HTTP/1.1\r\n"
             "Host: h\r\nContent-Length: 16777217\r\n\r\n", "", 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HttpConnection connection(Port());
        ASSERT_TRUE(connection.WriteRaw(c.head + c.body));
        const HttpReply reply = connection.ReadResponse();
        EXPECT_EQ(reply.status, c.status) << reply.error;
        EXPECT_EQ(reply.Header("Connection"), "close");
    }
    EXPECT_TRUE(SpoolFiles(DataDir()).isEmpty());
    // Up to the limit is fine.
    EXPECT_FALSE(Upload(Port(), std::string(60 * 1024, 'y'), "ok.bin").empty());
}

TEST_F(TransportTest, ClosesConnectionsThatStayIdle)
{
    DevServerOptions options = TestOptions(DataDir());
    options.idleTimeoutMs = 150;
    StartWith(options);
    struct Case {
        const char* label;
        std::string sent;   // then nothing more
        bool answered;      // a whole answer arrives before the close
    };
    const std::vector<Case> cases = {
        {"nothing sent", "", false},
        {"half a header", "GET /store/objects?md5=", false},
        {"half a storage body", "POST /storage/components HTTP/1.1\r\nHost: h\r\nContent-Type: " + FormContentType()
             + "\r\nContent-Length: 5000\r\n\r\n--9431149156168\r\n", false},
        {"half a small body", "POST /structural/v2/project/p/suite/upload HTTP/1.1\r\nHost: h\r\n"
             "Content-Length: 50\r\n\r\n{\"name\":", false},
        {"kept alive after an answer", "GET /store/objects?md5=" + Md5Hex("x") + " HTTP/1.1\r\nHost: h\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        HttpConnection connection(Port());
        ASSERT_TRUE(connection.WriteRaw(c.sent));
        if (c.answered) {
            EXPECT_EQ(connection.ReadResponse().status, 200);
        }
        EXPECT_TRUE(connection.ClosedByPeer());
    }
    EXPECT_TRUE(SpoolFiles(DataDir()).isEmpty());
    // A slow answer (a delay fault) is not idleness of the client's.
    Faults faults;
    faults.storeDelayMs = 400;
    m_server->SetFaults(faults);
    EXPECT_EQ(Request(Port(), "GET", "/store/objects?md5=" + Md5Hex("x")).status, 200);
}

#ifdef __linux__
// The sanitizer pass compiles out the tests that use these helpers.
// The executable in a shell that lowers one of its limits first; gives the port.
[[maybe_unused]] quint16 StartLimited(QProcess& process, const QString& ulimit, const QString& dataDir)
{
    process.start("/bin/sh", {"-c", "ulimit " + ulimit + " && exec \"$0\" --stdin-lifetime --data-dir \"$1\"",
                              QStringLiteral(KADUHOZ_DEVSERVER_EXECUTABLE), dataDir});
    if (!process.waitForStarted(10000)) {
        return 0;
    }
    while (!process.canReadLine() && process.state() == QProcess::Running) {
        process.waitForReadyRead(10000);
    }
    const QRegularExpressionMatch match =
        QRegularExpression("listening on http://127\\.0\\.0\\.1:(\\d+)").match(QString::fromLatin1(process.readLine()));
    return match.hasMatch() ? static_cast<quint16>(match.captured(1).toUInt()) : 0;
}

[[maybe_unused]] void Stop(QProcess& process)
{
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// CPU time the process used so far, from /proc (Linux).
[[maybe_unused]] double CpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QString text = QString::fromLatin1(stat.readAll());
    const QStringList fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    const long ticks = sysconf(_SC_CLK_TCK);
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / static_cast<double>(ticks);
}

TEST(TransportLimitsTest, DeclaredLengthsAllocateNothingBeforeTheirBytesArrive)
{
#ifdef KADUHOZ_TEST_ASAN
    GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer; the normal pass runs this";
#else
    kaduhoz::test::TempFiles files;
    QProcess process;
    // 1 GiB of address space: a server that reserved what headers declare runs out.
    const quint16 port = StartLimited(process, "-v 1048576", files.Root());
    ASSERT_NE(port, 0) << process.readAllStandardError().toStdString();

    std::vector<std::unique_ptr<HttpConnection>> open;
    const std::string type = "Content-Type: " + FormContentType() + "\r\n";
    auto declare = [&open, port](const std::string& head, const std::string& first) {
        open.push_back(std::make_unique<HttpConnection>(port));
        return open.back()->WriteRaw(head + first);
    };
    // A storage body declared at 3 GiB, its first bytes sent.
    ASSERT_TRUE(declare("POST /storage/components HTTP/1.1\r\nHost: h\r\n" + type + "Content-Length: 3221225472\r\n\r\n",
                        BuildForm({{"key", "k"}}, {}).substr(0, 30)));
    // 80 small bodies declared just under their limit (16 MiB each), one byte sent.
    for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(declare("POST /structural/v2/project/p/suite/upload HTTP/1.1\r\nHost: h\r\nContent-Length: 16777215\r\n\r\n",
                            "{"));
    }
    // The server still answers, and the 3 GiB upload is still being received.
    const HttpReply reply = Request(port, "GET", "/store/objects?md5=" + Md5Hex("x"));
    EXPECT_EQ(reply.status, 200) << reply.error;
    EXPECT_TRUE(open.front()->WriteRaw(std::string(1024 * 1024, 'z')));
    EXPECT_EQ(Request(port, "GET", "/store/objects?md5=" + Md5Hex("y")).status, 200);
    open.clear();
    Stop(process);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
#endif
}

TEST(TransportLimitsTest, BacksOffAfterAcceptErrorsAndAnswersOnceDescriptorsAreFree)
{
#ifdef KADUHOZ_TEST_ASAN
    // The sanitizer build also runs UndefinedBehaviorSanitizer, whose checks
    // need a descriptor of their own (a pipe) and report false errors without.
    GTEST_SKIP() << "the sanitizer runtimes need free descriptors themselves; the normal pass runs this";
#else
    kaduhoz::test::TempFiles files;
    QProcess process;
    const quint16 port = StartLimited(process, "-n 40", files.Root());
    ASSERT_NE(port, 0) << process.readAllStandardError().toStdString();

    // More connections than the server has descriptors: the rest wait in the
    // listen queue while every accept fails.
    std::vector<std::unique_ptr<HttpConnection>> open;
    for (int i = 0; i < 60; ++i) {
        open.push_back(std::make_unique<HttpConnection>(port));
        ASSERT_TRUE(open.back()->IsOpen());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = CpuSeconds(process.processId());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double spent = CpuSeconds(process.processId()) - before;
    ASSERT_GE(before, 0);
    // Spinning on accept burns a whole core: about 1.5 s here.
    EXPECT_LT(spent, 0.5) << "CPU seconds while out of descriptors";

    open.clear();  // the server's sessions see their peers go and free descriptors
    // They do so as each close reaches them: the first request may still meet
    // a server without a descriptor to spare, a later one must not.
    HttpReply reply;
    for (int attempt = 0; attempt < 100 && reply.status != 200; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reply = Request(port, "GET", "/store/objects?md5=" + Md5Hex("x"));
    }
    EXPECT_EQ(reply.status, 200) << reply.error;
    Stop(process);
#endif
}

#endif  // __linux__

}  // namespace
}  // namespace kaduhoz::devserver::test
