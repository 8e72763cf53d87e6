#pragma once
// The serial ports the system knows, as names the serial port accepts.

#include <string>
#include <vector>

namespace qorvil {

// Replaces List with the names of the system's serial ports, in the order the system lists them.
void LoadSerialPorts(std::vector<std::string>& List);

}  // namespace qorvil
