#include "dos/port_core.h"

#include <cstdio>
#include <cstdlib>

#include "platform/exit_chain.h"

namespace dos {
namespace {

std::uint16_t g_comm_status = comm_code::kSuccess;
platform::ExitProcedure g_previous_exit = nullptr;
bool g_started = false;

void NotAvailable() { g_comm_status = comm_code::kNotAvailable; }

// The null driver: every procedure reports "not available" and nothing else.
void NullOpenConfigured(SerialPort*&, std::uint8_t, std::uint32_t, Parity, std::uint8_t, std::uint8_t, std::uint16_t,
                        std::uint16_t, PortOptions) { NotAvailable(); }
void NullOpenAsFound(SerialPort*&, std::uint8_t, std::uint16_t, std::uint16_t) { NotAvailable(); }
void NullShutPort(SerialPort*&) { NotAvailable(); }
void NullProgramLine(SerialPort*, std::uint32_t, Parity, std::uint8_t, std::uint8_t) { NotAvailable(); }
void NullReadLineSettings(SerialPort*, std::uint32_t&, Parity&, std::uint8_t&, std::uint8_t&, bool) { NotAvailable(); }
void NullDriveModemLines(SerialPort*, bool, bool) { NotAvailable(); }
void NullReadModemLines(SerialPort*, bool&, bool&) { NotAvailable(); }
void NullTakeChar(SerialPort*, std::uint8_t&) { NotAvailable(); }
void NullLookAhead(SerialPort*, std::uint8_t&, std::uint16_t) { NotAvailable(); }
void NullQueueChar(SerialPort*, std::uint8_t) { NotAvailable(); }
void NullKickTransmitter(SerialPort*) { NotAvailable(); }
bool NullHasInput(SerialPort*) {
  NotAvailable();
  return false;
}
bool NullCanQueue(SerialPort*) {
  NotAvailable();
  return false;
}
void NullSendBreakSignal(SerialPort*) { NotAvailable(); }
void NullEnablePortInterrupts(SerialPort*, bool) { NotAvailable(); }
void NullDisablePortInterrupts(SerialPort*, bool) { NotAvailable(); }
void NullSaveUartRegisters(SerialPort*, UartSaveArea&) { NotAvailable(); }
void NullRestoreUartRegisters(SerialPort*, const UartSaveArea&) { NotAvailable(); }
std::uint8_t NullByteQuery(SerialPort*) {
  NotAvailable();
  return 0;
}
void NullConfigureFlow(SerialPort*, bool, std::uint16_t, std::uint16_t, std::uint8_t) { NotAvailable(); }
void NullSetFlowChars(SerialPort*, std::uint8_t, std::uint8_t, bool) { NotAvailable(); }
void NullBufferCounts(SerialPort*, std::uint16_t&, std::uint16_t&, std::uint16_t&, std::uint16_t&) { NotAvailable(); }
void NullFlushBuffers(SerialPort*, bool, bool) { NotAvailable(); }
void NullSetPortResources(std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t) { NotAvailable(); }

// Closes every port still open, lowest entry first, through the port's own
// close procedure, which empties the entry it is handed.
void PortCoreExitStep() {
  platform::SetExitProcedure(g_previous_exit);
  PortTable& table = OpenPortTable();
  for (int entry = 1; entry <= kOpenPortEntries; ++entry) {
    SerialPort*& slot = table[entry];
    if (slot != nullptr && slot->close_procedure != nullptr) slot->close_procedure(slot);
  }
}

}  // namespace

std::uint16_t CommStatus() { return g_comm_status; }

void SetCommStatus(std::uint16_t code) { g_comm_status = code; }

DriverTable& Driver() {
  static DriverTable table;
  return table;
}

void InstallNullDriver() {
  DriverTable& t = Driver();
  t.OpenConfigured = NullOpenConfigured;
  t.OpenAsFound = NullOpenAsFound;
  t.ShutPort = NullShutPort;
  t.ProgramLine = NullProgramLine;
  t.ReadLineSettings = NullReadLineSettings;
  t.DriveModemLines = NullDriveModemLines;
  t.ReadModemLines = NullReadModemLines;
  t.TakeChar = NullTakeChar;
  t.LookAhead = NullLookAhead;
  t.QueueChar = NullQueueChar;
  t.KickTransmitter = NullKickTransmitter;
  t.HasInput = NullHasInput;
  t.CanQueue = NullCanQueue;
  t.SendBreakSignal = NullSendBreakSignal;
  t.EnablePortInterrupts = NullEnablePortInterrupts;
  t.DisablePortInterrupts = NullDisablePortInterrupts;
  t.SaveUartRegisters = NullSaveUartRegisters;
  t.RestoreUartRegisters = NullRestoreUartRegisters;
  t.ReadLineStatus = NullByteQuery;
  t.ModemStatusShadow = NullByteQuery;
  t.ConfigureHardwareFlow = NullConfigureFlow;
  t.HardwareFlowState = NullByteQuery;
  t.ConfigureSoftwareFlow = NullConfigureFlow;
  t.SoftwareFlowState = NullByteQuery;
  t.SetFlowChars = NullSetFlowChars;
  t.BufferCounts = NullBufferCounts;
  t.FlushBuffers = NullFlushBuffers;
  t.SetPortResources = NullSetPortResources;
  t.QueueRun = nullptr;
}

void DefaultErrorHandler(void*, std::uint16_t&) {}

SerialPort*& PortTable::operator[](int entry) {
  if (entry < 1 || entry > kOpenPortEntries) {
    std::fprintf(stderr, "OpenPortTable entry %d outside 1..%d\n", entry, kOpenPortEntries);
    std::abort();
  }
  return entries_[static_cast<std::size_t>(entry - 1)];
}

void PortTable::Clear() { entries_.fill(nullptr); }

void StartPortCore() {
  if (g_started) return;
  g_started = true;
  InstallNullDriver();
  OpenPortTable().Clear();
  g_previous_exit = platform::CurrentExitProcedure();
  platform::SetExitProcedure(PortCoreExitStep);
}

}  // namespace dos
