#pragma once
// Diagnostic lines: one line per call on standard error, unbuffered, a line end added.

#include <string_view>

namespace qorvil {

void OutputDebugString(std::string_view Line);

}  // namespace qorvil
