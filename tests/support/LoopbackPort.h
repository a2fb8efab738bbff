#pragma once

#include <QtGlobal>

namespace kaduhoz::test {

// A TCP port on 127.0.0.1 that was free a moment ago: bound to port 0, read
// and released. Nothing listens on it until someone binds it again.
quint16 FreeLoopbackPort();

} // namespace kaduhoz::test
