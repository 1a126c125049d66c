// The console printers' exact output and the small helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "core/diag.h"
#include "core/log_file.h"
#include "platform/sim/sim_host.h"
#include "platform/win32.h"
#include "transport/pass_through.h"

namespace mivra {
namespace {

class Printers : public testing::Test {
 protected:
  void SetUp() override {
    simhost::ConfigureDefault();
    simhost::SetConsoleCapture(true);
    simhost::TakeConsoleOutput();
  }
  void TearDown() override { simhost::SetConsoleCapture(false); }
  static std::string Output() { return simhost::TakeConsoleOutput(); }
};

const char kHeader[] =
    "      00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   0123456789ABCDEF\n"
    "      -------------------------------------------------------------------\n";

TEST_F(Printers, DataBufferFullRowHasItsTextColumn) {
  uint8_t data[16];
  for (int i = 0; i < 16; ++i) data[i] = uint8_t('A' + i);
  data[3] = 0x07;
  PrintDataBuffer(data, 16);
  EXPECT_EQ(Output(), std::string(kHeader) +
                          " 000  41 42 43 07 45 46 47 48  49 4A 4B 4C 4D 4E 4F 50   ABC.EFGHIJKLMNOP\n"
                          "\n\n");
}

TEST_F(Printers, DataBufferShortLastRowHasNoTextColumn) {
  uint8_t data[20];
  for (int i = 0; i < 20; ++i) data[i] = uint8_t(i);
  PrintDataBuffer(data, 20);
  EXPECT_EQ(Output(), std::string(kHeader) +
                          " 000  00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   ................\n"
                          " 010  10 11 12 13 \n\n");
}

TEST_F(Printers, StatusResultsOfAFailedRequestNameTheSystemError) {
  PassThroughBlock block;
  std::memset(&block, 0, sizeof block);
  win::SetLastError(1);
  PrintStatusResults(0, 0, &block);
  EXPECT_EQ(Output(), "Error: 1  Incorrect function.\r\n\n");
}

TEST_F(Printers, StatusResultsPrintSenseOnlyForANonzeroStatus) {
  PassThroughBlock block;
  std::memset(&block, 0, sizeof block);
  PrintStatusResults(1, 80, &block);
  EXPECT_EQ(Output(), "");

  block.header.ScsiStatus = 2;
  block.header.SenseInfoLength = 3;
  block.sense[0] = 0x70;
  block.sense[2] = 0x07;
  PrintStatusResults(1, 80, &block);
  EXPECT_EQ(Output(),
            "Scsi status: 02h\n\n"
            "Sense Info -- consult SCSI spec for details\n"
            "-------------------------------------------------------------\n"
            "70 00 07 \n\n");

  block.header.SenseInfoLength = 0;
  PrintSenseInfo(&block);
  EXPECT_EQ(Output(), "Scsi status: 02h\n\n");
}

TEST_F(Printers, ErrorWithoutSystemTextReportsFormatMessageFailure) {
  PrintError(0x7FFF1234);
  std::string out = Output();
  EXPECT_EQ(out.rfind("Format message failed.  Error: ", 0), 0u) << out;
}

TEST(LogFile, AppendsStampedLinesAndCopiesTheSetupProgram) {
  char dir[] = "/tmp/mivra-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  ASSERT_TRUE(simhost::Configure("[host]\nroot = " + root + "\n"));
  ASSERT_EQ(std::system(("mkdir -p '" + root + "/C/Program Files/Orsa Utility1.2/Setup' '" +
                         root + "/C/out'").c_str()), 0);
  EXPECT_EQ(WriteLog("first"), 1u);
  EXPECT_EQ(WriteLog("second"), 1u);
  std::ifstream log(root + "/C/DLL_Log.txt", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  std::regex line("\\d\\d/\\d\\d/\\d\\d  \\d\\d:\\d\\d:\\d\\d : first\r\n"
                  "\\d\\d/\\d\\d/\\d\\d  \\d\\d:\\d\\d:\\d\\d : second\r\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  std::ofstream(root + "/C/Program Files/Orsa Utility1.2/Setup/setup.exe") << "MZ";
  char folder[32] = "C:\\out";
  EXPECT_EQ(CopySetupExe(folder, sizeof folder), 1u);
  EXPECT_STREQ(folder, "C:\\out\\setup.exe");
  std::ifstream copied(root + "/C/out/setup.exe");
  std::string body;
  copied >> body;
  EXPECT_EQ(body, "MZ");
  char small[12] = "C:\\out";
  EXPECT_EQ(CopySetupExe(small, sizeof small), 0u);  // the name would not fit
  EXPECT_STREQ(small, "C:\\out");
  simhost::ConfigureDefault();
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(Helpers, HexToWord) {
  struct Row { const char* text; uint16_t value; };
  const Row rows[] = {
      {"1a2B", 0x1A2B}, {"FFFF", 0xFFFF}, {"12 34", 0x12}, {"12345", 0x2345}, {"", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(HexToWord(row.text), row.value) << row.text;
}

TEST(Helpers, ByteSwaps) {
  EXPECT_EQ(Swap16(0x1234) & 0xFFFF, 0x3412u);
  EXPECT_EQ(Swap32(0x12345678), 0x78563412u);
}

TEST(Helpers, AlignedBufferIsTheAllocatedBlock) {
  for (uint32_t mask : {0u, 1u, 4u}) {
    void* p = AllocateAlignedBuffer(100, mask);
    ASSERT_NE(p, nullptr);
    if (mask) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & mask, 0u);
    }
    FreeAlignedBuffer(p);  // must be the heap's own block (ASan checks)
  }
}

}  // namespace
}  // namespace mivra
