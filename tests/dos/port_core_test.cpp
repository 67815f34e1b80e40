/*
 * Checks the port core's global state: the driver table filled with null slots, the table of open
 * ports, and the start and exit steps. The fixture saves and restores both tables around tests
 * that change them in this process. Starting the core and ending the program are done in
 * death-test children, which report back through a marker file or standard error because their
 * memory is not shared with the parent.
 */
#include "dos/port_core.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/exit_chain.h"
#include "support/temp_dir.h"

namespace {

using dos::CommStatus;
using dos::Driver;
using dos::SerialPort;
namespace code = dos::comm_code;

// Saves the driver table and the port table, and puts them back afterwards.
class PortCoreTest : public testing::Test {
 protected:
  // Copies the whole driver table by value. Port entries count from 1 and the array from 0, hence
  // the `e - 1`.
  void SetUp() override {
    saved_driver_ = Driver();
    for (int e = 1; e <= dos::kOpenPortEntries; ++e) saved_ports_[e - 1] = dos::OpenPortTable()[e];
  }
  void TearDown() override {
    Driver() = saved_driver_;
    for (int e = 1; e <= dos::kOpenPortEntries; ++e) dos::OpenPortTable()[e] = saved_ports_[e - 1];
    // The status is global as well, and most tests here leave it at an error code.
    dos::SetCommStatus(code::kSuccess);
  }

 private:
  dos::DriverTable saved_driver_;
  SerialPort* saved_ports_[dos::kOpenPortEntries] = {};
};

// Does nothing; it serves as a known address to recognise in the RaiseError slot.
void SentinelRaiseError(SerialPort*, std::uint16_t) {}

using PortCoreNullDriverTest = PortCoreTest;

// Calls the slots one by one through the driver table, as real callers do, rather than looking at
// the pointers.
TEST_F(PortCoreNullDriverTest, EverySlotReportsNotAvailableAndWritesNoOutputs) {
  dos::InstallNullDriver();
  SerialPort port;
  // Open and close work on the caller's port variable, so they get this one, which must still
  // point at `port` at the end.
  SerialPort* variable = &port;
  // Output parameters start with marks the null driver must leave alone.
  std::uint32_t baud = 0xA5A5A5A5;
  dos::Parity parity = dos::Parity::Space;
  std::uint8_t data = 0xA5, stop = 0xA5, c = 0xA5;
  // Both start as true, so a slot that cleared them would be noticed.
  bool dtr = true, rts = true;
  std::uint16_t rf = 0xA5A5, tf = 0xA5A5, ru = 0xA5A5, tu = 0xA5A5;
  dos::UartSaveArea area;
  area.divisor_low = 0xA5;
  area.vector = {0x1234, 0x5678};

  struct Row {
    const char* name;
    // Procedures return -1 from their wrapper, which no function slot is expected to give, so one
    // table serves both sorts.
    std::function<int()> call;  // the value a function slot returns; -1 for a procedure
    int result;
  };
  // A reference to the live table, so the rows call what InstallNullDriver has just put there.
  auto& d = Driver();
  // Rows carry their slot numbers. Slot 19, RaiseError, has no row because InstallNullDriver does
  // not replace it.
  const Row rows[] = {
      {"1 OpenConfigured", [&] { d.OpenConfigured(variable, 0, 2400, dos::Parity::None, 8, 1, 512, 512, 0x77); return -1; }, -1},
      {"2 OpenAsFound", [&] { d.OpenAsFound(variable, 0, 512, 4092); return -1; }, -1},
      {"3 ShutPort", [&] { d.ShutPort(variable); return -1; }, -1},
      {"4 ProgramLine", [&] { d.ProgramLine(&port, 2400, dos::Parity::Even, 7, 1); return -1; }, -1},
      {"5 ReadLineSettings", [&] { d.ReadLineSettings(&port, baud, parity, data, stop, true); return -1; }, -1},
      {"6 DriveModemLines", [&] { d.DriveModemLines(&port, true, true); return -1; }, -1},
      {"7 ReadModemLines", [&] { d.ReadModemLines(&port, dtr, rts); return -1; }, -1},
      {"8 TakeChar", [&] { d.TakeChar(&port, c); return -1; }, -1},
      {"9 LookAhead", [&] { d.LookAhead(&port, c, 1); return -1; }, -1},
      {"10 QueueChar", [&] { d.QueueChar(&port, 'A'); return -1; }, -1},
      {"11 KickTransmitter", [&] { d.KickTransmitter(&port); return -1; }, -1},
      {"12 HasInput", [&] { return int{d.HasInput(&port)}; }, 0},
      {"13 CanQueue", [&] { return int{d.CanQueue(&port)}; }, 0},
      {"14 SendBreakSignal", [&] { d.SendBreakSignal(&port); return -1; }, -1},
      {"15 EnablePortInterrupts", [&] { d.EnablePortInterrupts(&port, true); return -1; }, -1},
      {"16 DisablePortInterrupts", [&] { d.DisablePortInterrupts(&port, true); return -1; }, -1},
      {"17 SaveUartRegisters", [&] { d.SaveUartRegisters(&port, area); return -1; }, -1},
      {"18 RestoreUartRegisters", [&] { d.RestoreUartRegisters(&port, area); return -1; }, -1},
      {"20 ReadLineStatus", [&] { return int{d.ReadLineStatus(&port)}; }, 0},
      {"21 ModemStatusShadow", [&] { return int{d.ModemStatusShadow(&port)}; }, 0},
      {"22 ConfigureHardwareFlow", [&] { d.ConfigureHardwareFlow(&port, true, 448, 64, 0x0A); return -1; }, -1},
      {"23 HardwareFlowState", [&] { return int{d.HardwareFlowState(&port)}; }, 0},
      {"24 ConfigureSoftwareFlow", [&] { d.ConfigureSoftwareFlow(&port, true, 448, 64, 0x03); return -1; }, -1},
      {"25 SoftwareFlowState", [&] { return int{d.SoftwareFlowState(&port)}; }, 0},
      {"26 SetFlowChars", [&] { d.SetFlowChars(&port, 0x11, 0x13, true); return -1; }, -1},
      {"27 BufferCounts", [&] { d.BufferCounts(&port, rf, tf, ru, tu); return -1; }, -1},
      {"28 FlushBuffers", [&] { d.FlushBuffers(&port, true, true); return -1; }, -1},
      {"29 SetPortResources", [&] { d.SetPortResources(0, 0x3F8, 4, 0x0C); return -1; }, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for every row; otherwise the code left by one slot would let a silent next slot pass.
    // The outputs are compared once after the loop, since their marks have to survive all the
    // calls.
    dos::SetCommStatus(code::kSuccess);
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(CommStatus(), code::kNotAvailable);
  }
  EXPECT_EQ(variable, &port);  // neither open nor close touched the variable
  EXPECT_EQ(baud, 0xA5A5A5A5u);
  EXPECT_EQ(parity, dos::Parity::Space);
  EXPECT_EQ(data, 0xA5);
  EXPECT_EQ(stop, 0xA5);
  EXPECT_EQ(c, 0xA5);
  EXPECT_TRUE(dtr);
  EXPECT_TRUE(rts);
  EXPECT_EQ(rf, 0xA5A5);
  EXPECT_EQ(tf, 0xA5A5);
  EXPECT_EQ(ru, 0xA5A5);
  EXPECT_EQ(tu, 0xA5A5);
  EXPECT_EQ(area.divisor_low, 0xA5);
  EXPECT_EQ(area.vector, (platform::FarPointer{0x1234, 0x5678}));
}

TEST_F(PortCoreNullDriverTest, LeavesSlot19AsItWasAndReplacesEveryOtherSlot) {
  Driver().RaiseError = SentinelRaiseError;
  Driver().QueueChar = [](SerialPort*, std::uint8_t) { dos::SetCommStatus(1); };
  Driver().SetPortResources = [](std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t) { dos::SetCommStatus(1); };
  Driver().QueueRun = [](SerialPort*, const std::uint8_t*, std::size_t) { dos::SetCommStatus(1); };
  dos::InstallNullDriver();
  EXPECT_EQ(Driver().RaiseError, &SentinelRaiseError);
  // QueueRun is the one slot here that must become null instead of a reporting function, so it is
  // compared and not called.
  EXPECT_EQ(Driver().QueueRun, nullptr) << "a text must reach the null QueueChar";
  SerialPort port;
  Driver().QueueChar(&port, 'x');
  EXPECT_EQ(CommStatus(), code::kNotAvailable);
  // Clears the code QueueChar has just set, so the next check rests on SetPortResources alone.
  dos::SetCommStatus(code::kSuccess);
  Driver().SetPortResources(1, 0, 0, 0);
  EXPECT_EQ(CommStatus(), code::kNotAvailable);
}

TEST(PortCoreErrorHandler, TheDefaultHandlerLeavesTheCodeAlone) {
  std::uint16_t c = code::kBufferOverflow;
  // The handler gets a pointer to this local, so a write through it would show as something other
  // than 7.
  int data = 7;
  dos::DefaultErrorHandler(&data, c);
  EXPECT_EQ(c, code::kBufferOverflow);
  EXPECT_EQ(data, 7);
}

using PortCoreTableTest = PortCoreTest;

TEST_F(PortCoreTableTest, HasThirtySixEntriesNumberedFromOne) {
  SerialPort a, b;
  // Starts from a known state, whatever earlier code left in the table; the fixture puts the old
  // entries back.
  dos::OpenPortTable().Clear();
  dos::OpenPortTable()[1] = &a;
  dos::OpenPortTable()[36] = &b;
  EXPECT_EQ(dos::OpenPortTable()[1], &a);
  EXPECT_EQ(dos::OpenPortTable()[36], &b);
  // Filling the first and last entries must not touch their neighbours, which an index off by one
  // would do.
  for (int e = 2; e <= 35; ++e) EXPECT_EQ(dos::OpenPortTable()[e], nullptr) << "entry " << e;
  dos::OpenPortTable().Clear();
  EXPECT_EQ(dos::OpenPortTable()[1], nullptr);
  EXPECT_EQ(dos::OpenPortTable()[36], nullptr);
}

TEST(PortCoreTableDeathTest, AnEntryOutsideOneToThirtySixIsAProgrammingError) {
  // Each statement runs in a child process, so the abort does not end the test binary. 0 and 37
  // are the nearest numbers outside the range on either side.
  EXPECT_DEATH(dos::OpenPortTable()[0], "entry 0 outside 1..36");
  EXPECT_DEATH(dos::OpenPortTable()[37], "entry 37 outside 1..36");
}

// --- the exit step, in a child that really ends -------------------------------

std::string g_marker_path;

// Appends and closes on every call, so the notes stand in the order the steps ran. If the file
// cannot be opened nothing is written, and the parent's comparison fails.
void AppendMarker(const std::string& text) {
  if (std::FILE* f = std::fopen(g_marker_path.c_str(), "a")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

// The fake port's close: notes which entry it was handed and whether that was
// the table entry itself, then empties it as a real close does.
void FakeClose(SerialPort*& port_variable) {
  // Read first, because the variable is set to null below.
  const int entry = port_variable->table_entry;
  // Compares addresses, not values: a copy of the pointer would hold the same value, but clearing
  // it would leave the table entry filled.
  const bool is_table_entry = &port_variable == &dos::OpenPortTable()[entry];
  AppendMarker("close " + std::to_string(entry) + (is_table_entry ? " entry;" : " copy;"));
  port_variable = nullptr;
}

// The exit procedure that was current before PriorStep went in.
platform::ExitProcedure g_prior = nullptr;

// A step installed before the port core's: it must still run, after the ports
// are closed, and it sees every entry emptied.
void PriorStep() {
  // Puts its predecessor back so that the exit chain can go on past this step.
  platform::SetExitProcedure(g_prior);
  bool empty = true;
  for (int e = 1; e <= dos::kOpenPortEntries; ++e) empty = empty && dos::OpenPortTable()[e] == nullptr;
  AppendMarker(empty ? "prior, table empty;" : "prior, table not empty;");
}

// Runs in the death-test child only (the port core starts once per program).
[[noreturn]] void StartOpenThreePortsAndExit() {
  // The order matters: PriorStep goes in first and the port core chains on top of it. The step
  // installed last runs first, so the ports are closed before PriorStep looks at the table.
  g_prior = platform::CurrentExitProcedure();
  platform::SetExitProcedure(PriorStep);
  dos::StartPortCore();
  dos::StartPortCore();  // a second start must not chain the step twice
  // Static, because the exit step still uses the ports through the table after std::exit is
  // called.
  static SerialPort ports[4];
  const int entries[] = {36, 1, 3};  // filled out of order: closing goes by entry number
  for (int i = 0; i < 3; ++i) {
    // FakeClose finds its table slot by this number, so it must match the index used below.
    ports[i].table_entry = static_cast<std::uint8_t>(entries[i]);
    ports[i].close_procedure = FakeClose;
    dos::OpenPortTable()[entries[i]] = &ports[i];
  }
  // std::exit runs the exit handlers, which is what is being tested. The code 7 lets the parent
  // tell this ending from an ordinary one.
  std::exit(7);
}

TEST(PortCoreExitStepDeathTest, ClosesEveryOpenPortInEntryOrderThroughTheTableEntryAtExit) {
  testing_support::TempDir dir;
  // Set before the child starts, so that both processes use the same file.
  g_marker_path = dir.File("marker");
  EXPECT_EXIT(StartOpenThreePortsAndExit(), testing::ExitedWithCode(7), "");
  // Filled as 36, 1, 3 but closed as 1, 3, 36. Each close appears once despite the double start,
  // and "entry" shows that the table slot itself was handed over.
  EXPECT_EQ(testing_support::ReadFile(g_marker_path),
            "close 1 entry;close 3 entry;close 36 entry;prior, table empty;");
}

// Runs in the death-test child only.
[[noreturn]] void StartAndReport() {
  // Leaves entry 5 filled and two driver slots replaced before the start, so that each thing the
  // start does has something to change or to keep.
  SerialPort stale;
  dos::OpenPortTable()[5] = &stale;
  Driver().QueueChar = [](SerialPort*, std::uint8_t) { dos::SetCommStatus(1); };
  Driver().RaiseError = SentinelRaiseError;
  dos::StartPortCore();
  SerialPort port;
  Driver().QueueChar(&port, 'x');
  std::string report;
  if (CommStatus() == code::kNotAvailable) report += "null driver;";
  if (Driver().RaiseError == &SentinelRaiseError) report += "slot 19 kept;";
  if (dos::OpenPortTable()[5] == nullptr) report += "table empty;";
  // Compared with the procedure after the second start; a step chained again would also have to
  // save itself as its own predecessor. The null test keeps two missing steps from counting as
  // equal.
  const platform::ExitProcedure step = platform::CurrentExitProcedure();
  dos::StartPortCore();
  if (platform::CurrentExitProcedure() == step && step != nullptr) report += "step once;";
  // Standard error is the stream the death test matches.
  std::fputs(report.c_str(), stderr);
  std::exit(0);
}

TEST(PortCoreStartDeathTest, InstallsTheNullDriverEmptiesTheTableAndChainsTheStepOnce) {
  // The anchors require the whole report: a failed check leaves its phrase out, and the missing
  // phrase shows which one it was.
  EXPECT_EXIT(StartAndReport(), testing::ExitedWithCode(0), "^null driver;slot 19 kept;table empty;step once;$");
}

}  // namespace
