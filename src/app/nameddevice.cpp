/*
 * Ties a named device to its line and to the host: construction registers it as a user of the line
 * and destruction removes it again. Its link changes and error texts go on to the host with this
 * device named.
 */
#include "app/nameddevice.h"

namespace qorvil {

TNamedDevice::TNamedDevice(std::string Name, int32_t Station, int32_t WriteFunction,
                           TModbusLine& Line, INamedDeviceHost& Host)
    : TDeviceLink(static_cast<IDeviceHost&>(*this)),
      FName(std::move(Name)),
      FStation(Station),
      FWriteFunction(WriteFunction),
      FLine(Line),
      FHost(Host) {
    FLine.AddUser(*this);
}

TNamedDevice::~TNamedDevice() { FLine.RemoveUser(*this); }

void TNamedDevice::ShowOperatorError(const std::string& Text) {
    FHost.ShowOperatorError(*this, Text);
}

void TNamedDevice::LinkChanged(TLinkState Before, TLinkState Now) {
    FHost.LinkChanged(*this, Before, Now);
}

void TNamedDevice::InformError(const std::string& Text) { FHost.InformError(*this, Text); }

}  // namespace qorvil
