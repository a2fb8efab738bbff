#pragma once

// Moved to the transport library; kept for hosts that include it from here.
#include <Transport/TlsHandshakeNote.h>
