// A second module with the core linked in, as another product's DLL would have it: it exports its
// own execute-context pointer and takes part in sharing the context.
#include "core/execute_context.h"

#ifdef _WIN32
#define PEER_EXPORT extern "C" __declspec(dllexport)
#else
#define PEER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PEER_EXPORT ExecuteContext* PeerContext() { return ExecuteContext::instance(); }

PEER_EXPORT LogSettings* PeerLogSettings() { return ExecuteContext::logSettings(ExecuteContext::instance()); }

// What the module's exit does; for tests that keep the module loaded.
PEER_EXPORT void PeerRelease() { ExecuteContext::release(); }
