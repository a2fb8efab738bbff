#pragma once

namespace kaduhoz {

// Initialises OpenSSL once, when the transport library loads, before either
// HTTP stack does: without OpenSSL's clean-up at exit, which otherwise frees
// its state under an HTTP pool thread still in a handshake (a process that
// spins at exit instead of ending). The operating system frees it all.
// Internal to the transport.
class OpenSslInit
{
public:
    static bool Ensure();

    OpenSslInit() = delete;
};

} // namespace kaduhoz
