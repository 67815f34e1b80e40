// The port core: CommStatus, the DriverTable through which every port
// operation is called, the null driver that fills it until a real driver is
// installed, the OpenPortTable and the exit step that closes every open port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dos/serial_port.h"

namespace dos {

// The result of the last port operation (0 = success).
std::uint16_t CommStatus();
void SetCommStatus(std::uint16_t code);

// The 29 driver operations, slot by slot. `port` is an open port; a port
// variable (SerialPort*&) is the caller's pointer that an open fills and
// ShutPort empties.
using OpenConfiguredProc = void (*)(SerialPort*& port_variable, std::uint8_t com_index, std::uint32_t baud,
                                    Parity parity, std::uint8_t data_bits, std::uint8_t stop_bits,
                                    std::uint16_t receive_size, std::uint16_t transmit_size, PortOptions options);
using OpenAsFoundProc = void (*)(SerialPort*& port_variable, std::uint8_t com_index, std::uint16_t receive_size,
                                 std::uint16_t transmit_size);
using ShutPortProc = void (*)(SerialPort*& port_variable);
using ProgramLineProc = void (*)(SerialPort* port, std::uint32_t baud, Parity parity, std::uint8_t data_bits,
                                 std::uint8_t stop_bits);
using ReadLineSettingsProc = void (*)(SerialPort* port, std::uint32_t& baud, Parity& parity, std::uint8_t& data_bits,
                                      std::uint8_t& stop_bits, bool from_hardware);
using DriveModemLinesProc = void (*)(SerialPort* port, bool dtr_on, bool rts_on);
using ReadModemLinesProc = void (*)(SerialPort* port, bool& dtr_on, bool& rts_on);
using TakeCharProc = void (*)(SerialPort* port, std::uint8_t& c);
using LookAheadProc = void (*)(SerialPort* port, std::uint8_t& c, std::uint16_t position);  // 1 = next
using QueueCharProc = void (*)(SerialPort* port, std::uint8_t c);
using KickTransmitterProc = void (*)(SerialPort* port);
using HasInputProc = bool (*)(SerialPort* port);
using CanQueueProc = bool (*)(SerialPort* port);
using SendBreakSignalProc = void (*)(SerialPort* port);
using EnablePortInterruptsProc = void (*)(SerialPort* port, bool install_vector);
using DisablePortInterruptsProc = void (*)(SerialPort* port, bool restore_vector);
using SaveUartRegistersProc = void (*)(SerialPort* port, UartSaveArea& area);
using RestoreUartRegistersProc = void (*)(SerialPort* port, const UartSaveArea& area);
using RaiseErrorProc = void (*)(SerialPort* port, std::uint16_t code);
using ReadLineStatusProc = std::uint8_t (*)(SerialPort* port);
using ModemStatusShadowProc = std::uint8_t (*)(SerialPort* port);
using ConfigureHardwareFlowProc = void (*)(SerialPort* port, bool enable, std::uint16_t stop_mark,
                                           std::uint16_t resume_mark, std::uint8_t options);
using HardwareFlowStateProc = std::uint8_t (*)(SerialPort* port);  // 0..4
using ConfigureSoftwareFlowProc = void (*)(SerialPort* port, bool enable, std::uint16_t stop_mark,
                                           std::uint16_t resume_mark, std::uint8_t options);
using SoftwareFlowStateProc = std::uint8_t (*)(SerialPort* port);  // 0..4
using SetFlowCharsProc = void (*)(SerialPort* port, std::uint8_t xon, std::uint8_t xoff, bool resume);
using BufferCountsProc = void (*)(SerialPort* port, std::uint16_t& receive_free, std::uint16_t& transmit_free,
                                  std::uint16_t& receive_used, std::uint16_t& transmit_used);
using FlushBuffersProc = void (*)(SerialPort* port, bool flush_receive, bool flush_transmit);
using SetPortResourcesProc = void (*)(std::uint8_t com_index, std::uint16_t base_address, std::uint8_t irq,
                                      std::uint8_t vector);  // 0 = keep, for each of the three
// Queues `size` characters from `text` exactly as QueueChar would one after
// another with interrupts off throughout: the same kick, the same refusal at
// the first character that does not fit, nothing queued after it.
using QueueRunProc = void (*)(SerialPort* port, const std::uint8_t* text, std::size_t size);

// The 29 slots in order. A driver stores its operations here; everything above
// the driver calls through them.
struct DriverTable {
  OpenConfiguredProc OpenConfigured = nullptr;                //  1
  OpenAsFoundProc OpenAsFound = nullptr;                      //  2
  ShutPortProc ShutPort = nullptr;                            //  3
  ProgramLineProc ProgramLine = nullptr;                      //  4
  ReadLineSettingsProc ReadLineSettings = nullptr;            //  5
  DriveModemLinesProc DriveModemLines = nullptr;              //  6
  ReadModemLinesProc ReadModemLines = nullptr;                //  7
  TakeCharProc TakeChar = nullptr;                            //  8
  LookAheadProc LookAhead = nullptr;                          //  9
  QueueCharProc QueueChar = nullptr;                          // 10
  KickTransmitterProc KickTransmitter = nullptr;              // 11
  HasInputProc HasInput = nullptr;                            // 12
  CanQueueProc CanQueue = nullptr;                            // 13
  SendBreakSignalProc SendBreakSignal = nullptr;              // 14
  EnablePortInterruptsProc EnablePortInterrupts = nullptr;    // 15
  DisablePortInterruptsProc DisablePortInterrupts = nullptr;  // 16
  SaveUartRegistersProc SaveUartRegisters = nullptr;          // 17
  RestoreUartRegistersProc RestoreUartRegisters = nullptr;    // 18
  RaiseErrorProc RaiseError = nullptr;                        // 19: only a real driver fills it
  ReadLineStatusProc ReadLineStatus = nullptr;                // 20
  ModemStatusShadowProc ModemStatusShadow = nullptr;          // 21
  ConfigureHardwareFlowProc ConfigureHardwareFlow = nullptr;  // 22
  HardwareFlowStateProc HardwareFlowState = nullptr;          // 23
  ConfigureSoftwareFlowProc ConfigureSoftwareFlow = nullptr;  // 24
  SoftwareFlowStateProc SoftwareFlowState = nullptr;          // 25
  SetFlowCharsProc SetFlowChars = nullptr;                    // 26
  BufferCountsProc BufferCounts = nullptr;                    // 27
  FlushBuffersProc FlushBuffers = nullptr;                    // 28
  SetPortResourcesProc SetPortResources = nullptr;            // 29
  // Beyond the 29 slots: a run of characters in one call. A driver may leave
  // it empty; the port layer then queues a character at a time.
  QueueRunProc QueueRun = nullptr;
};

// The program's one table.
DriverTable& Driver();

// Fills slots 1..18 and 20..29 with procedures that set CommStatus to
// kNotAvailable, ignore their arguments and write no output parameters
// (HasInput, CanQueue give false; the byte-valued ones give 0). Slot 19 is
// left as it is; QueueRun is emptied, so a run goes to the null QueueChar.
void InstallNullDriver();

// The handler a port starts with: it does nothing, and RaiseError recognises
// it and does not call it.
void DefaultErrorHandler(void* handler_data, std::uint16_t& code);

// 36 entries numbered 1..36, each empty or holding an open port.
constexpr int kOpenPortEntries = 36;

class PortTable {
 public:
  // Entry 1..36; any other number ends the program (a caller's fault).
  SerialPort*& operator[](int entry);
  // The same for an entry known when compiling (an interrupt entry's own).
  template <int Entry>
  SerialPort* At() const {
    static_assert(Entry >= 1 && Entry <= kOpenPortEntries);
    return entries_[Entry - 1];
  }
  void Clear();

 private:
  std::array<SerialPort*, kOpenPortEntries> entries_{};
};

namespace port_core_detail {
inline constinit PortTable g_open_ports;
}  // namespace port_core_detail

inline PortTable& OpenPortTable() { return port_core_detail::g_open_ports; }

// Start-up step of the port core, once before the program's main code:
// installs the null driver, empties the OpenPortTable and inserts the exit
// step into the exit chain. Later calls do nothing.
void StartPortCore();

}  // namespace dos
