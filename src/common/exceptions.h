#pragma once
// The errors the system raises. Configuration errors carry fixed English messages (see
// hsstrings.h); communication errors never raise, they travel as result codes.

#include <stdexcept>
#include <string>

namespace qorvil {

// Base of every error the system raises; what() is the exact message.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value outside the range its destination can hold: an index outside an array, an address or
// scan period beyond 32-bit signed limits, a conversion whose result does not fit.
class ERangeError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace qorvil
