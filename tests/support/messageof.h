#pragma once
// The message of the system's exception that a call raises, for comparing exact texts.

#include <string>

#include "common/exceptions.h"

namespace qorvil::test {

template <class F>
std::string MessageOf(F&& Call) {
    try {
        Call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(nothing raised)";
}

}  // namespace qorvil::test
