#include "MultiPartFormBuilder.h"

#include <limits>
#include <utility>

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

// Every text of the body in the bytes it is written as; only the files'
// contents are left out. Build and BuildSegments both write from this, so
// the two can never differ.
struct BodyTexts
{
    QByteArray delimiter;
    QByteArray closeDelimiter;
    std::vector<std::pair<QByteArray, QByteArray>> fields;  // escaped name, value
    std::vector<QByteArray> fileNames;                       // escaped
};

BodyTexts EncodeTexts(const QString& delimiter, const QString& closeDelimiter,
                      const std::vector<std::pair<std::wstring, std::wstring>>& parameters,
                      const std::vector<std::pair<std::wstring, QByteArray>>& files)
{
    BodyTexts texts;
    texts.delimiter = delimiter.toUtf8();
    texts.closeDelimiter = closeDelimiter.toUtf8();
    texts.fields.reserve(parameters.size());
    for (const auto& parameter : parameters)
        texts.fields.emplace_back(HeaderName(parameter.first), Utf8(parameter.second));
    texts.fileNames.reserve(files.size());
    for (const auto& file : files)
        texts.fileNames.push_back(HeaderName(file.first));
    return texts;
}

// A whole text part: delimiter, header, value.
void AppendField(QByteArray& out, const QByteArray& delimiter, const std::pair<QByteArray, QByteArray>& field)
{
    out.append(delimiter);
    out.append(kCrlf, Len(kCrlf));
    out.append(kFieldHeader, Len(kFieldHeader));
    out.append(field.first);
    out.append(kHeaderEnd, Len(kHeaderEnd));
    out.append(field.second);
    out.append(kCrlf, Len(kCrlf));
}

// A file part up to its contents; the contents and a CRLF follow.
void AppendFileHead(QByteArray& out, const QByteArray& delimiter, const QByteArray& fileName)
{
    out.append(delimiter);
    out.append(kCrlf, Len(kCrlf));
    out.append(kFileHeader, Len(kFileHeader));
    out.append(fileName);
    out.append(kFileHeaderEnd, Len(kFileHeaderEnd));
}

qint64 BodySize(const BodyTexts& texts, const std::vector<std::pair<std::wstring, QByteArray>>& files)
{
    const qint64 crlf = Len(kCrlf);
    qint64 size = 0;
    for (const auto& field : texts.fields)
        size += texts.delimiter.size() + crlf + Len(kFieldHeader) + field.first.size() + Len(kHeaderEnd)
                + field.second.size() + crlf;
    for (std::size_t i = 0; i < files.size(); ++i)
        size += texts.delimiter.size() + crlf + Len(kFileHeader) + texts.fileNames[i].size()
                + Len(kFileHeaderEnd) + files[i].second.size() + crlf;
    return size + texts.closeDelimiter.size();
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
    const BodyTexts texts = EncodeTexts(m_delimiter, m_closeDelimiter, m_parameters, m_files);

    // The exact size is known before anything is written: the file bytes are
    // then copied once into a buffer that never grows. Beyond QByteArray's int
    // range reserve cannot help; appending then fails the way any oversized
    // QByteArray does.
    const qint64 size = out.size() + BodySize(texts, m_files);
    if (size <= std::numeric_limits<int>::max())
        out.reserve(static_cast<int>(size));

    for (const auto& field : texts.fields)
        AppendField(out, texts.delimiter, field);
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        AppendFileHead(out, texts.delimiter, texts.fileNames[i]);
        out.append(m_files[i].second);
        out.append(kCrlf, Len(kCrlf));
    }
    out.append(texts.closeDelimiter);
}

std::vector<QByteArray> MultiPartFormBuilder::BuildSegments() const
{
    const BodyTexts texts = EncodeTexts(m_delimiter, m_closeDelimiter, m_parameters, m_files);

    std::vector<QByteArray> segments;
    segments.reserve(2 * m_files.size() + 1);
    // The text between two files (or before the first, after the last) is
    // written exactly as Build writes it, into one piece.
    QByteArray text;
    for (const auto& field : texts.fields)
        AppendField(text, texts.delimiter, field);
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        AppendFileHead(text, texts.delimiter, texts.fileNames[i]);
        segments.push_back(std::exchange(text, QByteArray()));
        segments.push_back(m_files[i].second);  // shared, not copied
        text.append(kCrlf, Len(kCrlf));
    }
    text.append(texts.closeDelimiter);
    segments.push_back(std::move(text));
    return segments;
}

qint64 MultiPartFormBuilder::BuildSize() const
{
    return BodySize(EncodeTexts(m_delimiter, m_closeDelimiter, m_parameters, m_files), m_files);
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
