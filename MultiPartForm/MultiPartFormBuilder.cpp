#include "MultiPartFormBuilder.h"

#include <limits>

namespace kaduhoz {

namespace {

const char kCrlf[] = "\r\n";
const char kFieldHeader[] = "Content-Disposition: form-data; name=\"";
const char kFileHeader[] = "Content-Disposition: form-data; name=\"file\"; filename=\"";
const char kHeaderEnd[] = "\"\r\n\r\n";
const char kFileHeaderEnd[] = "\"\r\nContent-Type: application/octet-stream\r\n\r\n";

constexpr int Len(const char* text, int n = 0)
{
    return *text ? Len(text + 1, n + 1) : n;
}

QByteArray Utf8(const std::wstring& text)
{
    return QString::fromStdWString(text).toUtf8();
}

// A name sits between double quotes in a header line: percent-encode the three
// bytes that would end the quoted string or the line. Everything else, UTF-8
// and '%' included, stays as it is.
QByteArray HeaderName(const std::wstring& name)
{
    const QByteArray raw = Utf8(name);
    QByteArray escaped;
    escaped.reserve(raw.size());
    for (const char c : raw) {
        switch (c) {
        case '"':  escaped.append("%22", 3); break;
        case '\r': escaped.append("%0D", 3); break;
        case '\n': escaped.append("%0A", 3); break;
        default:   escaped.append(c); break;
        }
    }
    return escaped;
}

} // namespace

MultiPartFormBuilder::MultiPartFormBuilder(const std::wstring& boundary)
    : m_boundary(QString::fromStdWString(boundary))
    , m_delimiter(QStringLiteral("--") + m_boundary)
    , m_closeDelimiter(QStringLiteral("--") + m_boundary + QStringLiteral("--"))
{
}

MultiPartFormBuilder::MultiPartFormBuilder(const MultiPartFormBuilder& other) = default;
MultiPartFormBuilder& MultiPartFormBuilder::operator=(const MultiPartFormBuilder& other) = default;
MultiPartFormBuilder::~MultiPartFormBuilder() = default;

void MultiPartFormBuilder::AddParameter(const std::wstring& name, const std::wstring& value)
{
    m_parameters.emplace_back(name, value);
}

void MultiPartFormBuilder::AddFileBytes(const std::wstring& fileName, const QByteArray& bytes)
{
    m_files.emplace_back(fileName, bytes);
}

std::wstring MultiPartFormBuilder::Boundry() const
{
    return m_boundary.toStdWString();
}

void MultiPartFormBuilder::Build(QByteArray& out) const
{
    const QByteArray delimiter = m_delimiter.toUtf8();
    const QByteArray closeDelimiter = m_closeDelimiter.toUtf8();

    // Encode the texts first so the exact size is known: the file bytes are
    // then copied once into a buffer that never grows.
    std::vector<std::pair<QByteArray, QByteArray>> fields;
    fields.reserve(m_parameters.size());
    for (const auto& parameter : m_parameters)
        fields.emplace_back(HeaderName(parameter.first), Utf8(parameter.second));
    std::vector<QByteArray> fileNames;
    fileNames.reserve(m_files.size());
    for (const auto& file : m_files)
        fileNames.push_back(HeaderName(file.first));

    const int crlf = Len(kCrlf);
    qint64 size = out.size();
    for (const auto& field : fields)
        size += delimiter.size() + crlf + Len(kFieldHeader) + field.first.size() + Len(kHeaderEnd)
                + field.second.size() + crlf;
    for (std::size_t i = 0; i < m_files.size(); ++i)
        size += delimiter.size() + crlf + Len(kFileHeader) + fileNames[i].size() + Len(kFileHeaderEnd)
                + m_files[i].second.size() + crlf;
    size += closeDelimiter.size();

    // Beyond QByteArray's int range reserve cannot help; appending then fails
    // the way any oversized QByteArray does.
    if (size <= std::numeric_limits<int>::max())
        out.reserve(static_cast<int>(size));

    for (const auto& field : fields) {
        out.append(delimiter);
        out.append(kCrlf, crlf);
        out.append(kFieldHeader, Len(kFieldHeader));
        out.append(field.first);
        out.append(kHeaderEnd, Len(kHeaderEnd));
        out.append(field.second);
        out.append(kCrlf, crlf);
    }
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        out.append(delimiter);
        out.append(kCrlf, crlf);
        out.append(kFileHeader, Len(kFileHeader));
        out.append(fileNames[i]);
        out.append(kFileHeaderEnd, Len(kFileHeaderEnd));
        out.append(m_files[i].second);
        out.append(kCrlf, crlf);
    }
    out.append(closeDelimiter);
}

bool MultiPartFormBuilder::ContainsDelimiter() const
{
    const QByteArray delimiter = m_delimiter.toUtf8();
    for (const auto& parameter : m_parameters) {
        if (Utf8(parameter.first).contains(delimiter) || Utf8(parameter.second).contains(delimiter))
            return true;
    }
    for (const auto& file : m_files) {
        if (file.second.contains(delimiter) || Utf8(file.first).contains(delimiter))
            return true;
    }
    return false;
}

} // namespace kaduhoz
