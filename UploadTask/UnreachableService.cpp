/*
 * Turns the text of a failed connection into the service it names, and keeps the small state that
 * decides whether a second failure in a row ends a batch. Of reads the reason and sorts the
 * address by comparing it with the configured store and platform. FileFailed stores that suspect,
 * the host marks the next file as the one asking, and Answered, Abandoned or another FileFailed
 * closes the question. Reachable is a separate blocking probe that leaves this state alone.
 */
#include "UnreachableService.h"

#include <HostServices/EnvService.h>

#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

namespace kaduhoz {

UnreachableService::Suspect UnreachableService::Of(const QString& reason)
{
    // No connection at all, as the library words it.
    static const QRegularExpression pattern(
        QStringLiteral("connection refused by (\\S+)$|^connection to (\\S+) failed: (?!.*closed)"));
    const QRegularExpressionMatch match = pattern.match(reason);
    if (!match.hasMatch())
        return Suspect();
    Suspect suspect;
    // Just one group is filled, by whichever wording matched. A name without a port gets 80, so
    // "host" becomes "host:80", the form AuthorityOf builds for the comparison below.
    suspect.authority = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
    if (!suspect.authority.contains(QLatin1Char(':')))
        suspect.authority += QStringLiteral(":80");
    suspect.address = suspect.authority;
    if (AuthorityOf(QString::fromStdWString(EnvService::GetStoreServiceEndPoint())) == suspect.authority)
        suspect.kind = Kind::Store;
    else if (AuthorityOf(QString::fromStdWString(EnvService::GetRybStructureEndPoint())) == suspect.authority)
        suspect.kind = Kind::Platform;
    else
        suspect.kind = Kind::Storage;
    return suspect;
}

// An asking file that fails for another reason returns false but keeps the suspect, so the next
// file asks again.
bool UnreachableService::FileFailed(int file, const Suspect& suspect)
{
    if (file == m_asking) {
        m_asking = -1;
        // The second file in a row meets the service gone.
        if (!suspect.IsEmpty())
            return true;
    } else if (!suspect.IsEmpty()) {
        m_suspect = suspect;
    }
    return false;
}

bool UnreachableService::Answered(int file)
{
    if (file != m_asking)
        return false;
    m_asking = -1;
    m_suspect = Suspect();
    return true;
}

// The suspect stays set, so ToAsk still names the service for the next file.
void UnreachableService::Abandoned(int file)
{
    if (file == m_asking)
        m_asking = -1;
}

QString UnreachableService::AuthorityOf(const QString& address)
{
    // Text in which QUrl finds no host gives an empty string, which equals no suspect's authority,
    // as that carries a port.
    const QUrl url(address);
    if (url.host().isEmpty())
        return QString();
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    return url.host() + QLatin1Char(':') + QString::number(port);
}

QString UnreachableService::Name(Kind kind, const QString& address)
{
    switch (kind) {
    case Kind::Store: return QStringLiteral("the store service at %1").arg(address);
    case Kind::Platform: return QStringLiteral("the platform at %1").arg(address);
    case Kind::Storage:
    case Kind::None: break;
    }
    return QStringLiteral("the storage host %1").arg(address);
}

bool UnreachableService::Reachable(const Suspect& suspect, int limitMs, QString* reason)
{
    const QString& authority = suspect.authority;
    const int colon = authority.lastIndexOf(QLatin1Char(':'));
    QTcpSocket socket;
    socket.connectToHost(authority.left(colon), static_cast<quint16>(authority.mid(colon + 1).toUInt()));
    const bool reached = socket.waitForConnected(limitMs);
    // A refusal is worded the way Of reads it, so this text can be turned back into a suspect.
    if (!reached && reason) {
        *reason = socket.error() == QAbstractSocket::ConnectionRefusedError
                      ? QStringLiteral("connection refused by %1").arg(authority)
                      : QStringLiteral("cannot connect to %1 (%2)").arg(Name(suspect), socket.errorString());
    }
    socket.abort();
    return reached;
}

QString UnreachableService::Gone(const QString& name)
{
    return QStringLiteral("%1 cannot be reached").arg(name);
}

QString UnreachableService::StopText(const QString& why, int notStarted)
{
    return QStringLiteral("%1: stopping; %2 %3 not started")
        .arg(why)
        .arg(notStarted)
        .arg(notStarted == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

} // namespace kaduhoz
