#pragma once

// The body of a storage POST as it arrives: parsed on the fly, the content of
// its first file part written to a spool file in the data dir and hashed, the
// form fields kept in memory. Memory stays bounded whatever the body's size.

#include "MultiPartParser.h"

#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

namespace kaduhoz {
namespace devserver {

class StorageReceiver {
public:
    // Form fields of a POST are small (S3 allows 20 KB); this bounds them.
    static constexpr std::size_t kMaxFieldBytes = 1024 * 1024;

    // `spoolPath` is a new file name in the data dir; `keepHead` bytes of the
    // raw body are kept for the request record.
    StorageReceiver(QString spoolPath, const std::string& boundary, std::size_t keepHead);
    ~StorageReceiver();  // removes the spool file unless it was taken
    StorageReceiver(const StorageReceiver&) = delete;
    StorageReceiver& operator=(const StorageReceiver&) = delete;

    void Write(std::string_view bytes);
    void Finish();  // the body ended; Ok() tells whether it was a whole form

    bool Ok() const { return m_ok; }
    std::string Error() const { return m_error.empty() ? m_parser.Error() : m_error; }
    // The file could not be written here (a full disk, an I/O error): our
    // fault, not the form's. The spool file is gone already.
    bool WriteFailed() const { return m_writeFailed; }
    const MultiPartParser& Parser() const { return m_parser; }

    // The first file part's content, once Finish() said Ok(): a file that the
    // storage may rename into place, its size and its MD5 (lowercase hex).
    const QString& SpoolPath() const { return m_spoolPath; }
    qint64 FileSize() const { return m_fileSize; }
    QString FileMd5() const { return m_md5; }

    std::uint64_t BytesReceived() const { return m_received; }
    const std::string& Head() const { return m_head; }

private:
    bool TakeFileBytes(std::string_view bytes, std::string* error);
    bool OpenSpool();
    void FailWrite();

    const QString m_spoolPath;
    const std::size_t m_keepHead;
    MultiPartParser m_parser;
    QFile m_spool;                       // open while the first file part arrives
    bool m_haveFile = false;             // the first file part began
    std::size_t m_fileIndex = 0;         // its index among the parts
    QCryptographicHash m_hash{QCryptographicHash::Md5};
    qint64 m_fileSize = 0;
    QString m_md5;
    std::uint64_t m_received = 0;
    std::string m_head;
    bool m_ok = false;
    std::string m_error;                 // a local failure, with its reason
    bool m_writeFailed = false;
};

}  // namespace devserver
}  // namespace kaduhoz
