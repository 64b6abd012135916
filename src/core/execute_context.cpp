// Temporary stand-in until the shared context lands.
#include "core/execute_context.h"

ExecuteContext* ExecuteContext::instance()
{
    static ExecuteContext context{};
    return &context;
}

LogSettings* ExecuteContext::logSettings(ExecuteContext* context)
{
    if (!context->ExecuteContextData::logSettings)
        context->ExecuteContextData::logSettings = new LogSettings{};
    return context->ExecuteContextData::logSettings;
}

void ExecuteContext::release() {}
