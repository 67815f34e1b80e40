// Messages to callers about their filled and unfilled requests.
#pragma once

#include <string>
#include <string_view>

#include "door/runtime/records.h"

namespace fill {

// True when the caller already has a message today in Message.dat; when not,
// records him for today and returns false.
bool AlreadySentToday(std::string_view caller_name);

// Posts the message telling the caller of `request` whether it was filled.
void SendCallerMessage(const door::RequestRecord& request, bool filled);

std::string ProperCase(std::string_view text);
std::string CapitalizeFirst(std::string_view text);

}  // namespace fill
