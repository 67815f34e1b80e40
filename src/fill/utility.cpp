#include "fill/utility.h"

#include "dos/console.h"
#include "dos/multitasker.h"
#include "dos/share.h"
#include "fill/msgbase/message_base.h"
#include "platform/clock.h"
#include "platform/pc_colours.h"

namespace fill {
namespace {

constexpr std::string_view kTraceLogName = "DREVIKS.LOG";

struct RunState {
  door::FillConfig settings;
  bool debug = false;
  std::uint8_t send_choice = 0;
};

RunState& State() {
  static RunState state;
  return state;
}

}  // namespace

door::FillConfig& Settings() { return State().settings; }
bool DebugMode() { return State().debug; }
void SetDebugMode(bool on) { State().debug = on; }
std::uint8_t& SendChoice() { return State().send_choice; }

void TraceLog(std::string_view code) {
  if (!DebugMode()) return;
  dos::SharedText log;
  log.Assign(kTraceLogName);
  if (log.OpenAppend() != 0) return;
  log.WriteLine("Trace code: " + std::string(code));
  log.Close();
}

char WaitKey() {
  // The time slice goes back through the host's idle interrupt, which waits
  // on the keyboard and the display.
  while (!dos::KeyPressed()) dos::ReleaseTimeSlice();
  return dos::ReadKey();
}

char WaitAnyKey() {
  constexpr char kExtendedKeyLead = 0;
  const char key = WaitKey();
  if (key == kExtendedKeyLead) WaitKey();
  return key;
}

void ShowNoSysOpTerminal(std::string_view what_runs_there) {
  dos::ClrScr();
  dos::TextColor(platform::PcColour::Yellow);
  dos::WriteLine("No SysOp terminal: " + std::string(what_runs_there) + " only on the SysOp's console.");
  dos::WriteLine("Set TOLVN_CONSOLE to the SysOp's terminal to use it.");
  dos::WriteText("Press any key to continue...");
  WaitAnyKey();
  dos::TextColor(platform::PcColour::White);
}

std::string FillDate() {
  const platform::LocalTime now = platform::Now();
  return TwoDigits(now.month) + " " + TwoDigits(now.day);
}

}  // namespace fill
