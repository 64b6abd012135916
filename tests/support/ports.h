#pragma once

namespace testsupport {

// A loopback TCP port nothing listens on: bound once here and released again.
unsigned refusedPort();

}  // namespace testsupport
