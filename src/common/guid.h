#pragma once

#include <string>

namespace qorvil {

// A new random (version 4) GUID as 38 characters: upper-case hexadecimal in braces, for example
// {0F865860-02C1-48F4-8403-26AA83EE8B35}.
std::string CreateGUIDText();

}  // namespace qorvil
