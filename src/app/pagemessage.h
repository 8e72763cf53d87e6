#pragma once
// A message the operator's page sends through the extension: its name, its arguments as texts,
// and the frame it came from.

#include <string>
#include <vector>

namespace qorvil {

struct TProcessMessage {
    std::string Name;
    std::vector<std::string> Arguments;
    std::string FrameURL = {};
};

}  // namespace qorvil
