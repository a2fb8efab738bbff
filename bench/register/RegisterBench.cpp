// Registers N components with the emulator's platform callback, for two
// sizes of N, and prints how long each took and their ratio. Each size gets
// a fresh emulator; its N objects are stored first (not timed), then the N
// callbacks go over parallel keep-alive connections, as kaduhoz-upload
// --jobs makes them. Names are all different, as in a folder of files.
//
//   bench_register [SMALL [LARGE [CONNECTIONS]]]     (default 2000 8000 8)
//
// Prints "key value" lines: register_<N>_seconds, register_<N>_per_second,
// ratio_large_to_small, linear_ratio (LARGE / SMALL, what a constant cost per
// component gives).

#include <DevServer/DevServer.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace http = boost::beast::http;

// One keep-alive connection to the emulator.
class Connection {
public:
    explicit Connection(unsigned short port) : m_socket(m_io)
    {
        m_socket.connect({boost::asio::ip::address_v4::loopback(), port});
    }

    // Writes one request and blocks until its whole response is read, so a connection carries one
    // exchange at a time and belongs to a single thread.
    http::response<http::string_body> Send(http::verb verb, const std::string& target, const std::string& body = {},
                                           const std::string& contentType = {})
    {
        // 11 means HTTP/1.1, where a connection stays open unless a side says otherwise; that lets
        // the next Send reuse the socket.
        http::request<http::string_body> request{verb, target, 11};
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::authorization, "dev-token");
        if (!contentType.empty()) {
            request.set(http::field::content_type, contentType);
        }
        request.body() = body;
        // Sets Content-Length from the body, so it has to come after the body is assigned.
        request.prepare_payload();
        http::write(m_socket, request);
        http::response<http::string_body> response;
        // A read may take in more than one response's bytes; the buffer is a member so that any
        // surplus is still there for the next read.
        http::read(m_socket, m_buffer, response);
        return response;
    }

private:
    // Declared before the socket, which is constructed from it and must be destroyed first.
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
};

struct Stored {
    std::string name, md5, objectKey;
};

std::string Md5(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5).toHex().toStdString();
}

// The store's policy for the bytes, then the form with them.
Stored Store(Connection& connection, int index)
{
    Stored stored;
    stored.name = "component-" + std::to_string(index) + ".kdc";
    // The name is part of the content, so each index also gets its own MD5: index 7 stores "the
    // bytes of component-7.kdc".
    const std::string bytes = "the bytes of " + stored.name;
    stored.md5 = Md5(bytes);
    const auto policy = connection.Send(http::verb::get, "/store/policy?md5=" + stored.md5 + "&name=" + stored.name);
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(policy.body())).object();
    stored.objectKey = object.value("objectKey").toString().toStdString();
    const std::string boundary = "bench-register-boundary";
    std::string form;
    // The policy's parameters are sent back as form fields in the order received, ahead of the
    // file part.
    for (const QJsonValue& field : object.value("formParameters").toArray()) {
        form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\""
            + field.toObject().value("name").toString().toStdString() + "\"\r\n\r\n"
            + field.toObject().value("value").toString().toStdString() + "\r\n";
    }
    // The empty line ends the part's headers, and the two dashes after the last boundary close the
    // form.
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + stored.name
        + "\"\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    const auto post = connection.Send(http::verb::post, "/storage/components", form,
                                      "multipart/form-data; boundary=" + boundary);
    // Integer division keeps the status class: 204 gives 2 and passes, 302 gives 3 and ends the
    // whole run.
    if (post.result_int() / 100 != 2) {
        std::fprintf(stderr, "storing %s answered %u\n", stored.name.c_str(), post.result_int());
        std::exit(1);
    }
    return stored;
}

// True only for a new registration: the code must be "success" and "exists" must not be true. A
// body that is not JSON parses to an empty object, so its code is empty and the result is false; a
// missing "exists" reads as false and passes.
bool Register(Connection& connection, const Stored& stored)
{
    const QJsonObject body{{"name", QString::fromStdString(stored.name)},
                           {"md5", QString::fromStdString(stored.md5)},
                           {"objectKey", QString::fromStdString(stored.objectKey)},
                           {"categoryCode", "C01"}};
    const auto reply = connection.Send(http::verb::post, "/structural/v2/project/bench/suite/upload",
                                       QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(),
                                       "application/json");
    const QJsonObject envelope = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body())).object();
    return envelope.value("code").toString() == "success" && !envelope.value("data").toObject().value("exists").toBool();
}

// Runs `work(connection, index)` for every index below `count` on `connections` threads.
template <class Work>
void InParallel(unsigned short port, int count, int connections, Work work)
{
    // Shared by the threads, and each post-increment hands out a different index. With count 3 and
    // two threads, 0, 1 and 2 are worked on, then the threads draw 3 and 4 and stop.
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        // Capturing by reference is sound because the threads are joined before this function
        // returns. They all call the same work object, so it must allow concurrent calls.
        threads.emplace_back([&] {
            Connection connection(port);
            for (int i = next++; i < count; i = next++) {
                work(connection, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

double RegisterSeconds(int count, int connections)
{
    // Lives for this call only, so the larger run does not start with the smaller run's
    // components.
    kaduhoz::devserver::DevServer server;  // a temporary data dir of its own
    QString error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "cannot start the emulator: %s\n", error.toLocal8Bit().constData());
        std::exit(1);
    }
    // Sized up front: each thread writes only the elements of its own indexes and nothing
    // reallocates, so no lock is needed.
    std::vector<Stored> stored(static_cast<std::size_t>(count));
    InParallel(server.Port(), count, connections,
               [&stored](Connection& connection, int i) { stored[static_cast<std::size_t>(i)] = Store(connection, i); });

    std::atomic<int> failed{0};
    // Taken once all objects are stored. The time still includes starting the threads and opening
    // their connections, since InParallel makes new ones.
    const auto start = std::chrono::steady_clock::now();
    InParallel(server.Port(), count, connections, [&](Connection& connection, int i) {
        if (!Register(connection, stored[static_cast<std::size_t>(i)])) {
            ++failed;
        }
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Checks the emulator's own list as well as the replies; "bench" is the project in the path
    // Register posts to. A registration answered with success but absent from the list still fails
    // the run.
    if (failed > 0 || static_cast<int>(server.Components("bench").size()) != count) {
        std::fprintf(stderr, "%d of %d registrations failed\n", failed.load(), count);
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int small = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int large = argc > 2 ? std::atoi(argv[2]) : 8000;
    const int connections = argc > 3 ? std::atoi(argv[3]) : 8;
    // atoi gives 0 for text that is not a number, so such arguments end here too.
    if (small <= 0 || large <= 0 || connections <= 0) {
        std::fprintf(stderr, "usage: bench_register [SMALL [LARGE [CONNECTIONS]]]\n");
        return 2;
    }
    const double smallSeconds = RegisterSeconds(small, connections);
    const double largeSeconds = RegisterSeconds(large, connections);
    std::printf("register_%d_seconds %.3f\n", small, smallSeconds);
    std::printf("register_%d_per_second %.0f\n", small, small / smallSeconds);
    std::printf("register_%d_seconds %.3f\n", large, largeSeconds);
    std::printf("register_%d_per_second %.0f\n", large, large / largeSeconds);
    // With the default sizes, 1 s for 2000 and 4 s for 8000 print 4.00, equal to linear_ratio. A
    // cost per component that grows with those already registered pushes it higher, towards 16 if
    // the total is quadratic.
    std::printf("ratio_large_to_small %.2f\n", largeSeconds / smallSeconds);
    // The cast avoids integer division: 5000 against 2000 gives 2.50, not 2.
    std::printf("linear_ratio %.2f\n", static_cast<double>(large) / small);
    return 0;
}
