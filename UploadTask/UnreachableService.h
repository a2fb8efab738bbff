#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QString>

namespace kaduhoz {

// The rule that stops a batch when a service is gone: a file that could not
// connect to the store service, the platform or a storage host names that
// service; the next file asks it alone first, and when it cannot be reached
// still the files not started are left so, with one line that says why and
// how many. For the batch, and for a host that runs its files elsewhere (the
// command line's worker processes).
//
// An object keeps the sequence for one batch, whose files are numbered by the
// host: the suspect a failed file names, the file that asks it, and whether
// that ends the batch. The host asks the service as it can (the batch with
// Reachable, the command line in the worker given the next file).
class KADUHOZ_UPLOAD_EXPORT UnreachableService
{
public:
    enum class Kind { None, Store, Platform, Storage };

    struct KADUHOZ_UPLOAD_EXPORT Suspect
    {
        Kind kind = Kind::None;
        QString authority;  // "host:port" that could not be connected to
        QString address;    // as the host words it in the stop's text; the authority unless set
        bool IsEmpty() const { return kind == Kind::None; }
    };

    UnreachableService() = default;

    // A file has failed; `suspect` is the service its failure names (empty
    // for none). True when the batch is to stop: the file was the one asking
    // and met the service gone again.
    bool FileFailed(int file, const Suspect& suspect);
    // The service the next file is to ask first, alone; empty for none.
    const Suspect& ToAsk() const { return m_suspect; }
    // `file` asks it: no other file starts until it is answered.
    void Asking(int file) { m_asking = file; }
    bool Waiting() const { return m_asking >= 0; }
    // The service answered the file asking: the batch goes on. False when
    // `file` was not the one asking.
    bool Answered(int file);
    // The file asking ended without a word (its worker died): the next one
    // asks in its place.
    void Abandoned(int file);

    // A failure reason as the library words it ("connection refused by
    // host:port", "connection to host:port failed: ..."): the service that
    // could not be connected to at all, told apart by the store's and the
    // platform's addresses in EnvService. A time-out or a connection closed
    // after it was made proves nothing: an empty suspect.
    static Suspect Of(const QString& reason);
    // "host:port" of an address; the scheme's port when it names none.
    static QString AuthorityOf(const QString& address);
    // "the store service at <address>", "the platform at <address>", "the
    // storage host <address>", the address as the host words it.
    static QString Name(Kind kind, const QString& address);
    // One TCP connect to the suspect's authority, for at most `limitMs`;
    // false, with why ("connection refused by host:port", "cannot connect to
    // the storage host host:port (...)"), when none was made.
    static bool Reachable(const Suspect& suspect, int limitMs, QString* reason = nullptr);
    static QString Name(const Suspect& suspect) { return Name(suspect.kind, suspect.address); }
    // "<name> cannot be reached", what each file not started is told.
    static QString Gone(const QString& name);
    // "<why>: stopping; 38 files not started", for this stop and any other.
    static QString StopText(const QString& why, int notStarted);

private:
    Suspect m_suspect;
    int m_asking = -1;
};

} // namespace kaduhoz
