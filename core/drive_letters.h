// Drive letters, partner units and display lines.
//
// The pass-through scan knows each unit's letter because it opens units by
// letter; the other scans reach the device below Windows and find the
// letters afterwards by matching volume serial numbers and ISO labels.
#pragma once

#include <cstdint>

namespace mivra {

extern uint8_t g_pairLun0Drive;
extern uint8_t g_pairOtherDrive;

// How many 100 ms polls a unit gets to become ready before it is taken as
// not ready (it then matches no volume).
constexpr int kReadyPollLimit = 50;

uint32_t MapDriveLetters();
uint32_t ReadVolumeSerial(uint8_t drive);
uint32_t ReadISOVolumeLabel(char* out, uint8_t drive);
void PairLUNDrives();
uint32_t QueryCurrentMedium(uint8_t drive);
void QueryCurrentMediumAll();
void BuildDriveDisplayNames();

uint8_t FindDriveByLetter(const char* name);
void SelectDrivePair(const char* name);
void FindKoLDrive(char* out);

}  // namespace mivra
