#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <string>
#include <utility>
#include <vector>

namespace kaduhoz {

// Collects text fields and file contents and writes them as one
// multipart/form-data body. Does no I/O. Field names and file names are put
// into the part headers with '"', CR and LF percent-encoded (as browsers do),
// so no name can break a header or inject parts; values and file bytes are
// written verbatim. All text fields come before all files.
class KADUHOZ_UPLOAD_EXPORT MultiPartFormBuilder
{
public:
    explicit MultiPartFormBuilder(const std::wstring& boundary = L"9431149156168");
    MultiPartFormBuilder(const MultiPartFormBuilder& other);
    MultiPartFormBuilder& operator=(const MultiPartFormBuilder& other);
    virtual ~MultiPartFormBuilder();

    void AddParameter(const std::wstring& name, const std::wstring& value);
    // The byte array is shared (implicitly), not copied, until Build.
    void AddFileBytes(const std::wstring& fileName, const QByteArray& bytes);

    // The boundary given to the constructor, without the leading "--".
    std::wstring Boundry() const;

    // Appends the whole body to `out`, keeping what `out` holds already.
    // Copies every file's bytes once.
    void Build(QByteArray& out) const;

    // The same body as Build writes, as ordered pieces whose concatenation is
    // byte for byte what Build appends, with nothing copied of the files: the
    // part headers and delimiters between two files are one small piece each,
    // and every file is the caller's own byte array (implicitly shared), so a
    // large body can be sent without a second copy of it in memory. With n
    // files there are 2n + 1 pieces: file i (0-based) is piece 2i + 1, and
    // may be empty.
    std::vector<QByteArray> BuildSegments() const;

    // The number of bytes Build appends; may exceed a QByteArray's range.
    qint64 BuildSize() const;

    // True when "--" + boundary occurs in any name, value or file's bytes; the
    // caller should then pick another boundary.
    bool ContainsDelimiter() const;

private:
    QString m_boundary;
    QString m_delimiter;       // "--" + boundary, opens every part
    QString m_closeDelimiter;  // "--" + boundary + "--", closes the body
    std::vector<std::pair<std::wstring, std::wstring>> m_parameters;  // name, value
    std::vector<std::pair<std::wstring, QByteArray>> m_files;         // file name, contents
};

} // namespace kaduhoz
