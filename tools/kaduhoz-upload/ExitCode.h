#pragma once

namespace kaduhoz::cli {

// What the exit status tells a script, one cause each. Where several meet,
// a rejected token comes first, then TLS, then a service gone; 128 plus the
// signal's number for a run ended by one.
enum ExitCode : int {
    kExitAllDone = 0,             // every file registered (--dry-run: looked up)
    kExitFilesFailed = 1,         // some files failed
    kExitUsage = 2,               // the command line is wrong
    kExitTokenRejected = 3,       // the platform rejected the token; nothing more was sent
    kExitServiceUnreachable = 4,  // a service could not be reached: the batch stopped, or every failure was that
    kExitTlsRefused = 5,          // every failure was a refused certificate or another TLS failure
    kExitNothingToUpload = 6,     // the selection came out empty
    kExitCannotRun = 7,           // the local emulator or the worker processes would not start
};

} // namespace kaduhoz::cli
