// dsz's command text and list files, read into the lrzsz run: whatever the
// words, lrzsz gets only its own options, then "--", then the files named.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "support/fuzz_support.h"
#include "tools/dsz/dsz_command.h"

namespace {

using fuzz_support::Visible;

// Puts each input to dsz's list-file reader and its command interpreter and checks what they
// return against each other and against the expected lrzsz words. The input is cut into a list
// text and a command text; the list is first checked alone, then served through a callback as the
// contents of the list files a command names. The command is interpreted both as raw text and as
// split arguments, and the two results must agree. The run is then rebuilt word by word from its
// protocol, resume flag and files.
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + Visible(word) + "]";
  return text;
}

void CheckListEntries(std::string_view contents) {
  const std::vector<std::string> entries = dsz::ListFileEntries(contents);
  for (const std::string& entry : entries) {
    FUZZ_CHECK(!entry.empty() && entry.find_first_not_of(" \t") != std::string::npos, "a blank entry");
    FUZZ_CHECK(entry.find('\n') == std::string::npos && entry.find('\x1A') == std::string::npos, Visible(entry));
  }
  // A list the door writes, each file on a line of its own, reads back as those files.
  std::string written;
  // The second reading is compared with the entries, not with contents, because blank lines in
  // contents give no entry and could not come back.
  for (const std::string& entry : entries) written += entry + "\r\n";
  const std::vector<std::string> again = dsz::ListFileEntries(written);
  FUZZ_CHECK(again == entries, Joined(entries) + " written and read back as " + Joined(again));
  // The door's command text for these files gives them back one by one.
  std::vector<std::string> plain;
  std::string text;
  for (const std::string& entry : entries) {
    // An entry holding a double quote is left out of both text and plain. The two must skip the
    // same entries, or the comparison below would fail on a word that was never written.
    if (entry.find('"') != std::string::npos) continue;
    plain.push_back(entry);
    text += platform::QuoteArgument(entry) + " ";
  }
  const std::vector<std::string> split = platform::SplitCommandLine(text);
  FUZZ_CHECK(split == plain, Joined(plain) + " split back as " + Joined(split));
}

void CheckRun(const dsz::Interpretation& result, const std::vector<std::string>& args,
              const std::vector<std::string>& listed) {
  // A refused command is a valid outcome, so nothing more is asked of it here.
  if (!result.ok()) return;
  const dsz::LrzszRun& run = result.run;
  const std::string shown = " for " + Joined(args);
  FUZZ_CHECK(!run.files.empty(), "a run without files" + shown);
  FUZZ_CHECK(!run.argv.empty() && run.argv[0] == run.program, "argv[0] " + Joined(run.argv) + shown);

  std::vector<std::string> options;
  switch (run.protocol) {
    case dsz::Protocol::Zmodem:
      FUZZ_CHECK(run.program == "sz", run.program + shown);
      options = {"sz", "-b"};
      // Only a Zmodem run may carry the resume option. A Ymodem or Xmodem run that had it would
      // fail the word count below.
      if (run.resume) options.emplace_back("--resume");
      break;
    case dsz::Protocol::Ymodem:
      FUZZ_CHECK(run.program == "sz", run.program + shown);
      options = {"sz", "--ymodem"};
      break;
    case dsz::Protocol::Xmodem:
      FUZZ_CHECK(run.program == "sx", run.program + shown);
      // Xmodem sends no file name or batch, so a second file would have no way to be told from the
      // first.
      FUZZ_CHECK(run.files.size() == 1, "Xmodem with " + std::to_string(run.files.size()) + " files" + shown);
      options = {"sx"};
      break;
  }
  options.emplace_back("--");
  // The count is checked first because std::equal takes its length from the first range and would
  // read past a shorter argv. Two Zmodem files without resume need sz, -b and -- plus the two
  // names, five words in all.
  FUZZ_CHECK(run.argv.size() == options.size() + run.files.size(), Joined(run.argv) + shown);
  FUZZ_CHECK(std::equal(options.begin(), options.end(), run.argv.begin()), "options " + Joined(run.argv) + shown);
  FUZZ_CHECK(std::equal(run.files.begin(), run.files.end(), run.argv.begin() + static_cast<std::ptrdiff_t>(options.size())),
             "files " + Joined(run.argv) + shown);

  // Every file is one of the arguments or a list file's entry.
  const std::set<std::string> named(args.begin(), args.end());
  // One set of entries is enough however many list files the command names, since the reader
  // returns the same text for each path it can read.
  const std::set<std::string> entries(listed.begin(), listed.end());
  for (const std::string& file : run.files) {
    FUZZ_CHECK(!file.empty(), "an empty file name" + shown);
    FUZZ_CHECK(named.count(file) != 0 || entries.count(file) != 0, "a file from nowhere: " + Visible(file) + shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string list = provider.ConsumeRandomLengthString(512);
  const std::string text = provider.ConsumeRemainingBytesAsString();

  CheckListEntries(list);
  const std::vector<std::string> listed = dsz::ListFileEntries(list);
  const dsz::ListReader read_list = [&](const std::string& path, std::string& error) -> std::optional<std::string> {
    // A '!' in the path makes the list unreadable, so the input itself can choose the error path.
    if (path.find('!') != std::string::npos) {
      error = "cannot be read";
      return std::nullopt;
    }
    return list;
  };
  const std::vector<std::string> args = platform::SplitCommandLine(text);
  const dsz::Interpretation from_text = dsz::InterpretCommandText(text, read_list);
  const dsz::Interpretation from_args = dsz::InterpretCommand(args, read_list);
  FUZZ_CHECK(from_text.error == from_args.error && from_text.run.argv == from_args.run.argv,
             "the text and its arguments read differently" + Joined(args));
  CheckRun(from_text, args, listed);
  return 0;
}
