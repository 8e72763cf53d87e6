/*
 * Joins two byte arrays into a new one and gives the enumerator name of an exchange command or
 * result as text.
 */
#include "commtypes.h"

namespace qorvil {

BYTES ConcatenateBytes(const BYTES& A, const BYTES& B) {
    BYTES result;
    // Reserving the combined size lets both inserts fill the array without reallocating.
    result.reserve(A.size() + B.size());
    result.insert(result.end(), A.begin(), A.end());
    result.insert(result.end(), B.begin(), B.end());
    return result;
}

const char* IOCommandName(TIOCommand Cmd) {
    switch (Cmd) {
        case TIOCommand::iocNone:
            return "iocNone";
        case TIOCommand::iocRead:
            return "iocRead";
        case TIOCommand::iocReadWrite:
            return "iocReadWrite";
        case TIOCommand::iocWrite:
            return "iocWrite";
        case TIOCommand::iocWriteRead:
            return "iocWriteRead";
    }
    // A value outside the listed enumerators, such as an integer cast to the enum, falls past the
    // switch and gets an empty name.
    return "";
}

const char* IOResultName(TIOResult Result) {
    switch (Result) {
        case TIOResult::iorOK:
            return "iorOK";
        case TIOResult::iorTimeOut:
            return "iorTimeOut";
        case TIOResult::iorNotReady:
            return "iorNotReady";
        case TIOResult::iorNone:
            return "iorNone";
        case TIOResult::iorPortError:
            return "iorPortError";
    }
    // Same as IOCommandName: an unlisted value gets an empty name.
    return "";
}

}  // namespace qorvil
