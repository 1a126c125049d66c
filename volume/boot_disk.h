// The DOS boot files of a plain format: copied from the host machine's
// boot-file folder into the root of the drive's mounted volume through the
// Windows file system, with MSDOS.SYS written and the system files marked.
#pragma once

#include <cstdint>

namespace mivra {

// Boot-file folders: on the NT line a fixed folder, on the Windows 9x
// family a folder below the Windows folder.
constexpr char kNtBootFolder[] = "C:\\XP_BOOT\\";
constexpr char kNineXBootFolder[] = "\\COMMAND\\EBD\\";

// 1 when every file was handled (an MSDOS.SYS that cannot be created or
// written is printed and leaves a copied one in place); 0 on failure (with
// kErrBootFilesFailed in the record when the record has no drive letter,
// the folder is missing or empty or a copy failed).  Adds 20 to
// g_jobProgress and stores it in the record's progress on every return.
uint32_t MakeBootDisk(uint8_t drive);

}  // namespace mivra
