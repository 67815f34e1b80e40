// Texts the door sends a colour caller, as the end-to-end tests look for them.
#pragma once

#include <string>
#include <string_view>

namespace e2e_support {

// Colours as the door selects them for a colour caller.
constexpr std::string_view kBlue = "\033[0m\033[34m";
constexpr std::string_view kLightCyan = "\033[1;36m";
constexpr std::string_view kWhite = "\033[1;37m";
constexpr std::string_view kLightGreen = "\033[1;32m";
constexpr std::string_view kLightBlue = "\033[1;34m";
constexpr std::string_view kYellow = "\033[1;33m";
constexpr std::string_view kCrLf = "\r\n";

constexpr std::string_view kPressAnyKey = "Press any key to continue...";
constexpr std::string_view kDiscPrompt = "Enter disc number [1..3] or <Q>uit: ";
constexpr std::string_view kWaitingCheck = "Checking for waiting files...";
constexpr std::string_view kMenuPromptText = " mins) Please Enter Menu Selection or Area Number: ";
constexpr std::string_view kReturning = "Now returning to Harbour Light BBS\r\n";
constexpr std::string_view kGoodbyeThanks = "Thank you for using the Harbour Light off-line library.";
constexpr std::string_view kPagePrompt = "Press enter to continue, <Q>uit, Tag <LETTERS>: ";

// The three lines after requests: how many files the caller has requested
// today and how many more he may request.
inline std::string RequestBannerText(int requested, int more) {
  const std::string stars(78, '*');
  return std::string(kLightCyan) + stars + "\r\n" + std::string(kWhite) + "      You have requested " +
         std::string(kYellow) + std::to_string(requested) + std::string(kWhite) + " file(s). You can request " +
         std::string(kYellow) + std::to_string(more) + std::string(kWhite) + " more file(s) today.\r\n" +
         std::string(kLightCyan) + stars + "\r\n";
}

}  // namespace e2e_support
