// Statements as logs and error texts may show them.
#pragma once

#include <string>

// The value after every "PASSWORD('" and "IDENTIFIED BY '", whatever their letter case, replaced
// by "*". A value runs to the first quote that is neither escaped by a backslash nor doubled; one
// left open hides the rest of the statement.
std::wstring maskPasswords(const std::wstring& sql);
// The statement up to the end of the first marker it holds; the whole statement when it holds none.
std::wstring cutAtPasswordMarker(const std::wstring& sql);
