#pragma once
// The fixed messages of the driver framework and the tag base. Callers and peers compare against
// these texts, so they are kept exactly as the system has always worded them.

namespace qorvil {

inline constexpr const char* SThreadSuspended = "The thread is suspended?";
inline constexpr const char* SUpdateThreadWrongOwner =
    "The component owner of the update thread must be a protocol driver!";
inline constexpr const char* SSizeMustBeAtLeastOne = "The size must be at least 1!";
inline constexpr const char* SCannotRebuildTagID = "Cannot rebuild the tag identification (TagID).";
inline constexpr const char* STagManagerInUse =
    "The tag manager cannot be destroyed while it's in use!";
inline constexpr const char* SScanableTagInterfaceNotSupported =
    "The IScanableTagInterface Interface isn't supported!";
inline constexpr const char* STagAlreadyLinked =
    "This Tag already linked with this protocol driver!";
inline constexpr const char* SNoTagBuilderTool =
    "This protocol driver do not have a Tag Builder tool defined.";

}  // namespace qorvil
