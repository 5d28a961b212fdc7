#pragma once

// The name the analytics tests know the loopback HTTP server by.
#include "support/LoopbackHttpServer.h"

namespace qv::test {

using HttpRecorder = LoopbackHttpServer;

} // namespace qv::test
