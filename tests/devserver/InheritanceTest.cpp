// A program the embedding starts while the server runs inherits none of the
// server's sockets and files: the embedding's workers once kept the port
// open after the embedding had been killed, and nothing answered there.

#include "DevServerTestUtil.h"

#include <DevServer/DevServer.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#ifdef __linux__
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kaduhoz::devserver::test {
namespace {

#ifdef __linux__

// Every open descriptor of the process and what it names.
std::map<int, std::string> OpenDescriptors()
{
    std::map<int, std::string> open;
    for (const QString& entry : QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const int fd = entry.toInt();
        char target[4096] = {};
        const ssize_t length = ::readlink(("/proc/self/fd/" + entry.toStdString()).c_str(), target, sizeof target - 1);
        if (length > 0 && ::fcntl(fd, F_GETFD) != -1) {
            open.emplace(fd, std::string(target, static_cast<std::size_t>(length)));
        }
    }
    return open;
}

int PortOf(int fd, bool peer)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    const int result = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return result == 0 && address.sin_family == AF_INET ? ntohs(address.sin_port) : -1;
}

// A store address that takes connections and never answers: the callback's
// HEAD stays open while the descriptors are looked at.
class SilentStore {
public:
    SilentStore()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_fd, 8) == 0 && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
        m_port = ntohs(address.sin_port);
    }
    ~SilentStore() { ::close(m_fd); }
    bool Ok() const { return m_ok; }
    int Fd() const { return m_fd; }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_ok = false;
};

TEST(InheritanceTest, NothingTheServerOpensIsInheritedByAProgramStartedMeanwhile)
{
    kaduhoz::test::TempFiles files;
    const SilentStore silent;
    ASSERT_TRUE(silent.Ok());
    const auto before = OpenDescriptors();

    DevServer server(TestOptions(files.Root() + "/data"));
    ASSERT_TRUE(server.Start());
    DevServerOptions externalOptions = TestOptions(files.Root() + "/external");
    externalOptions.external.endpoint = QStringLiteral("http://127.0.0.1:%1").arg(silent.Port());
    externalOptions.external.bucket = "b";
    externalOptions.external.accessKey = "a";
    externalOptions.external.secretKey = "s";
    DevServer external(externalOptions);
    ASSERT_TRUE(external.Start());
    const std::set<int> serverPorts = {server.Port(), external.Port()};

    const std::string object(16 * 1024 * 1024, 'o');
    const std::string key = Upload(server.Port(), object, "big.bin");
    ASSERT_FALSE(key.empty());

    // An upload still arriving (its spool file open), a download the client
    // does not read (the object's file open), a callback waiting for the
    // store (a connection out), and a connection kept alive.
    HttpConnection posting(server.Port());
    const std::string form = BuildForm(FetchStorePolicy(server.Port(), Md5Hex("x"), "x").fields, {{"x", object}});
    ASSERT_TRUE(posting.WriteRaw("POST /storage/components HTTP/1.1\r\nHost: h\r\nContent-Type: " + FormContentType()
                                 + "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n"
                                 + form.substr(0, form.size() / 2)));
    HttpConnection reading(server.Port());
    ASSERT_TRUE(reading.WriteRaw("GET /storage/components/" + key + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    HttpConnection waiting(external.Port());
    const std::string callback =
        QJsonDocument(QJsonObject{{"name", "e"}, {"md5", QString::fromStdString(Md5Hex("e"))}, {"objectKey", "k"}})
            .toJson()
            .toStdString();
    ASSERT_TRUE(waiting.WriteRaw("POST /structural/v2/project/p/suite/upload HTTP/1.1\r\nHost: h\r\n"
                                 "Authorization: dev-token\r\nContent-Length: "
                                 + std::to_string(callback.size()) + "\r\n\r\n" + callback));
    HttpConnection kept(server.Port());
    EXPECT_EQ(kept.Send("GET", "/store/objects?md5=" + Md5Hex("x")).status, 200);

    auto opened = [&] {
        std::map<int, std::string> added;
        for (const auto& [fd, target] : OpenDescriptors()) {
            const auto known = before.find(fd);
            if ((known == before.end() || known->second != target) && fd != silent.Fd()) {
                added.emplace(fd, target);
            }
        }
        return added;
    };
    auto holds = [&](const std::string& text) {
        for (const auto& [fd, target] : opened()) {
            if (target.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    const std::string objects = (files.Root() + "/data/objects/").toStdString();
    bool ready = false;
    for (int i = 0; i < 500 && !ready; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int outgoing = 0;
        for (const auto& [fd, target] : opened()) {
            outgoing += PortOf(fd, true) == silent.Port() ? 1 : 0;
        }
        ready = holds(objects + "incoming-") && holds(objects + QDir(files.Root() + "/data/objects")
                                                                       .entryList({"[0-9a-f]*"}, QDir::Files)
                                                                       .value(0)
                                                                       .toStdString())
            && outgoing > 0;
    }
    ASSERT_TRUE(ready) << "the spool file, the object's file and the connection to the store are open";

    int checked = 0;
    for (const auto& [fd, target] : opened()) {
        const bool socket = target.rfind("socket:", 0) == 0;
        // The test's own ends of its connections to the servers.
        if (socket && serverPorts.count(PortOf(fd, true)) && !serverPorts.count(PortOf(fd, false))) {
            continue;
        }
        if (!socket && target.find(files.Root().toStdString()) == std::string::npos) {
            continue;  // not the servers' (the test's own, Qt's)
        }
        SCOPED_TRACE(target);
        ++checked;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " would be inherited";
    }
    // Two listening sockets, three accepted, one out, the journals, locks,
    // a spool file and an object.
    EXPECT_GE(checked, 12);
}

#endif

}  // namespace
}  // namespace kaduhoz::devserver::test
