#include "StorageReceiver.h"

#include <algorithm>

namespace kaduhoz {
namespace devserver {

StorageReceiver::StorageReceiver(QString spoolPath, const std::string& boundary, std::size_t keepHead)
    : m_spoolPath(std::move(spoolPath)), m_keepHead(keepHead)
{
    m_parser.Begin(
        boundary,
        [this](const MultiPartParser::Part&, std::string_view bytes, std::string* error) {
            return TakeFileBytes(bytes, error);
        },
        kMaxFieldBytes);
}

StorageReceiver::~StorageReceiver()
{
    m_spool.close();
    if (!m_spoolPath.isEmpty()) {
        QFile::remove(m_spoolPath);  // gone already when the storage took it
    }
}

bool StorageReceiver::OpenSpool()
{
    m_spool.setFileName(m_spoolPath);
    if (m_spoolPath.isEmpty() || !m_spool.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        FailWrite();
        return false;
    }
    return true;
}

void StorageReceiver::FailWrite()
{
    // The reason as the system gave it ("No space left on device"); the
    // partial file goes at once, so that it frees what it took.
    m_writeFailed = true;
    m_error = "cannot store the upload: "
        + (m_spoolPath.isEmpty() ? std::string("the server has no data dir") : m_spool.errorString().toStdString());
    m_spool.close();
    if (!m_spoolPath.isEmpty()) {
        QFile::remove(m_spoolPath);
    }
}

bool StorageReceiver::TakeFileBytes(std::string_view bytes, std::string* error)
{
    const std::size_t index = m_parser.Parts().size() - 1;  // the part being read
    if (!m_haveFile) {
        m_haveFile = true;
        m_fileIndex = index;
        if (!OpenSpool()) {
            *error = m_error;
            return false;
        }
    }
    if (index != m_fileIndex) {
        return true;  // a second file part: the storage refuses the form, its bytes are not kept
    }
    m_hash.addData(bytes.data(), static_cast<int>(bytes.size()));
    // A write that fits only in part says nothing; the next one names the
    // reason (a full disk), so write on until all is written or one fails.
    for (std::string_view rest = bytes; !rest.empty();) {
        const qint64 written = m_spool.write(rest.data(), static_cast<qint64>(rest.size()));
        if (written <= 0) {
            FailWrite();
            *error = m_error;
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    m_fileSize += static_cast<qint64>(bytes.size());
    return true;
}

void StorageReceiver::Write(std::string_view bytes)
{
    m_received += bytes.size();
    if (m_head.size() < m_keepHead) {
        m_head.append(bytes.substr(0, m_keepHead - m_head.size()));
    }
    m_parser.Feed(bytes);
}

void StorageReceiver::Finish()
{
    m_ok = m_parser.Finish() && !m_writeFailed;
    if (!m_haveFile && m_ok) {
        // A form without a file part, or with an empty one: still a file to adopt.
        const auto& parts = m_parser.Parts();
        const auto file = std::find_if(parts.begin(), parts.end(), [](const auto& part) { return part.isFile; });
        if (file != parts.end()) {
            m_haveFile = true;
            m_fileIndex = static_cast<std::size_t>(file - parts.begin());
            m_ok = OpenSpool();
        }
    }
    if (m_ok && m_spool.isOpen() && (!m_spool.flush() || m_spool.error() != QFileDevice::NoError)) {
        FailWrite();  // the last buffered bytes did not fit
        m_ok = false;
    }
    m_spool.close();
    m_md5 = QString::fromLatin1(m_hash.result().toHex());
}

}  // namespace devserver
}  // namespace kaduhoz
