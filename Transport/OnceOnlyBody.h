#pragma once

#include <QByteArray>
#include <QIODevice>

namespace kaduhoz {

// The body of a request that must reach its peer at most once. Qt's HTTP
// stack sends a request again by itself when its connection closes before
// the answer, and rewinds the body for it; this body cannot be rewound once
// a byte of it has been read, so the request fails instead
// (ContentReSendError). Internal to the transport.
class OnceOnlyBody : public QIODevice
{
    Q_OBJECT

public:
    explicit OnceOnlyBody(QByteArray bytes, QObject* parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_bytes.size(); }
    bool atEnd() const override { return m_at >= m_bytes.size(); }
    qint64 bytesAvailable() const override { return m_bytes.size() - m_at + QIODevice::bytesAvailable(); }
    bool seek(qint64 pos) override;
    bool reset() override { return seek(0); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_at = 0;
    bool m_read = false;  // a byte has gone out
};

} // namespace kaduhoz
