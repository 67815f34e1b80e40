#include "fill/messages.h"

namespace fill {

// Placeholders until the messages are written.
bool AlreadySentToday(std::string_view) { return false; }
void SendCallerMessage(const door::RequestRecord&, bool) {}
std::string ProperCase(std::string_view text) { return std::string(text); }
std::string CapitalizeFirst(std::string_view text) { return std::string(text); }

}  // namespace fill
