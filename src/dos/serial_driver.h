// The interrupt-driven driver for 8250-family UARTs on the PC's COM ports.
// Every operation is reached through the DriverTable (port_core.h) once
// InstallUartDriver has filled it; each leaves its result in CommStatus.
#pragma once

#include <cstdint>

#include "dos/port_core.h"
#include "dos/serial_port.h"
#include "platform/int86.h"

namespace dos {

struct PortResources {
  std::uint16_t base = 0;
  std::uint8_t irq = 0;
  std::uint8_t vector = 0;
};
constexpr int kComPorts = 8;
// Defaults per COM index 0..7 (any other index ends the program: a caller's fault).
PortResources& PortResourceTable(int com_index);

// COM3 and COM4 take one of two resource sets at every open: 0 forces the
// PS/2 set, 1 the AT set, 2 picks the PS/2 set on a PS/2-class machine and
// the AT set otherwise; any other value leaves the table entries as they are.
constexpr std::uint8_t kCom34AddressMode = 2;
// The BIOS says this is a PS/2-class machine (model byte and int 15h AH=C0h).
bool IsPs2Class();

UartKind ClassifyUart(std::uint16_t base, bool probe);
void SetFifo(std::uint16_t base, bool enable, std::uint8_t trigger);
void SaveUart(std::uint16_t base, UartSaveArea& area);
void RestoreUart(std::uint16_t base, const UartSaveArea& area);

// Stores the 29 operations into the DriverTable.
void InstallUartDriver();
// Start-up step: SetPortResources in slot 29, the exit step, the four
// interrupt entries registered and marked free. Later calls do nothing.
void StartSerialDriver();

// The four interrupt entries (1..4): entry k serves the port in OpenPortTable
// entry k. Their addresses exist once StartSerialDriver has run.
constexpr int kInterruptEntries = 4;
platform::FarPointer InterruptEntryAddress(int entry);
bool InterruptEntryFree(int entry);

}  // namespace dos
