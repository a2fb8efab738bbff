#pragma once

#include <KaduHozTransportExport.h>

#include <QString>
#include <QStringList>

#include <exception>
#include <mutex>

namespace web::http::client {
class http_client_config;
}

namespace kaduhoz {

// Why the TLS handshake of a cpprest client last refused its peer's
// certificate. The library's own exception says no more than "Error in SSL
// handshake"; this says which check failed (the chain and its issuer, or the
// host name). One note per client, written from the library's threads.
// Also the words of every TLS failure for a person, on either HTTP stack,
// including a scheme that does not fit the server.
class KADUHOZ_TRANSPORT_EXPORT TlsHandshakeNote
{
public:
    // Each TLS context of a client made from `config` then writes the note of
    // that client; a context set-up given before keeps running first.
    // Verification stays as it is: this only watches it.
    static void Watch(web::http::client::http_client_config& config);

    // " (why)" to append to the text of a failed request of a client made
    // from `config`, once; empty when no certificate was refused since.
    static QString TakeDetail(const web::http::client::http_client_config& config);

    // A failed exchange as far as TLS is to blame for it, worded for a person.
    struct Failure
    {
        enum class Kind {
            None,         // TLS is not to blame (or nothing tells)
            Certificate,  // the peer's certificate was refused
            SpeaksTls,    // plain http:// to a server that speaks TLS
            NoTls,        // https:// to a server that does not speak TLS
            Handshake,    // both speak TLS, the handshake failed all the same
        };
        Kind kind = Kind::None;
        QString text;    // "certificate for a.example, not 127.0.0.1"; empty for None
        QString detail;  // " (why)" for the log entry, as TakeDetail gives it

        explicit operator bool() const { return kind != Kind::None; }
        // What to append to the HTTP library's own text in a log entry: the
        // note's words, then a person's.
        QString LogDetail() const
        {
            if (kind == Kind::None)
                return detail;
            const QString note = detail.mid(2, detail.size() - 3);  // without " (" and ")"
            return QStringLiteral(" (") + (note.isEmpty() ? text : note + QStringLiteral("; ") + text) + QLatin1Char(')');
        }
        // Another try meets the same refusal.
        bool IsPermanent() const { return kind != Kind::None; }
    };

    // What a failed request of a client made from `config` to `url` tells
    // about TLS, and the note taken (as TakeDetail). When the failure itself
    // does not tell, a short probe of the peer (a handshake that trusts
    // nothing and sends no request) says whether it speaks TLS.
    static Failure TakeFailure(const web::http::client::http_client_config& config, const QString& url,
                               const std::exception& error);

    // The note alone, taken: kind Certificate with the check's words when a
    // certificate was refused since, else None; the detail as TakeDetail.
    // For a client of its own that knows when to probe (ProbeFailure).
    static Failure TakeNote(const web::http::client::http_client_config& config);

    // The same for a stack that words certificate refusals itself (Qt),
    // after a failure without one: `handshake` when the stack reported a
    // failed handshake, else the exchange broke before any answer. Probes
    // the peer at `url`; no note is involved.
    static Failure ProbeFailure(const QString& url, bool handshake);

    // The words of each check, shared with the other stack.
    static QString CertificateForOtherName(const QStringList& names, const QString& host);
    static QString UntrustedIssuer();
    static QString SpeaksTls(const QString& authority);
    static QString DoesNotSpeakTls(const QString& authority);

    // Where a person finds the cure for an untrusted issuer, appended to its
    // words ("give its CA with --ca-file"); empty unless a host sets one.
    static void SetUntrustedIssuerHint(const QString& hint);

    // The TLS words in a failure text (a log entry, a reply's error text) of
    // either stack; empty when it holds none.
    static QString FindIn(const QString& text);

    // True when the peer at host:port presents a certificate within `limitMs`.
    static bool PresentsCertificate(const QString& host, int port, int limitMs = 3000);

    void Write(const QString& text, const QString& check = QString());
    QString Take();
    QString TakeCheck();

private:
    std::mutex m_mutex;
    QString m_text;   // empty: the last check passed, or was taken
    QString m_check;  // the same refusal in a person's words
};

} // namespace kaduhoz
