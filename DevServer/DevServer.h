#pragma once

// Local emulator of the platform the upload library talks to: the store
// service, the S3-style storage host and the platform server, all on one
// loopback port. Embedded in-process by tests, benchmarks and the host.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kaduhoz {
namespace devserver {

struct ExternalStoreOptions {     // an S3-compatible store that takes the uploads instead of the storage role
    QString endpoint;             // e.g. "http://127.0.0.1:7480"; objects are addressed path-style: endpoint/bucket/key
    QString bucket;
    QString region = QStringLiteral("us-east-1");
    QString accessKey;
    QString secretKey;            // never logged or printed; kaduhoz-devserver reads it from the environment or a file
    QString caFile;               // https endpoint: a PEM file of CAs trusted besides the system's; always verified
    int timeoutMs = 30000;        // the deadline of each request to the store, from its start to its whole answer
};

struct PolicyTestHooks {          // tests only: policies that a store must refuse
    int lifetimeSeconds = 3600;   // <= 0: the policy has expired when issued
    bool tamperSignature = false; // one hex digit of x-amz-signature changed
    bool keyOutsidePolicy = false;// the form's key (and objectKey) differ from the key the policy allows
};

struct DevServerOptions {
    QString dataDir;              // objects and state live here; empty: a temporary dir owned by the server
    quint16 port = 0;             // 0: any free port on 127.0.0.1
    QString token = QStringLiteral("dev-token");   // bare token the platform routes require in "Authorization"
    QString controlSecret;        // the "X-Devserver-Control" header the /__dev/ routes require; empty: random per server
    QString signingSecret;        // secret key of the storage role's policies; empty: KADUHOZ_DEVSERVER_SECRET env var, else random per run
    QString accessKey = QStringLiteral("kaduhoz-dev");  // access key the storage role's policies name
    QString region = QStringLiteral("us-east-1");       // region of the storage role's credential scope
    QString bucket = QStringLiteral("components");
    bool successActionStatus200 = true;  // policies carry success_action_status=200 (else the storage answers 204)
    quint64 maxStorageBody = 8ull * 1024 * 1024 * 1024;  // larger storage bodies answer 413, before they are read
    int idleTimeoutMs = 60000;    // a connection that moves no byte for this long is closed
    // A request body that brings fewer bytes than this per second, measured
    // over windows of min(idleTimeoutMs, 10 s), closes its connection; 0: off.
    int minBodyBytesPerSecond = 1024;
    // Open connections at most; at the cap a new one closes the oldest idle
    // one, or is closed itself when none is idle. 0: from the descriptor limit.
    int maxConnections = 0;
    bool tls = false;             // serve HTTPS instead of HTTP (BaseUrl() then begins with "https://")
    QString tlsCertificateFile;   // PEM certificate (chain) to serve; empty with tls: one is made at start
    QString tlsPrivateKeyFile;    // PEM key of that certificate
    QStringList tlsHosts = {QStringLiteral("127.0.0.1")};  // the names a made certificate is issued for
    QString publicUrl;            // non-empty: the base address clients reach the server by (behind a TLS terminator
                                  // or a proxy), written into the policies and answers instead of BaseUrl()
    qint64 maxObjectBytes = Q_INT64_C(5368709120);  // upper bound of every policy's content-length-range
    ExternalStoreOptions external;  // endpoint set: policies name that store; callbacks HEAD the object there
    bool recordRequests = true;   // false: Requests() and /__dev/requests stay empty
    // The bodies of the recorded requests keep at most this many bytes in all;
    // past it the oldest bodies are dropped (their bodyLength stays). 0: no bodies.
    quint64 recordedBodyBytes = 64ull * 1024 * 1024;
    PolicyTestHooks policyTestHooks;
};

struct RecordedRequest {          // every request the server received, in arrival order
    std::string method;           // "POST"
    std::string target;           // path and query exactly as received
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as received
    std::string body;             // raw body bytes (empty if the connection was cut)
    std::size_t bodyLength = 0;   // bytes received, also when body was cut to the recording limit
    std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
};

struct Faults {                   // all off by default; affect only the role named
    int storageStatus = 0;        // !=0: the storage POST answers this status (body not stored)
    bool storageCloseMidBody = false; // the storage POST connection is closed after part of the body arrived
    int storageDelayMs = 0;       // delay before the storage answers
    int storeStatus = 0;          // !=0: store routes answer this status with a non-JSON body
    std::string storeRawBody;     // non-empty: store routes answer 200 with exactly these bytes
    int storeDelayMs = 0;
    int platformStatus = 0;       // !=0: platform routes answer this status (with platformRawBody if set, else a valid error envelope)
    std::string platformRawBody;  // non-empty: platform routes answer with exactly these bytes (status platformStatus or 200)
    int platformDelayMs = 0;
};

class DevServerImpl;

class DevServer {
public:
    explicit DevServer(DevServerOptions options = {});
    ~DevServer();                 // stops
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    bool Start(QString* error = nullptr);
    void Stop();
    quint16 Port() const;         // 0 while not running
    QString BaseUrl() const;      // "http://127.0.0.1:<port>"
    QString StoreUrl() const;     // BaseUrl() + "/store"
    QString StorageUrl() const;   // BaseUrl() + "/storage/" + bucket; with an external store: its endpoint + "/" + bucket
    QString PlatformUrl() const;  // BaseUrl(): platform paths begin with "/structural/"
    QString DataDir() const;
    QString TlsCaFile() const;    // the CA of a certificate made at start (PEM, in the data dir), else ""
    QString ControlSecret() const;  // what the /__dev/ routes require in "X-Devserver-Control"; never logged
    void SetFaults(const Faults& faults);
    Faults GetFaults() const;
    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    int ObjectCount() const;                     // objects stored
    struct Connections {
        int open = 0;  // connections the cap counts: accepted and not yet ended
        int idle = 0;  // of those, waiting for (or reading) a request header
    };
    Connections OpenConnections() const;         // zeros while not running
    QByteArray ObjectBytes(const QString& objectKey) const;  // empty if unknown; for small objects
    QString ObjectFile(const QString& objectKey) const;      // the stored object's file, "" if unknown
    QString ObjectKeyForMd5(const QString& md5) const;       // "" if unknown
    struct Component {
        QString projectId, componentId, name, md5, objectKey, categoryCode;
        // Further fields of the callback, and the "X-User-Id" header when sent.
        QString userId, fileSuffix, softwareName, softwareVersion, yilProjectAppName, yilProjectAppVersion;
    };
    std::vector<Component> Components(const QString& projectId) const;

private:
    std::unique_ptr<DevServerImpl> impl_;  // owned; threads, sockets and state
};

}  // namespace devserver
}  // namespace kaduhoz
