// WinHTTP with Schannel has no clean-up at exit that could run under the client's threads.
#include "reporting/tls_at_exit.h"

namespace ReportUpdate {

void keepTlsUntilProcessEnd() {}

}  // namespace ReportUpdate
