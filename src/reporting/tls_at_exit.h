// The TLS library under the report's HTTP client, kept whole until the process is gone.
#pragma once

namespace ReportUpdate {

// Called once, before any TLS is used.
void keepTlsUntilProcessEnd();

}  // namespace ReportUpdate
