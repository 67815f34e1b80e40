// Cleaning the record files and the filled directory.
//
// CleanRequests erases filled files that waited too long, drops filled and
// removed requests from REQUESTS.DAT, downloaded entries from FILLED.DAT,
// deletes the flag file, erases files of the filled directory that no entry
// names, and keeps only today's records of CALLERS.DAT and Message.dat.
//
// Nothing is erased in a filled directory that is the home directory (by
// device and inode, however FILLEDDIR spells it) or that holds TOLVN.CFG, a
// disc file, a record file or a work file: the SysOp is told and the record
// files are still cleaned. Elsewhere a file is erased only when its name is a
// plain name of that directory, it is a normal file (not a link), and it is
// none of the system's own files. An old entry is marked "DOWNLOADED" before
// its file is erased, and a file whose entry could not be marked stays.
//
// Each record file is rewritten through its work file (REQUESTS.NEW,
// FILLED.NEW, CALLERS.NEW, Message.tmp), which is written out, flushed to the
// disk and closed, and then renamed over the old file in one step: the old
// file is never erased first, so a crash leaves either the old file or the new
// one under the name, never neither. A failure anywhere in making the work
// file leaves the old file as it was and removes the work file.
//
// Door nodes may append to REQUESTS.DAT and CALLERS.DAT while the cleaning
// runs (dos::RecordFile::Append). The rewrite copies the records it finds,
// then takes the append lock of the old file (RecordFile::kAppendLockOffset),
// copies what was appended meanwhile, and holds the lock until the work file
// has been renamed over the old one. An appender therefore either appends
// before the last records are copied (and its record is copied) or waits for
// the lock, finds that its file has been replaced, and appends to the new one.
#pragma once

#include <cstdint>
#include <string_view>

namespace fill {

// Menu action C.
void CleanRequests();

// A day count with 30-day months and 365-day years:
// (year - 1980) * 365 + 30 * month + day.
std::int32_t DayNumber(int year, int month, int day);

// Fixes the cut-off of IsOlderThanKeep for this run: DayNumber(today) minus
// KEEPOLDFILES, with today's year and month. CleanRequests sets it before the
// old files are looked at.
void SetKeepCutOff();

// True when a FILLED.DAT date ("MM DD") lies before the cut-off. A month after
// the cut-off's month is a date of the previous year. A date whose month or
// day does not read as a number writes "Error changing date string to number"
// and counts as not old, so its file is kept.
bool IsOlderThanKeep(std::string_view date);

}  // namespace fill
