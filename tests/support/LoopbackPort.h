#pragma once

#include <QtGlobal>

namespace kaduhoz::test {

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read
// and released. Only for a server of someone else's that takes its port from
// configuration alone and cannot report one it chose; another process may
// take the port in between, so such a server is started again on another
// when it cannot bind. A port that must refuse connections is held instead:
// ClosedLoopbackPort.
quint16 FreeLoopbackPort();

} // namespace kaduhoz::test
