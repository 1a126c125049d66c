// Password, hint, retry counter and write protection through the exports,
// down to the simulated controller's configuration block and memory.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/cusb_device.h"
#include "packed.h"
#include "sim_fixture.h"

namespace mivra {
namespace {

constexpr uint32_t kCounter = 0x416F;

std::string Ini(const std::string& kind, const std::string& password = "",
                const std::string& hint = "") {
  std::string ini =
      "[host]\nos_build = 2600\nadmin = 1\nrelay = absent\n"
      "[disk]\nletter = E\nkind = " + kind + "\ncapacity_mib = 32\nlun1 = none\nsecure_mib = 4\n";
  if (!password.empty()) ini += "password = " + password + "\n";
  if (!hint.empty()) ini += "hint = " + hint + "\n";
  return ini;
}

class Password : public SimHostTest {
 protected:
  void Start(const std::string& ini) {
    SimHostTest::Start(ini);
    Disk().ClearLog();
  }
  // A fresh detection, as a new process would make it: what the device's
  // configuration block holds.
  void Redetect() { DetectAndSelect(); }
  void TearDown() override {
    Mivra_InitialPWDErrorCounter(handle_, 0);
    SimHostTest::TearDown();
  }
  uint32_t Test(const char* text, uint32_t unlock = 0) {
    return Mivra_TestPassword(handle_, const_cast<char*>(text), unlock);
  }
  uint32_t Change(const char* old, const char* password, const char* hint) {
    return Mivra_ChangePassword(handle_, const_cast<char*>(old), const_cast<char*>(password),
                                const_cast<char*>(hint));
  }
  std::string Hint() {
    char hint[129] = {};
    EXPECT_EQ(Mivra_GetPasswordHint(handle_, hint), 1u);
    return hint;
  }
  uint32_t Error() { return Mivra_GetLastError(handle_); }
  size_t Commands() { return Disk().Log().size(); }
};

// ---- The retry counter ----------------------------------------------------------------------

TEST_F(Password, WrongTriesAreCountedUpToTheLimit) {
  Start(Ini("3B9", "secret"));
  Disk().SetMemoryByte(kCounter, 0xFF);  // erased: counts as 0
  EXPECT_EQ(Mivra_InitialPWDErrorCounter(handle_, 3), 1u);
  for (uint8_t expected = 1; expected <= 3; ++expected) {
    EXPECT_EQ(Test("guess"), 0u);
    EXPECT_EQ(Error(), uint32_t(kErrWrongPassword));
    EXPECT_EQ(Disk().MemoryByte(kCounter), expected);
  }
  // The limit is reached: even the right text is refused, and not compared.
  EXPECT_EQ(Test("secret", 1), 0u);
  EXPECT_EQ(Error(), uint32_t(kErrRetryLimitReached));
  EXPECT_EQ(Disk().MemoryByte(kCounter), 3);
  EXPECT_EQ(Disk().CurrentMedium(), 0);
  // Switched off, the counter is not looked at.
  EXPECT_EQ(Mivra_InitialPWDErrorCounter(handle_, 0), 0u);
  EXPECT_EQ(Test("secret"), 1u);
}

TEST_F(Password, ALimitOf255NeverRefuses) {
  Start(Ini("3A6", "secret"));
  Mivra_InitialPWDErrorCounter(handle_, 255);
  Disk().SetMemoryByte(kCounter, 254);
  EXPECT_EQ(Test("guess"), 0u);
  EXPECT_EQ(Disk().MemoryByte(kCounter), 255);
  // 255 reads as an erased byte, so as 0.
  EXPECT_EQ(Test("guess"), 0u);
  EXPECT_EQ(Error(), uint32_t(kErrWrongPassword));
  EXPECT_EQ(Disk().MemoryByte(kCounter), 1);
}

TEST_F(Password, TheRightPasswordUnlocksOnlyWhenAsked) {
  Start(Ini("3B9", "secret"));
  Mivra_InitialPWDErrorCounter(handle_, 5);
  Disk().SetMemoryByte(kCounter, 2);
  // Unlock 0: a check alone; the medium stays and so does the count.
  EXPECT_EQ(Test("secret", 0), 1u);
  EXPECT_EQ(Disk().CurrentMedium(), 0);
  EXPECT_EQ(Disk().MemoryByte(kCounter), 2);
  // Unlock: the secure medium, and the count starts again.
  EXPECT_EQ(Test("secret", 1), 1u);
  EXPECT_EQ(Error(), uint32_t(kErrNone));
  EXPECT_EQ(Disk().CurrentMedium(), 1);
  EXPECT_EQ(Disk().MemoryByte(kCounter), 0);
  // Logout: back to the public medium.
  EXPECT_EQ(Mivra_Logout(handle_), 1u);
  EXPECT_EQ(Disk().CurrentMedium(), 0);
}

TEST_F(Password, TheOlderKindsKeepNoCounter) {
  Start(Ini("3A4", "secret"));
  Mivra_InitialPWDErrorCounter(handle_, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Test("guess"), 0u);
    EXPECT_EQ(Error(), uint32_t(kErrWrongPassword));
  }
  EXPECT_EQ(Commands(), 0u);
  EXPECT_EQ(Test("secret"), 1u);
}

TEST_F(Password, AnUnreadableCounterRefusesWithoutAnError) {
  Start(Ini("3A6", "secret"));
  Mivra_InitialPWDErrorCounter(handle_, 3);
  simctl::Fault f;
  f.opcode = 0xFD;
  f.subcode = 0x00;
  Disk().InjectFault(f);
  EXPECT_EQ(Test("secret", 1), 0u);
  EXPECT_EQ(Error(), uint32_t(kErrNone));
  EXPECT_EQ(Disk().CurrentMedium(), 0);
}

// ---- Comparison -----------------------------------------------------------------------------

TEST_F(Password, TheStoredTextMustBeGivenWhole) {
  Start(Ini("3A6", "ABCDEFGHIJKLMNO"));  // 15 characters: no terminator in the record
  struct Case {
    const char* given;
    uint32_t result;
  };
  const Case cases[] = {{"ABCDEFGHIJKLMNO", 1}, {"ABCDEFGHIJKLMNOP", 0}, {"ABCDEFGHIJKLMN", 0},
                        {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(Test(c.given), c.result);
  }
}

TEST_F(Password, RegisteredAndHint) {
  struct Case {
    const char* name;
    std::string ini;
    uint32_t registered;
    std::string hint;
  };
  const Case cases[] = {
      {"CodeMark with a password", Ini("3A6", "pw", "my hint"), 1, "my hint"},
      {"older with a password", Ini("3A5", "pw", "an old hint"), 1, "an old hint"},
      {"no password", Ini("3A6"), 0, ""},
      {"erased block", Ini("3A5") + "blank = 1\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.ini);
    EXPECT_EQ(Mivra_IsPasswordRegistered(handle_), c.registered);
    if (c.registered) {
      EXPECT_EQ(Hint(), c.hint);
    }
  }
}

// ---- Changing the password ------------------------------------------------------------------

TEST_F(Password, AChangedPasswordIsTheDevicesAfterANewDetection) {
  struct Case {
    const char* kind;
    const char* password;
    std::string hint;          // as given
    std::string storedHint;    // as a new detection reads it
  };
  const std::string longHint(60, 'h');
  const Case cases[] = {
      {"3A6", "fifteen-chars-!", longHint, longHint},
      {"3B9", "short", "a hint", "a hint"},
      // The older kinds' block keeps 8 characters and a hint of 32.
      {"3A5", "eight-ch", longHint, longHint.substr(0, 32)},
      {"3A4", "pw", "a hint", "a hint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Start(Ini(c.kind, "old"));
    EXPECT_EQ(Change("old", c.password, c.hint.c_str()), 1u);
    EXPECT_EQ(Error(), uint32_t(kErrNone));
    EXPECT_EQ(Test(c.password), 1u);
    EXPECT_EQ(Hint(), c.storedHint);
    Redetect();
    EXPECT_EQ(Test("old"), 0u);
    EXPECT_EQ(Test(c.password), 1u);
    EXPECT_EQ(Hint(), c.storedHint);
  }
}

TEST_F(Password, RefusedChangesWriteNothing) {
  struct Case {
    const char* name;
    const char* kind;
    const char* old;
    const char* password;
  };
  const Case cases[] = {
      {"wrong old password, CodeMark", "3A6", "wrong", "new"},
      {"wrong old password, older", "3A5", "wrong", "new"},
      {"longer than the older block keeps", "3A5", "old", "ninechars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Ini(c.kind, "old", "old hint"));
    EXPECT_EQ(Change(c.old, c.password, "new hint"), 0u);
    EXPECT_EQ(Commands(), 0u);
    EXPECT_EQ(Test("old"), 1u);
    EXPECT_EQ(Hint(), "old hint");
  }
}

// A host text in a heap buffer of exactly its field's size: a text that
// fills the field has no terminator, so a read past the field is an
// AddressSanitizer report.
class HostField {
 public:
  HostField(const std::string& text, size_t field) {
    const size_t size = text.size() < field ? text.size() + 1 : field;
    bytes_.reset(new char[size]);
    std::memset(bytes_.get(), 0, size);
    std::memcpy(bytes_.get(), text.data(), std::min(text.size(), size));
  }
  char* get() { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

TEST_F(Password, HostFieldsAreReadWithinTheirWidths) {
  const std::string full = "ABCDEFGHIJKLMNO";  // 15 characters: the whole field
  const std::string fullHint(128, 'h');
  struct Case {
    const char* name;
    const char* kind;
    std::string stored, old, password;
    uint32_t result;
    std::string unlocks;   // the text that matches afterwards
  };
  const Case cases[] = {
      {"full new password and hint, 3A6", "3A6", "old", "old", full, 1, full},
      {"full new password and hint, 3B9", "3B9", "old", "old", full, 1, full},
      {"full old password, 3A6", "3A6", full, full, "new", 1, "new"},
      {"full old password, 3B9", "3B9", full, full, "new", 1, "new"},
      {"a longer old text whose first 15 bytes are the stored ones", "3A6", full, full + "P", "new",
       1, "new"},
      {"a full old text that is not the shorter stored one", "3A6", "ABCDEFGHIJKLMN", full, "new",
       0, "ABCDEFGHIJKLMN"},
      {"a full old text that differs in its last byte", "3B9", full, "ABCDEFGHIJKLMNX", "new", 0,
       full},
      // A terminated text longer than the field: its field's 15 bytes.
      {"a longer new text", "3A6", "old", "old", full + "P", 1, full},
      // The older block keeps 8 characters: a full field is refused, read
      // no further than the ninth.
      {"full new password on an older kind", "3A5", "old", "old", full, 0, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Ini(c.kind, c.stored, "old hint"));
    HostField old(c.old, 15), password(c.password, 15), hint(fullHint, 128);
    EXPECT_EQ(Mivra_ChangePassword(handle_, old.get(), password.get(), hint.get()), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Commands(), 0u);
    }
    Redetect();
    EXPECT_EQ(Test(c.unlocks.c_str()), 1u);
    EXPECT_EQ(Test((c.unlocks + "P").c_str()), 0u);
    if (c.result == 0) {
      EXPECT_EQ(Hint(), "old hint");
    } else if (IsCodeMarkKind(CurrentRecord().kind)) {
      EXPECT_EQ(Hint(), fullHint);
    }
  }
}

TEST_F(Password, AFailedBlockWriteKeepsTheOldPassword) {
  for (const char* kind : {"3A6", "3A5"}) {
    SCOPED_TRACE(kind);
    Start(Ini(kind, "old", "old hint"));
    simctl::Fault f;
    f.opcode = 0xFA;  // page writes
    f.count = 100;
    Disk().InjectFault(f);
    EXPECT_EQ(Change("old", "new", "new hint"), 0u);
    EXPECT_EQ(Error(), uint32_t(kErrPartitionFailed));
    EXPECT_EQ(Test("old"), 1u);
    EXPECT_EQ(Hint(), "old hint");
    Redetect();
    EXPECT_EQ(Test("old"), 1u);
  }
}

// A change whose copy 1 (the block-1 page on the older kinds) is refused
// leaves the new password in copy 0, which the unit loads: the record takes
// it too, and the old password no longer opens the unit.
TEST_F(Password, APartlyWrittenChangeIsTheUnitsPassword) {
  for (const char* kind : {"3A6", "3A5"}) {
    SCOPED_TRACE(kind);
    Start(Ini(kind, "old", "old hint"));
    const uint32_t span = Disk().FlashGeometry().blockSpan;
    const DriveRecord& r = g_driveTable[0];
    const uint32_t copy1 = IsCodeMarkKind(V(r.kind)) ? uint32_t(r.codeMarkPage1) : span;
    RefuseWritesIn(copy1, copy1 + span);
    EXPECT_EQ(Change("old", "new", "new hint"), 0u);
    RefuseNoWrites();
    EXPECT_EQ(Error(), uint32_t(kErrPartitionFailed));
    EXPECT_EQ(Test("old"), 0u);
    EXPECT_EQ(Test("new"), 1u);
    EXPECT_EQ(Hint(), "new hint");
    Redetect();
    EXPECT_EQ(Test("new"), 1u);
    EXPECT_EQ(Hint(), "new hint");
  }
}

// A hidden-area write on a CodeMark unit whose copy 0 lies in block 1, cut
// wherever it is, or cut in its first page with the power gone right after
// (copy 0 then keeps its tag over a page that fails its checksums): a fresh
// detection still knows the password, and an empty one opens nothing.
TEST_F(Password, ACutHiddenAreaWriteKeepsTheSecureMediumLocked) {
  struct Case {
    uint32_t bytes;
    int cuts;
    bool powerGoes;
  };
  std::vector<Case> cases = {{16, 1, true}, {600, 1, true}};
  for (uint32_t bytes : {16u, 600u})
    for (int cuts = 1; cuts <= 6; ++cuts) cases.push_back({bytes, cuts, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cuts) + " writes cut after " + std::to_string(c.bytes) + " bytes" +
                 (c.powerGoes ? ", then the power" : ""));
    Start(Ini("3A6", "secret"));
    const uint32_t copy0 = Disk().FlashGeometry().blockSpan;
    ASSERT_EQ(V(g_driveTable[0].codeMarkPage0), copy0);
    uint32_t area[2] = {};
    Mivra_GetHiddenArea1Size(handle_, area);
    std::vector<uint8_t> data(512, 0x5A);
    auto write = [&] { Mivra_WriteHiddenArea1(handle_, uint16_t(area[0]), 1, data.data()); };
    simctl::Fault cut;
    if (c.powerGoes) {
      // The commands up to the first page write, from a write that runs whole.
      write();
      int upToWrite = 0;
      while (Disk().Log()[size_t(upToWrite)].cdb[0] != 0xFA) ++upToWrite;
      Start(Ini("3A6", "secret"));
      cut.kind = simctl::Fault::PowerCut;
      cut.count = upToWrite + 1;
      Disk().InjectFault(cut);
    }
    cut.opcode = 0xFA;
    cut.kind = simctl::Fault::CutWrite;
    cut.cutAfterBytes = c.bytes;
    cut.count = c.cuts;
    Disk().InjectFault(cut);
    write();
    Disk().PowerCycle();
    if (c.powerGoes) {
      const std::vector<uint8_t> page = Disk().ReadPage(copy0);
      ASSERT_EQ(std::string(page.begin(), page.begin() + 8), "CodeMark");
    }
    Redetect();
    EXPECT_EQ(Test("", 1), 0u);
    EXPECT_EQ(Disk().CurrentMedium(), 0);
    EXPECT_EQ(Test("secret"), 1u);
  }
}

// With neither copy loadable the record knows no password to compare with:
// no text opens the secure medium or replaces the password, and the host
// learns why.
TEST_F(Password, NoLoadableCopyOpensNothing) {
  Start(Ini("3A6", "secret"));
  const DriveRecord& r = g_driveTable[0];
  for (uint32_t copy : {uint32_t(r.codeMarkPage0), uint32_t(r.codeMarkPage1)}) {
    std::vector<uint8_t> page = Disk().ReadPage(copy);
    page[0x90] ^= 0x20;  // a chunk that no longer sums to 0
    Disk().WritePage(copy, page.data());
  }
  Redetect();
  for (const char* text : {"", "secret"}) {
    for (uint32_t unlock : {0u, 1u}) {
      SCOPED_TRACE(std::string(text) + " " + std::to_string(unlock));
      EXPECT_EQ(Test(text, unlock), 0u);
      EXPECT_EQ(Error(), uint32_t(kErrDeviceNotOpened));
      EXPECT_EQ(Disk().CurrentMedium(), 0);
    }
  }
  // Nor can an empty old password be checked to set a new one.
  Disk().ClearLog();
  EXPECT_EQ(Change("", "mine", "my hint"), 0u);
  EXPECT_EQ(Error(), uint32_t(kErrDeviceNotOpened));
  EXPECT_TRUE(Disk().Log().empty());
  EXPECT_EQ(Test("mine", 1), 0u);
}

// ---- Write protection -----------------------------------------------------------------------

TEST_F(Password, WriteProtectionMakesWritesFailUntilLifted) {
  struct Case {
    const char* kind;
    uint32_t on, off;  // SetWriteProtect modes
  };
  const Case cases[] = {{"3A6", 1, 0}, {"3A5", 1, 0}, {"3B9", 3, 2}};
  std::vector<uint8_t> sector(512, 0x33);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Start(Ini(c.kind));
    EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 100, 1, sector.data()), 0u);
    EXPECT_EQ(Mivra_SetWriteProtect(handle_, c.on), 1u);
    EXPECT_EQ(Error(), uint32_t(kErrWriteProtected));
    EXPECT_TRUE(Disk().WriteProtected());
    EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 100, 1, sector.data()), 5u);
    Disk().PowerCycle();  // the block keeps it
    Redetect();
    EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 100, 1, sector.data()), 5u);
    EXPECT_EQ(Mivra_SetWriteProtect(handle_, c.off), 1u);
    EXPECT_EQ(Error(), uint32_t(kErrNotWriteProtected));
    EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 100, 1, sector.data()), 0u);
  }
}

TEST_F(Password, TemporaryWriteProtection) {
  for (const char* kind : {"3A6", "3A4"}) {
    SCOPED_TRACE(kind);
    Start(Ini(kind));
    std::vector<uint8_t> sector(512, 0x44);
    EXPECT_EQ(Mivra_TempSetWriteProtect(handle_, 1), 1u);
    EXPECT_TRUE(Disk().WriteProtected());
    EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 100, 1, sector.data()), 5u);
    EXPECT_EQ(Mivra_TempSetWriteProtect(handle_, 0), 1u);
    EXPECT_FALSE(Disk().WriteProtected());
    EXPECT_EQ(Mivra_WritePhysicalSectors(handle_, 100, 1, sector.data()), 0u);
    // Nothing of it reaches the configuration block.
    Disk().PowerCycle();
    EXPECT_FALSE(Disk().WriteProtected());
  }
}

TEST_F(Password, ADriveThatCannotBeOpenedIsLeftAlone) {
  Start(Ini("3A6", "old"));
  Mivra_InitialPWDErrorCounter(handle_, 3);
  g_driveTable[g_currentDrive].driveName[0] = 'Q';  // no volume of that name
  EXPECT_EQ(Change("old", "new", "h"), 0u);
  EXPECT_EQ(Error(), uint32_t(kErrDeviceNotOpened));
  EXPECT_EQ(Test("old"), uint32_t(kErrDeviceNotOpened));
  EXPECT_EQ(Mivra_SetWriteProtect(handle_, 1), 0u);
  EXPECT_EQ(Mivra_TempSetWriteProtect(handle_, 1), 0u);
  EXPECT_EQ(Commands(), 0u);
}

// ---- The obscured copy ----------------------------------------------------------------------

TEST_F(Password, TestStringCarriesThePasswordAtItsPlaces) {
  Start(Ini("3A6", "ABCDEFGHIJKLMNO"));
  uint8_t text[512];
  EXPECT_EQ(Mivra_GetTestString(handle_, text), 1u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(text[17 + 34 * i], "ABCDEFGHIJKLMNO"[i]) << i;
}

}  // namespace
}  // namespace mivra
