// The interrupt-driven driver for 8250-family UARTs on the PC's COM ports.
// Every operation is reached through the DriverTable (port_core.h) once
// InstallUartDriver has filled it; each leaves its result in CommStatus.
#pragma once

#include <cstdint>

#include "dos/port_core.h"
#include "dos/serial_port.h"

namespace dos {

struct PortResources {
  std::uint16_t base = 0;
  std::uint8_t irq = 0;
  std::uint8_t vector = 0;
};
constexpr int kComPorts = 8;
// Defaults per COM index 0..7.
PortResources& PortResourceTable(int com_index);

// 2: the PS/2 resource set for COM3/COM4 on a PS/2-class machine, else the AT set.
constexpr std::uint8_t kCom34AddressMode = 2;
bool IsPs2Class();

UartKind ClassifyUart(std::uint16_t base, bool probe);
void SetFifo(std::uint16_t base, bool enable, std::uint8_t trigger);
void SaveUart(std::uint16_t base, UartSaveArea& area);
void RestoreUart(std::uint16_t base, const UartSaveArea& area);

// Stores the 29 operations into the DriverTable.
void InstallUartDriver();
// Start-up step: SetPortResources in slot 29, the exit step, the four interrupt entries.
void StartSerialDriver();

}  // namespace dos
