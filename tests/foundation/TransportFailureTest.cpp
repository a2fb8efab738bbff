// What a failed exchange of the cpprest legs means for another try, by the
// error's code: the one rule the store client and the storage POST follow.

// Before cpprest, whose U() macro clashes with gtest's template parameters.
#include <gtest/gtest.h>

#include <Transport/TlsHandshakeNote.h>
#include <Transport/TransportFailure.h>

#include <cpprest/http_msg.h>

#include <cerrno>

using namespace kaduhoz;
using Kind = TransportFailure::Kind;
using TlsKind = TlsHandshakeNote::Failure::Kind;

namespace {

TEST(TransportFailureTest, KindsComeFromTheCodeWhereItTells)
{
    struct Row
    {
        const char* name;
        const char* what;  // the HTTP library's text
        int code;
        TlsKind tls;
        Kind expected;
    };
    const Row rows[] = {
        {"handshake stalled", "Error in SSL handshake", ETIMEDOUT, TlsKind::None, Kind::TimedOut},
        {"handshake reset", "Error in SSL handshake", ECONNRESET, TlsKind::Handshake, Kind::Broken},
        {"handshake cut", "Error in SSL handshake", EPIPE, TlsKind::Handshake, Kind::Broken},
        {"handshake refused by OpenSSL", "Error in SSL handshake", 0x0A00010B, TlsKind::Handshake, Kind::Tls},
        {"certificate refused", "Error in SSL handshake", 0x0A000086, TlsKind::Certificate, Kind::Tls},
        {"http to a TLS server", "Failed to read HTTP status line", ECONNRESET, TlsKind::SpeaksTls, Kind::Tls},
        {"https to a plain server", "Error in SSL handshake", 0x0A00010B, TlsKind::NoTls, Kind::Tls},
        {"resolver says try again", "Error resolving address", 2, TlsKind::None, Kind::Broken},
        {"host not found", "Error resolving address", 1, TlsKind::None, Kind::Unresolved},
        {"refused", "Failed to connect to any resolved endpoint", ECONNREFUSED, TlsKind::None, Kind::Refused},
        {"reset while reading", "Failed to read HTTP status line", ECONNRESET, TlsKind::None, Kind::Broken},
        {"closed while reading", "Failed to read HTTP status line", 2, TlsKind::None, Kind::Broken},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TlsHandshakeNote::Failure tls;
        tls.kind = row.tls;
        EXPECT_EQ(TransportFailure::Classify(web::http::http_exception(row.code, row.what), tls), row.expected);
    }
}

} // namespace
