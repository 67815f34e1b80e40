// The processor's interrupt flag (CLI/STI). The emulated PC bus delivers a
// pending, unmasked IRQ only while this flag is on, and checks for one each
// time the flag is turned on; code that shares state with an interrupt routine
// turns it off around every multi-step update and then restores the previous
// value, never simply turning it on.
#pragma once

namespace platform {

// Run whenever the flag changes to on: the PC bus's check point, which the
// bus installs at start-up and puts back whenever an IRQ line is raised.
using InterruptFlagHook = void (*)();

namespace interrupt_flag_detail {
struct State {
  bool enabled = true;
  InterruptFlagHook on_enable = nullptr;
};
inline State& Get() {
  static State state;
  return state;
}
}  // namespace interrupt_flag_detail

inline bool InterruptsEnabled() { return interrupt_flag_detail::Get().enabled; }

inline void SetInterruptFlag(bool on) {
  auto& s = interrupt_flag_detail::Get();
  const bool was_on = s.enabled;
  s.enabled = on;
  if (on && !was_on && s.on_enable != nullptr) s.on_enable();
}

// The flag back on at the end of an interrupt handler, for the bus's delivery
// loop, which looks for the next IRQ itself: the hook is not run.
inline void ReturnFromInterrupt() { interrupt_flag_detail::Get().enabled = true; }

inline void SetInterruptFlagHook(InterruptFlagHook hook) { interrupt_flag_detail::Get().on_enable = hook; }

// CLI for the life of the object, then the flag as it was before.
class InterruptsOff {
 public:
  InterruptsOff() : was_on_(InterruptsEnabled()) { SetInterruptFlag(false); }
  ~InterruptsOff() { SetInterruptFlag(was_on_); }
  InterruptsOff(const InterruptsOff&) = delete;
  InterruptsOff& operator=(const InterruptsOff&) = delete;

 private:
  bool was_on_;
};

}  // namespace platform
