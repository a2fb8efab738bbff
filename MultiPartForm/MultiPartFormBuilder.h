#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QByteArray>
#include <QString>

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
    void Build(QByteArray& out) const;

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
