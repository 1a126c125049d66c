// Two internal operations that no exported function reaches: a log-file
// writer and a copier of the companion setup program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mivra {

extern const char kLogFilePath[];        // "C:\DLL_Log.txt"
extern const char kSetupProgramPath[];   // the companion setup program

// Appends "MM/DD/YY  HH:MM:SS : message\r\n" to the log file; 1 on
// success, 0 when the file cannot be opened.
uint32_t WriteLog(const char* message);

// Appends "\setup.exe" to folder (a buffer of folderSize bytes) and copies
// the setup program there, overwriting an existing file.  0 when the name
// does not fit or the copy fails.
uint32_t CopySetupExe(char* folder, size_t folderSize);

}  // namespace mivra
