#pragma once
// Names of the devices of "[DEVICE name]" sections, and the page's register texts that begin with
// one: "boiler/hr:10:f32" is register "hr:10:f32" of the device named boiler. A name is 1 to 32
// ASCII letters, digits, '_' or '-', beginning with a letter, and matches without regard to
// letter case.

#include <optional>
#include <string>
#include <string_view>

namespace qorvil {

inline constexpr size_t MaxDeviceNameLength = 32;

bool IsDeviceName(std::string_view Name);
bool SameDeviceName(std::string_view A, std::string_view B);

// The device name of a section header "DEVICE name" (the word in any letter case, then blanks or
// tabs): the name as written, which may be no valid name (empty for "DEVICE" alone); none for any
// other section.
std::optional<std::string_view> DeviceOfSection(std::string_view Section);

// A register text cut at its first '/': the device part as written (empty for a text without
// one, which is the default device's) and the register text after it.
struct TDeviceRegisterText {
    std::string_view Device;
    std::string_view Register;
};
// None for a text whose device part is no device name.
std::optional<TDeviceRegisterText> SplitDeviceRegister(std::string_view Text);

}  // namespace qorvil
