/*
 * Computes request and policy signatures purely from the arguments, keeping no state between
 * calls. Two paths share the SigningKey chain: PolicySignature applies the key straight to the
 * policy text, while SignRequest first normalises the request into one text, hashes it, and signs
 * that hash together with the time and scope. The day in the key must be the one in the
 * credential, so SignRequest derives every date from its single time argument.
 */
#include "SigV4.h"

#include "AsciiCase.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <algorithm>
#include <cctype>

namespace kaduhoz {
namespace devserver {

namespace {

// Takes the key first, whereas Qt's function wants the message first. The result is 32 raw bytes,
// which the key chain needs; hex is made only for final signatures.
QByteArray Hmac(const QByteArray& key, const QByteArray& message)
{
    return QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
}

std::string Trimmed(const std::string& text)
{
    // Inner blanks stay: " a b\t" has first = 1 and last = 3, giving "a b". Text of blanks alone
    // has no first position and yields an empty string.
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Written out by hand: QDateTime::toString with a format goes through the
// locale machinery, which returned an empty text now and then when several
// request threads formatted at once.
QString SigV4::DateStamp(const QDateTime& time)
{
    const QDate date = time.toUTC().date();
    return QString::asprintf("%04d%02d%02d", date.year(), date.month(), date.day());
}

QString SigV4::AmzDate(const QDateTime& time)
{
    const QDateTime utc = time.toUTC();
    const QTime clock = utc.time();
    return DateStamp(utc) + QString::asprintf("T%02d%02d%02dZ", clock.hour(), clock.minute(), clock.second());
}

QString SigV4::Credential(const QString& accessKey, const QString& date, const QString& region)
{
    return QStringLiteral("%1/%2/%3/s3/aws4_request").arg(accessKey, date, region);
}

QByteArray SigV4::SigningKey(const QByteArray& secret, const QString& date, const QString& region)
{
    // Each result keys the next step, so the order is fixed and the final key holds for one day,
    // region and service.
    QByteArray key = Hmac("AWS4" + secret, date.toUtf8());
    key = Hmac(key, region.toUtf8());
    key = Hmac(key, "s3");
    return Hmac(key, "aws4_request");
}

QString SigV4::PolicySignature(const QByteArray& secret, const QString& date, const QString& region,
                               const QByteArray& policyBase64)
{
    return QString::fromLatin1(Hmac(SigningKey(secret, date, region), policyBase64).toHex());
}

std::string SigV4::UriEncode(const QString& text, bool keepSlash)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text.toUtf8()) {
        // Unsigned because bytes above 0x7F may be negative as char, which isalnum and the kHex
        // index cannot take. 0xC3 splits into 12 and 3, giving "%C3".
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        }
    }
    return out;
}

SigV4::Headers SigV4::SignRequest(const std::string& method, const std::string& host, const std::string& path,
                                  const std::string& query, const Headers& extraHeaders,
                                  const QString& accessKey, const QByteArray& secret, const QString& region,
                                  const QDateTime& now, const std::string& payloadHash)
{
    const QString date = DateStamp(now);
    const std::string amzDate = AmzDate(now).toStdString();

    Headers signedHeaders = {{"host", host}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", amzDate}};
    for (const auto& [name, value] : extraHeaders) {
        signedHeaders.emplace_back(AsciiCase::Lower(name), Trimmed(value));
    }
    // Must follow the lowercasing: "Range" would sort before "host", but "range" belongs after it.
    std::sort(signedHeaders.begin(), signedHeaders.end());

    std::string canonicalHeaders;
    std::string headerNames;
    for (const auto& [name, value] : signedHeaders) {
        canonicalHeaders += name + ':' + value + '\n';
        headerNames += (headerNames.empty() ? "" : ";") + name;
    }
    // canonicalHeaders already ends in a newline, so the one added here makes the blank line the
    // format requires. An empty query still keeps its own line.
    const std::string canonicalRequest =
        method + '\n' + path + '\n' + query + '\n' + canonicalHeaders + '\n' + headerNames + '\n' + payloadHash;

    const QString scope = QStringLiteral("%1/%2/s3/aws4_request").arg(date, region);
    const QByteArray stringToSign = QByteArray(kAlgorithm) + '\n' + QByteArray::fromStdString(amzDate) + '\n'
        + scope.toUtf8() + '\n'
        + QCryptographicHash::hash(QByteArray::fromStdString(canonicalRequest), QCryptographicHash::Sha256).toHex();
    const QByteArray signature = Hmac(SigningKey(secret, date, region), stringToSign).toHex();

    // The host and extra headers are signed but not returned; the caller must send them with the
    // same values.
    Headers out = {{"x-amz-date", amzDate}, {"x-amz-content-sha256", payloadHash}};
    out.emplace_back("Authorization", std::string(kAlgorithm) + " Credential="
                                          + Credential(accessKey, date, region).toStdString()
                                          + ", SignedHeaders=" + headerNames
                                          + ", Signature=" + signature.toStdString());
    return out;
}

bool SigV4::ConstantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    const int length = qMax(a.size(), b.size());
    // Starting at 1 for unequal sizes keeps "a" and "a\0" different, since the loop pads the
    // shorter one with zeros. Differences are gathered without an early exit.
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (int i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

}  // namespace devserver
}  // namespace kaduhoz
