#include "app/comportlist.h"

#include <QSerialPortInfo>

namespace qorvil {

void LoadSerialPorts(std::vector<std::string>& List) {
    List.clear();
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts()) {
        List.push_back(port.portName().toStdString());
    }
}

}  // namespace qorvil
