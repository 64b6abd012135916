// The door to the panel's own database: the configured provider, connected with the panel
// service's settings or the environment's overrides, logged queries and the `misc` settings table.
#pragma once

#include <cstdint>
#include <string>

#include "database/database_provider.h"

class KVZDatabase {
public:
    // Makes the configured provider and, when asked, connects it; a failure leaves no object.
    explicit KVZDatabase(bool connectNow);
    KVZDatabase(const KVZDatabase&) = delete;
    KVZDatabase& operator=(const KVZDatabase&) = delete;

    void connect();
    RecordSetPtr query(const std::wstring& sql);
    // The argument goes in unchanged: callers escape values with the provider first.
    RecordSetPtr query(const wchar_t* format, const std::wstring& argument);

    // NULL, empty and missing all read as the default.
    std::wstring getMiscValue(const std::wstring& name, const std::wstring& defaultValue);
    void setMiscValue(const std::wstring& name, const std::wstring& value);
    void removeMiscValue(const std::wstring& name);

    IDatabaseProvider& provider() const { return *provider_; }

private:
    DatabaseProviderPtr provider_;
};

// A port text as a decimal number: leading blanks and a sign accepted, text without leading
// digits gives 0; a number that does not fit 32 bits throws.
int32_t portFromText(const std::wstring& text);
