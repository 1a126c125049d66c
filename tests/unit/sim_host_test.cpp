// The simulated Windows host: its description, the calls the library makes
// and the controls tests use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "platform/sim/sim_host.h"
#include "platform/win32.h"
#include "platform/win32_const.h"
#include "sim/controller.h"

namespace {

using namespace win;

// A folder under the system's temporary folder, removed at the end.
struct TempFolder {
  std::string path;
  // mkdtemp replaces the six X characters in place, so the pattern must sit in a writable array
  // and not be a pointer to a literal. The result points into that local array, and path takes a
  // copy before the array goes out of scope.
  TempFolder() {
    char name[] = "/tmp/sim_host_test_XXXXXX";
    path = ::mkdtemp(name);
  }
  // Runs also when a fatal assertion ends a test early, so the folder is removed whatever the
  // outcome. The path is quoted for the shell; it consists of the fixed prefix and the six
  // characters chosen by mkdtemp.
  ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

// Replaces the simulated host with the one described by text and reports the parser's message on
// failure. A fatal assertion returns from this helper alone: the calling test continues, and a
// refused text leaves it with the host configured before.
void MustConfigure(const std::string& text) {
  std::string error;
  ASSERT_TRUE(simhost::Configure(text, &error)) << error;
}

// ---- Description ---------------------------------------------------------------

TEST(SimHostConfig, EmbeddedDefault) {
  const char* saved = std::getenv("MIVRA_SIM_HOST");
  // Copied because the pointer from getenv refers to the environment itself, which unsetenv
  // changes. An unset variable and an empty one both give an empty string here, so saved still
  // decides below whether to restore.
  std::string keep = saved ? saved : "";
  ::unsetenv("MIVRA_SIM_HOST");
  simhost::ConfigureDefault();
  // Restored before the first check, so a failing ASSERT cannot leave later tests without the
  // variable.
  if (saved) ::setenv("MIVRA_SIM_HOST", keep.c_str(), 1);

  const simhost::HostSettings& s = simhost::Settings();
  EXPECT_EQ(s.osBuild, 2600u);
  EXPECT_TRUE(s.admin);
  EXPECT_FALSE(s.guest);
  EXPECT_EQ(s.relay, simhost::RelayState::Absent);
  EXPECT_TRUE(s.advapi32);
  ASSERT_EQ(simhost::Controllers().size(), 1u);
  // One controller serves two letters: E is its first unit and F its second, the CD-ROM at LUN 1.
  // Looking up 'f' must therefore give the same pointer as 'E', which also shows that the case of
  // the letter does not matter.
  simctl::Controller* e = simhost::ControllerAt('E');
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(simhost::ControllerAt('f'), e);
  EXPECT_TRUE(e->UnitIsCdrom(1));
  EXPECT_EQ(simhost::Unit('F').lun, 1);
  // Bit 0 stands for drive A, so C, E and F are bits 2, 4 and 5: 4 + 16 + 32 = 52.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4) | (1u << 5));
}

// One text sets the keys together, so a value that lands in a neighbouring field shows up as well
// as one that is lost. The second disk leaves its keys out to show the defaults: kind 3A6 and 128
// MiB, against 3AB and 500 in the first.
TEST(SimHostConfig, EveryKeyReachesItsField) {
  simhost::HostDescription d;
  std::string error;
  ASSERT_TRUE(simhost::ParseDescription(
      "; a comment line\n"
      "[host]\n"
      "os_build = 6000   ; Vista\n"
      "admin = 0\nguest = 1\nrelay = paused\npending_queries = 3\n"
      "advapi32 = 0\nroot = /some/where\n"
      "[disk]\n"
      "letter = g\nkind = 3AB\nfirmware = QZ13\ncapacity_mib = 500\n"
      "lun1 = disk\nlun1_letter = K\nimage = disk.img\n"
      "serial = 0123456789ABCD\nvid = 0x1234\npid = 4660\n"
      "vendor = VEND\nproduct = PROD\nrevision = 1.2\n"
      "secure_mib = 64\nlun1_mib = 32\npassword = a;b\nhint = the hint\n"
      "write_protect = 1\nblank = 1\n"
      "page_size = 2048\npages_per_block = 64\nblock_span = 128\n"
      "blocks_per_zone = 1024\nlogical_blocks_per_zone = 1000\n"
      "zones = 2\nchips = 4\n"
      "[disk]\nletter = M\nlun1 = none\n",
      &d, &error))
      << error;
  EXPECT_EQ(d.settings.osBuild, 6000u);
  EXPECT_FALSE(d.settings.admin);
  EXPECT_TRUE(d.settings.guest);
  EXPECT_EQ(d.settings.relay, simhost::RelayState::Paused);
  EXPECT_EQ(d.settings.pendingQueries, 3);
  EXPECT_FALSE(d.settings.advapi32);
  EXPECT_EQ(d.settings.root, "/some/where");
  ASSERT_EQ(d.disks.size(), 2u);
  const simhost::DiskSection& a = d.disks[0];
  const simctl::DiskDescription& x = a.description;
  // Written as a small g in the text; the parser stores letters in upper case.
  EXPECT_EQ(a.letter, 'G');
  EXPECT_EQ(a.lun1Letter, 'K');
  EXPECT_EQ(x.kind, "3AB");
  EXPECT_EQ(x.firmware, "QZ13");
  EXPECT_EQ(x.capacityMiB, 500u);
  EXPECT_EQ(x.lun1, simctl::Lun1Kind::Disk);
  EXPECT_EQ(x.image, "disk.img");
  EXPECT_EQ(x.serial, "0123456789ABCD");
  // The two ids are the same number in different notation: 0x1234 is 4660. Together they show that
  // the parser takes both hexadecimal and decimal.
  EXPECT_EQ(x.vid, 0x1234);
  EXPECT_EQ(x.pid, 4660);
  EXPECT_EQ(x.vendor, "VEND");
  EXPECT_EQ(x.product, "PROD");
  EXPECT_EQ(x.revision, "1.2");
  EXPECT_EQ(x.secureMiB, 64u);
  EXPECT_EQ(x.lun1MiB, 32u);
  EXPECT_EQ(x.password, "a;b");  // ';' only starts a comment after a blank
  EXPECT_EQ(x.hint, "the hint");
  EXPECT_TRUE(x.writeProtect);
  EXPECT_TRUE(x.blank);
  EXPECT_EQ(x.geometry.pageSize, 2048u);
  EXPECT_EQ(x.geometry.pagesPerBlock, 64u);
  EXPECT_EQ(x.geometry.blockSpan, 128u);
  EXPECT_EQ(x.geometry.blocksPerZone, 1024u);
  EXPECT_EQ(x.geometry.logicalBlocksPerZone, 1000u);
  EXPECT_EQ(x.geometry.zones, 2u);
  EXPECT_EQ(x.geometry.chips, 4u);
  // Absent keys keep the defaults; no LUN-1 unit, no letter for it.
  EXPECT_EQ(d.disks[1].letter, 'M');
  EXPECT_EQ(d.disks[1].lun1Letter, 0);
  EXPECT_EQ(d.disks[1].description.kind, "3A6");
  EXPECT_EQ(d.disks[1].description.capacityMiB, 128u);
}

TEST(SimHostConfig, Lun1LetterDefaultsToTheNextLetter) {
  simhost::HostDescription d;
  ASSERT_TRUE(simhost::ParseDescription("[disk]\nletter = H\n", &d));
  EXPECT_EQ(d.disks[0].lun1Letter, 'I');
}

TEST(SimHostConfig, MalformedTextsNameTheirLine) {
  // Each text holds one mistake, and line is a piece of the message that must appear. A bad key or
  // value is reported at its own line; a mistake that shows only once a section is complete, such
  // as a missing letter, is reported at the section's heading. The capacity rows name the capacity
  // line even where kind follows it, so that limit is checked after the whole section is known.
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"[host]\nos_bild = 2600\n", "line 2"},
      {"[hots]\n", "line 1"},
      {"os_build = 2600\n", "line 1"},
      {"[host]\nadmin = yes\n", "line 2"},
      {"[host]\nos_build = 26x0\n", "line 2"},
      {"[host]\nos_build = 99999999999\n", "line 2"},
      {"[host]\nrelay = maybe\n", "line 2"},
      {"[host]\nadmin = 1\nadmin = 0\n", "line 3"},
      {"[host]\n[host]\n", "line 2"},
      {"[host]\njust words\n", "line 2"},
      {"[host\n", "line 1"},
      {"[disk]\nletter = E\nkind = 3A7\n", "line 3"},
      {"[disk]\nletter = B\n", "line 2"},
      {"[disk]\nletter = E\nvid = 0x10000\n", "line 3"},
      {"[disk]\nletter = E\nvendor = NINECHARS\n", "line 3"},
      {"[disk]\nletter = E\nserial = 0123456789ABCDE\n", "line 3"},
      {"[disk]\nletter = E\ncapacity_mib = 0\n", "line 3"},
      {"[disk]\nletter = E\nlun1 = tape\n", "line 3"},
      {"[disk]\nkind = 3A6\n", "line 1"},                  // no letter
      {"[disk]\nletter = E\n[disk]\nletter = F\n", "line 3"},  // F twice
      {"[disk]\nletter = Z\n", "line 1"},  // no letter after Z for lun1
      // More than the flash can hold: refused, not served smaller.
      {"[disk]\nletter = E\nkind = 3A6\ncapacity_mib = 32768\n", "line 4: [disk]: simctl: capacity_mib 32768"},
      {"[disk]\nletter = E\ncapacity_mib = 4096\nkind = 3A4\n", "line 3: [disk]: simctl: capacity_mib 4096"},
      {"[disk]\nletter = E\nkind = 3A6\npage_size = 1000\n", "line 1: [disk]: simctl: page size must be"},
  };
  for (const Case& c : cases) {
    simhost::HostDescription d;
    std::string error;
    EXPECT_FALSE(simhost::ParseDescription(c.text, &d, &error)) << c.text;
    EXPECT_NE(error.find(c.line), std::string::npos)
        << c.text << " gave: " << error;
  }
}

// Configure either takes the whole text or changes nothing: after a refused text the old settings,
// controller and open handle are all still there. The handle is opened first so that both outcomes
// can be seen on it.
TEST(SimHostConfig, AFailedConfigureKeepsTheHost) {
  MustConfigure("[host]\nos_build = 2195\n[disk]\nletter = H\n");
  HANDLE volume = CreateFileA("\\\\.\\H:", GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, 0);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  std::string error;
  EXPECT_FALSE(simhost::Configure("[host]\nbogus = 1\n", &error));
  EXPECT_EQ(simhost::Settings().osBuild, 2195u);
  EXPECT_NE(simhost::ControllerAt('H'), nullptr);
  EXPECT_EQ(simhost::OpenHandleCount(), 1);
  // A successful one replaces everything and closes the handles.
  MustConfigure("[host]\nos_build = 2600\n");
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
  EXPECT_EQ(simhost::ControllerAt('H'), nullptr);
  // The handle belonged to the host that was replaced, so closing it now must fail like any
  // unknown handle.
  EXPECT_FALSE(CloseHandle(volume));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The root in host.ini is the relative name "hostfiles", and it counts from the folder of
// host.ini, not from the directory the test runs in. Finding boot.ini through drive C proves it,
// since the file exists only in the temporary folder.
TEST(SimHostConfig, FileNamedByTheEnvironmentAnchorsRelativePaths) {
  TempFolder dir;
  ::mkdir((dir.path + "/hostfiles").c_str(), 0755);
  ::mkdir((dir.path + "/hostfiles/C").c_str(), 0755);
  // The unnamed stream is destroyed at the end of the statement, which writes out and closes the
  // file before ConfigureDefault reads it.
  std::ofstream(dir.path + "/hostfiles/C/boot.ini") << "x";
  std::ofstream(dir.path + "/host.ini")
      << "[host]\nos_build = 7601\nroot = hostfiles\n";
  const char* saved = std::getenv("MIVRA_SIM_HOST");
  std::string keep = saved ? saved : "";
  ::setenv("MIVRA_SIM_HOST", (dir.path + "/host.ini").c_str(), 1);
  simhost::ConfigureDefault();
  if (saved) ::setenv("MIVRA_SIM_HOST", keep.c_str(), 1);
  else ::unsetenv("MIVRA_SIM_HOST");
  EXPECT_EQ(simhost::Settings().osBuild, 7601u);
  EXPECT_TRUE(simhost::Controllers().empty());
  // The file was created as boot.ini. Opening it in capitals shows that names are matched without
  // regard to case even where the file system below distinguishes it.
  HANDLE f = CreateFileA("C:\\BOOT.INI", GENERIC_READ, 0, nullptr,
                         OPEN_EXISTING, 0, 0);
  EXPECT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);
}

// ---- Version ---------------------------------------------------------------------

TEST(SimHostVersion, BuildsReportTheirWindowsVersion) {
  // Maps the configured build to the fields GetVersionExA must report. Build 0 selects version
  // 4.10.1998, and 4321, which matches no other row, is reported as 5.1 with its own number and an
  // empty service pack.
  struct Case {
    uint32_t osBuild;
    DWORD platform, major, minor, build;  // build: the low word on 9x
    const char* servicePack;
  } cases[] = {
      {0, VER_PLATFORM_WIN32_WINDOWS, 4, 10, 1998, " "},
      {3000, VER_PLATFORM_WIN32_WINDOWS, 4, 90, 3000, " "},
      {950, VER_PLATFORM_WIN32_WINDOWS, 4, 0, 950, " C"},
      {1381, VER_PLATFORM_WIN32_NT, 4, 0, 1381, "Service Pack 6"},
      {2195, VER_PLATFORM_WIN32_NT, 5, 0, 2195, "Service Pack 4"},
      {2600, VER_PLATFORM_WIN32_NT, 5, 1, 2600, "Service Pack 3"},
      {3790, VER_PLATFORM_WIN32_NT, 5, 2, 3790, "Service Pack 2"},
      {6000, VER_PLATFORM_WIN32_NT, 6, 0, 6000, ""},
      {6002, VER_PLATFORM_WIN32_NT, 6, 0, 6002, "Service Pack 2"},
      {7601, VER_PLATFORM_WIN32_NT, 6, 1, 7601, "Service Pack 1"},
      {9200, VER_PLATFORM_WIN32_NT, 6, 2, 9200, ""},
      {9600, VER_PLATFORM_WIN32_NT, 6, 3, 9600, ""},
      {19045, VER_PLATFORM_WIN32_NT, 10, 0, 19045, ""},
      {4321, VER_PLATFORM_WIN32_NT, 5, 1, 4321, ""},
  };
  for (const Case& c : cases) {
    MustConfigure("[host]\nos_build = " + std::to_string(c.osBuild) + "\n");
    bool nineX = c.platform == VER_PLATFORM_WIN32_WINDOWS;
    OSVERSIONINFOEXA v;
    // A recognisable filling: any field the call leaves alone still reads 0x55 in each byte. The
    // last check in the loop depends on it.
    std::memset(&v, 0x55, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
    // The extended structure exists on the NT family only.
    EXPECT_EQ(GetVersionExA(&v), nineX ? 0 : 1) << c.osBuild;
    if (nineX) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    } else {
      EXPECT_EQ(v.wProductType, 1) << c.osBuild;
    }
    std::memset(&v, 0x55, sizeof v);
    // 148 is the size of the basic structure: five DWORDs, 20 bytes, and the 128 characters of
    // szCSDVersion. wServicePackMajor is the first field behind it, so it must still hold 0x5555
    // afterwards.
    v.dwOSVersionInfoSize = 148;
    ASSERT_TRUE(GetVersionExA(&v)) << c.osBuild;
    EXPECT_EQ(v.dwPlatformId, c.platform) << c.osBuild;
    EXPECT_EQ(v.dwMajorVersion, c.major) << c.osBuild;
    EXPECT_EQ(v.dwMinorVersion, c.minor) << c.osBuild;
    // On 9x the high word of the build carries other data, so only the low word is compared there;
    // on the NT family the mask keeps all 32 bits.
    EXPECT_EQ(v.dwBuildNumber & (nineX ? 0xFFFFu : ~0u), c.build) << c.osBuild;
    EXPECT_STREQ(v.szCSDVersion, c.servicePack) << c.osBuild;
    EXPECT_EQ(v.wServicePackMajor, 0x5555) << "basic size wrote past 148";
  }
  OSVERSIONINFOEXA v{};
  // Larger than the basic structure but smaller than the extended one. The size must match one of
  // the two exactly; a value in between is refused and not rounded down.
  v.dwOSVersionInfoSize = 152;
  EXPECT_FALSE(GetVersionExA(&v));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- advapi32 --------------------------------------------------------------------

struct Advapi {
  HMODULE module = 0;
  // The caller supplies the function type, and nothing checks that it fits the name. An unknown
  // name gives a null pointer, which tests must check before calling through it.
  template <typename F>
  F Get(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(module, name));
  }
};

// Loading ignores case and accepts the name with or without its extension. Each load is paired
// with a FreeLibrary, so the module count must return to 0, and a further FreeLibrary on a
// released module fails. With advapi32 = 0 the library is reported as absent, with the same error
// as an unknown name.
TEST(SimHostAdvapi, LoadsByEitherNameAndRefusesUnknownOnes) {
  MustConfigure("[host]\n");
  for (const char* name : {"advapi32.DLL", "ADVAPI32", "advapi32.dll"}) {
    HMODULE m = LoadLibraryA(name);
    EXPECT_NE(m, 0u) << name;
    EXPECT_NE(m, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(FreeLibrary(m));
  }
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Module), 0);
  EXPECT_EQ(LoadLibraryA("kernel33.dll"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE m = LoadLibraryA("advapi32.DLL");
  EXPECT_EQ(GetProcAddress(m, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_FALSE(FreeLibrary(m));

  MustConfigure("[host]\nadvapi32 = 0\n");
  EXPECT_EQ(LoadLibraryA("advapi32.DLL"), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(SimHostAdvapi, MembershipFollowsTheSettings) {
  struct Case {
    bool admin, guest;
  } cases[] = {{true, false}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    MustConfigure(std::string("[host]\nadmin = ") + (c.admin ? "1" : "0") +
                  "\nguest = " + (c.guest ? "1" : "0") + "\n");
    Advapi api{LoadLibraryA("advapi32.DLL")};
    auto alloc = api.Get<AllocateAndInitializeSidFn>("AllocateAndInitializeSid");
    auto check = api.Get<CheckTokenMembershipFn>("CheckTokenMembership");
    auto freeSid = api.Get<FreeSidFn>("FreeSid");
    ASSERT_TRUE(alloc && check && freeSid);
    // Two authorities that differ in the last byte alone. Under the first, 544 follows the admin
    // setting and 546 the guest setting; 544 under the second must never count as a membership,
    // which shows that the authority is compared and not just the last number.
    SID_IDENTIFIER_AUTHORITY nt = {{0, 0, 0, 0, 0, 5}};
    SID_IDENTIFIER_AUTHORITY world = {{0, 0, 0, 0, 0, 1}};
    struct Group {
      SID_IDENTIFIER_AUTHORITY* authority;
      DWORD rid;
      bool member;
    } groups[] = {{&nt, 544, c.admin}, {&nt, 546, c.guest}, {&world, 544, false}};
    for (const Group& g : groups) {
      PSID sid = nullptr;
      ASSERT_TRUE(alloc(g.authority, 2, 32, g.rid, 0, 0, 0, 0, 0, 0, &sid));
      // Neither 0 nor 1. A call that reported success without storing an answer would read as a
      // member here and fail the rows that expect none.
      BOOL member = -1;
      ASSERT_TRUE(check(0, sid, &member));
      EXPECT_EQ(member != 0, g.member) << c.admin << c.guest << " rid " << g.rid;
      EXPECT_EQ(freeSid(sid), nullptr);
    }
    // Each SID allocated in the loop was freed, so none may be left. The count of late calls is
    // still 0 at this point in each round, although the round before ended with 2: Configure
    // starts it afresh.
    EXPECT_EQ(simhost::LiveSidCount(), 0);
    FreeLibrary(api.module);
    EXPECT_EQ(simhost::UnloadedModuleCalls(), 0);
    // An entry point used after the last FreeLibrary is noted.
    PSID sid = nullptr;
    alloc(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &sid);
    freeSid(sid);
    // Two late calls, one to allocate and one to free. The pointers remain callable after the
    // release, so the host can count the misuse where a real library would no longer be mapped.
    EXPECT_EQ(simhost::UnloadedModuleCalls(), 2);
  }
}

// The service functions of advapi32, fetched by name as the library under test would have to do.
// The module stays loaded for the life of the object, so the pointers may be used until its
// destructor runs; service handles should be closed before that, as closing goes through one of
// these pointers.
struct Services : Advapi {
  OpenSCManagerAFn openManager;
  CreateServiceAFn create;
  CloseServiceHandleFn close;
  OpenServiceAFn open;
  QueryServiceStatusFn query;
  StartServiceAFn start;
  DeleteServiceFn remove;
  ControlServiceFn control;

  // The base part is complete before this body runs, so module can be set first and Get then works
  // on it. The order matters: a lookup before the load would use module 0.
  Services() {
    module = LoadLibraryA("advapi32.DLL");
    openManager = Get<OpenSCManagerAFn>("OpenSCManagerA");
    create = Get<CreateServiceAFn>("CreateServiceA");
    close = Get<CloseServiceHandleFn>("CloseServiceHandle");
    open = Get<OpenServiceAFn>("OpenServiceA");
    query = Get<QueryServiceStatusFn>("QueryServiceStatus");
    start = Get<StartServiceAFn>("StartServiceA");
    remove = Get<DeleteServiceFn>("DeleteService");
    control = Get<ControlServiceFn>("ControlService");
  }
  ~Services() { FreeLibrary(module); }
  // Uses one fixed set of arguments, so the tests can compare what the host recorded with these
  // values and repeat an identical request to provoke the errors for an existing service and for
  // one being deleted.
  SC_HANDLE Create(SC_HANDLE manager) {
    return create(manager, "QZSCSI", "DRWV0", SERVICE_ALL_ACCESS,
                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                  SERVICE_ERROR_NORMAL, "C:\\WINDOWS\\system32\\QZSCSI.EXE",
                  nullptr, nullptr, "", nullptr, nullptr);
  }
  // Each call is a real status query and counts towards pending_queries. Adding or removing a call
  // changes the sequence of states a test sees.
  DWORD State(SC_HANDLE service) {
    SERVICE_STATUS status{};
    EXPECT_TRUE(query(service, &status));
    return status.dwCurrentState;
  }
};

// Takes the service through its whole life: absent, created, running, stopped, marked for deletion
// and absent again. Each step is also tried where it is not allowed, and the order is part of the
// test because each error depends on the state left by the step before.
TEST(SimHostServices, RelayLifeCycle) {
  MustConfigure("[host]\nrelay = absent\n");
  Services s;
  SC_HANDLE manager = s.openManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, 0u);
  EXPECT_EQ(s.open(manager, "QZSCSI", SERVICE_QUERY_STATUS), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  SC_HANDLE service = s.Create(manager);
  ASSERT_NE(service, 0u);
  // A reference to the live settings, not a copy. The check after the last close reads the new
  // relay state through it.
  const simhost::HostSettings& st = simhost::Settings();
  EXPECT_EQ(st.relay, simhost::RelayState::Stopped);
  EXPECT_EQ(st.relayDisplayName, "DRWV0");
  EXPECT_EQ(st.relayBinaryPath, "C:\\WINDOWS\\system32\\QZSCSI.EXE");
  EXPECT_EQ(st.relayStartType, SERVICE_AUTO_START);
  EXPECT_EQ(st.relayServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(s.Create(manager), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

  // No pending_queries key is given here, so start and stop take effect at once and no pending
  // state appears between them.
  EXPECT_EQ(s.State(service), SERVICE_STOPPED);
  EXPECT_TRUE(s.start(service, 0, nullptr));
  EXPECT_EQ(s.State(service), SERVICE_RUNNING);
  EXPECT_FALSE(s.start(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  SERVICE_STATUS status{};
  EXPECT_TRUE(s.control(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(s.State(service), SERVICE_STOPPED);
  EXPECT_FALSE(s.control(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // Deletion ends when the last handle to the service is closed.
  EXPECT_TRUE(s.remove(service));
  EXPECT_EQ(s.Create(manager), 0u);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(s.close(service));
  EXPECT_EQ(st.relay, simhost::RelayState::Absent);
  EXPECT_TRUE(s.close(manager));
  EXPECT_FALSE(s.close(manager));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(simhost::OpenHandleCount(simhost::HandleKind::Service), 0);

  // The record starts at the configuration of this host, so the first two entries are the opening
  // of the manager and the failed attempt to open the service. The ASSERT guards the indexing that
  // follows.
  std::vector<simhost::ServiceCall> calls = simhost::TakeServiceCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].function, "OpenSCManagerA");
  EXPECT_FALSE(calls[1].succeeded);  // OpenServiceA of the absent service
}

TEST(SimHostServices, PendingStatesEndAfterTheConfiguredQueries) {
  // The manager keeps the states alone: no relay program to run.
  MustConfigure("[host]\nrelay = stopped\npending_queries = 2\nrelay_program = none\n");
  Services s;
  SC_HANDLE manager = s.openManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // The service is opened in small letters although it is written in capitals elsewhere: service
  // names are compared without regard to case.
  SC_HANDLE service = s.open(manager, "qzscsi", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, 0u);
  ASSERT_TRUE(s.start(service, 0, nullptr));
  // With pending_queries = 2 the first two queries after the start report the pending state and
  // the third reports running. Time plays no part; the queries themselves move the state on.
  EXPECT_EQ(s.State(service), SERVICE_START_PENDING);
  EXPECT_EQ(s.State(service), SERVICE_START_PENDING);
  EXPECT_EQ(s.State(service), SERVICE_RUNNING);
  s.close(service);
  s.close(manager);
}

// Without administrator rights full access to the manager is refused, yet opening it to enumerate
// works, and from there the service can be opened to query it. The start fails although the
// service is running already: the missing right is reported before the state of the service is.
TEST(SimHostServices, UsersWithoutAdministratorRightsMayOnlyQuery) {
  MustConfigure("[host]\nadmin = 0\nrelay = running\n");
  Services s;
  EXPECT_EQ(s.openManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SC_HANDLE manager =
      s.openManager(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  ASSERT_NE(manager, 0u);
  EXPECT_EQ(s.open(manager, "QZSCSI", SERVICE_ALL_ACCESS), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SC_HANDLE service = s.open(manager, "QZSCSI", SERVICE_QUERY_STATUS);
  ASSERT_NE(service, 0u);
  EXPECT_EQ(s.State(service), SERVICE_RUNNING);
  EXPECT_FALSE(s.start(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  s.close(service);
  s.close(manager);
}

// ---- Pass-through ------------------------------------------------------------------

#pragma pack(push, 4)
struct BufferedBlock {
  // The header takes 44 bytes. Four bytes of filler put the sense data at 48, and its 32 bytes put
  // the data at 80, the two offsets that SetInquiry writes. With 512 data bytes the block is 592
  // long, as asserted below.
  SCSI_PASS_THROUGH header;
  BYTE filler[4];
  BYTE sense[32];
  BYTE data[512];
};
struct DirectBlock {
  // Also 44 bytes, so the sense area starts at 48 here too and SetInquiry can serve both forms.
  // The data are not part of the block but are reached through the pointer in the header.
  SCSI_PASS_THROUGH_DIRECT header;
  BYTE filler[4];
  BYTE sense[32];
};
#pragma pack(pop)
static_assert(sizeof(BufferedBlock) == 592, "buffered block");
static_assert(sizeof(DirectBlock) == 80, "direct block");

// Fills a valid INQUIRY request that tests then alter. The 24 sense bytes at offset 48 end at 72,
// inside the 32 reserved. The length also goes into the command as one byte, so it must not exceed
// 255 if the two are to agree.
template <typename Header>
void SetInquiry(Header& h, DWORD length) {
  h.Length = sizeof h;
  h.TargetId = 1;
  h.CdbLength = 6;
  h.SenseInfoLength = 24;
  h.DataIn = SCSI_IOCTL_DATA_IN;
  h.DataTransferLength = length;
  h.TimeOutValue = 2;
  h.SenseInfoOffset = 48;
  h.Cdb[0] = 0x12;
  h.Cdb[4] = BYTE(length);
  // Only the buffered header has an offset for its data. The constexpr test keeps this assignment
  // from being compiled for the direct header, where the member does not exist.
  if constexpr (std::is_same<Header, SCSI_PASS_THROUGH>::value)
    h.DataBufferOffset = 80;
}

class SimHostPassThrough : public ::testing::Test {
 protected:
  // Each test starts on a fresh default host with empty logs and the first unit open. The
  // controller pointer belongs to that host and must be fetched again if a test configures another
  // one.
  void SetUp() override {
    MustConfigure(simhost::DefaultDescription());
    volume = CreateFileA("\\\\.\\e:", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, 0);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    controller = simhost::ControllerAt('E');
  }
  void TearDown() override { CloseHandle(volume); }

  // The INQUIRY data as the controller itself answers them.
  std::vector<uint8_t> DeviceInquiry(uint8_t lun, uint32_t length) {
    uint8_t cdb[6] = {0x12, 0, 0, 0, uint8_t(length), 0};
    std::vector<uint8_t> data(length);
    simctl::CommandResult r = controller->Execute(
        lun, cdb, 6, simctl::Direction::In, data.data(), length);
    data.resize(r.transferred);
    return data;
  }

  // The input is the header alone; the output covers header, sense area and data. For a transfer
  // of 80 bytes the output size is therefore 80 + 80 = 160. The header's length must be set before
  // the call, since the output size is taken from it.
  BOOL Buffered(HANDLE h, BufferedBlock& b, DWORD* returned) {
    return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &b, sizeof b.header, &b,
                           80 + b.header.DataTransferLength, returned, nullptr);
  }

  HANDLE volume = 0;
  simctl::Controller* controller = nullptr;
};

TEST_F(SimHostPassThrough, BufferedInquiryReachesTheUnit) {
  std::vector<uint8_t> expected = DeviceInquiry(0, 80);
  ASSERT_FALSE(expected.empty());
  controller->ClearLog();
  BufferedBlock b{};
  SetInquiry(b.header, 80);
  DWORD returned = 0;
  ASSERT_TRUE(Buffered(volume, b, &returned));
  EXPECT_EQ(b.header.ScsiStatus, 0);
  // The host writes the count actually transferred over the requested 80, and reports no sense
  // bytes for a good status. The returned size counts the 80 bytes in front of the data as well.
  EXPECT_EQ(b.header.DataTransferLength, expected.size());
  EXPECT_EQ(b.header.SenseInfoLength, 0);
  EXPECT_EQ(returned, 80 + expected.size());
  EXPECT_EQ(std::vector<uint8_t>(b.data, b.data + expected.size()), expected);
  ASSERT_EQ(controller->Log().size(), 1u);
  const simctl::LoggedCommand& logged = controller->Log()[0];
  EXPECT_EQ(logged.lun, 0);
  EXPECT_EQ(logged.direction, simctl::Direction::In);
  // The controller's log holds the length requested, not the shorter count that may have come
  // back.
  EXPECT_EQ(logged.dataLength, 80u);
  EXPECT_EQ(logged.cdb, std::vector<uint8_t>(b.header.Cdb, b.header.Cdb + 6));

  // The host keeps its own record of DeviceIoControl calls. It has a single entry because opening
  // the volume is not a control call and DeviceInquiry does not pass through the host.
  std::vector<simhost::IoctlRecord> log = simhost::IoctlLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].letter, 'E');
  EXPECT_EQ(log[0].code, IOCTL_SCSI_PASS_THROUGH);
  EXPECT_EQ(log[0].opcode, 0x12);
  EXPECT_TRUE(log[0].succeeded);
}

TEST_F(SimHostPassThrough, DirectInquiryOnTheSecondUnit) {
  HANDLE cd = CreateFileA("\\\\.\\F:", GENERIC_READ | GENERIC_WRITE, 3,
                          nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(cd, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> expected = DeviceInquiry(1, 36);
  controller->ClearLog();
  // Filled with a value other than zero, so bytes that were never written differ from a genuine
  // answer. The data are read from this vector and not from the block, whose size is 80 in both
  // directions.
  std::vector<uint8_t> data(36, 0xCC);
  DirectBlock b{};
  SetInquiry(b.header, 36);
  b.header.DataBuffer = data.data();
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(cd, IOCTL_SCSI_PASS_THROUGH_DIRECT, &b, sizeof b,
                              &b, sizeof b, &returned, nullptr));
  EXPECT_EQ(b.header.ScsiStatus, 0);
  EXPECT_EQ(b.header.DataTransferLength, expected.size());
  EXPECT_EQ(b.header.DataBuffer, data.data());
  data.resize(expected.size());
  EXPECT_EQ(data, expected);
  ASSERT_EQ(controller->Log().size(), 1u);
  // The unit is chosen by the volume that was opened: F leads to LUN 1 although the request block
  // says nothing about it.
  EXPECT_EQ(controller->Log()[0].lun, 1);
  CloseHandle(cd);
}

// The call succeeds because the request was delivered; that the command itself failed is visible
// in ScsiStatus and the sense data alone. A caller that looked only at the return value would miss
// it. The storage code that checks the medium does fail as a call, with ERROR_NOT_READY.
TEST_F(SimHostPassThrough, CheckConditionIsASuccessfulRequestWithSense) {
  BufferedBlock b{};
  SetInquiry(b.header, 0);
  b.header.Cdb[0] = 0x00;  // TEST UNIT READY while the medium is out
  b.header.Cdb[4] = 0;
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0,
                              nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(simhost::Unit('E').ejected);
  ASSERT_TRUE(Buffered(volume, b, &returned));
  EXPECT_EQ(b.header.ScsiStatus, 2);
  // 24 bytes were offered and 18 are used; the field is updated to the number really written.
  EXPECT_EQ(b.header.SenseInfoLength, 18);
  EXPECT_EQ(b.sense[2] & 0x0F, 2);   // NOT READY
  EXPECT_EQ(b.sense[12], 0x3A);      // medium not present
  EXPECT_FALSE(DeviceIoControl(volume, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0,
                               nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_LOAD_MEDIA, nullptr, 0,
                              nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_CHECK_VERIFY, nullptr, 0,
                              nullptr, 0, &returned, nullptr));
  EXPECT_FALSE(simhost::Unit('E').ejected);
}

// Sends six control calls in a fixed order, which the checks at the end rely on: two dismounts, a
// removal request without and one with its input, an unknown code and an invalid handle. Refused
// calls are recorded too, and the last has letter 0 because its handle leads to no volume.
TEST_F(SimHostPassThrough, VolumeCodes) {
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0,
                              nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0,
                              nullptr, 0, &returned, nullptr));
  EXPECT_EQ(simhost::Unit('E').dismounts, 2);
  EXPECT_EQ(simhost::Unit('F').dismounts, 0);
  BYTE prevent[2] = {1, 0};
  EXPECT_FALSE(DeviceIoControl(volume, IOCTL_STORAGE_MEDIA_REMOVAL, nullptr, 0,
                               nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_MEDIA_REMOVAL, prevent, 2,
                              nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(simhost::Unit('E').removalPrevented);
  EXPECT_FALSE(DeviceIoControl(volume, 0x12345, nullptr, 0, nullptr, 0,
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_FALSE(DeviceIoControl(0x4444, FSCTL_DISMOUNT_VOLUME, nullptr, 0,
                               nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  std::vector<simhost::IoctlRecord> log = simhost::IoctlLog();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].code, FSCTL_DISMOUNT_VOLUME);
  EXPECT_EQ(log[3].code, IOCTL_STORAGE_MEDIA_REMOVAL);
  EXPECT_TRUE(log[3].succeeded);
  EXPECT_EQ(log[5].letter, 0);
}

// Unlike a check condition, this fault makes DeviceIoControl itself fail. The same block is sent
// again unchanged to show that the fault is used up by its first match.
TEST_F(SimHostPassThrough, RequestFaultFailsTheCall) {
  simctl::Fault fault;
  fault.opcode = 0x12;
  fault.kind = simctl::Fault::RequestFailed;
  controller->InjectFault(fault);
  BufferedBlock b{};
  SetInquiry(b.header, 36);
  DWORD returned = 0;
  EXPECT_FALSE(Buffered(volume, b, &returned));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  EXPECT_TRUE(Buffered(volume, b, &returned));  // the fault hit once
}

TEST_F(SimHostPassThrough, MalformedBlocksAreRefused) {
  using Edit = std::function<void(BufferedBlock&, DWORD& in, DWORD& out)>;
  // Each edit spoils one thing in an otherwise valid request, so the refusal can be put down to
  // that alone. in and out are the sizes handed to DeviceIoControl and may be changed as well as
  // the block.
  struct Case {
    const char* what;
    Edit edit;
  } cases[] = {
      {"length", [](BufferedBlock& b, DWORD&, DWORD&) { b.header.Length = 40; }},
      {"no cdb", [](BufferedBlock& b, DWORD&, DWORD&) { b.header.CdbLength = 0; }},
      {"long cdb", [](BufferedBlock& b, DWORD&, DWORD&) { b.header.CdbLength = 17; }},
      {"short input", [](BufferedBlock&, DWORD& in, DWORD&) { in = 43; }},
      {"direction", [](BufferedBlock& b, DWORD&, DWORD&) { b.header.DataIn = 3; }},
      {"data past the end",
       [](BufferedBlock& b, DWORD&, DWORD&) { b.header.DataTransferLength = 513; }},
      {"data offset past the end",
       [](BufferedBlock& b, DWORD&, DWORD&) { b.header.DataBufferOffset = 0xFFFFFFF0u; }},
      {"data over the header",
       [](BufferedBlock& b, DWORD&, DWORD&) { b.header.DataBufferOffset = 8; }},
      {"sense past the end",
       [](BufferedBlock& b, DWORD&, DWORD&) { b.header.SenseInfoOffset = 580; }},
  };
  // The limits are met closely: 43 input bytes are one short of the header, data at 80 with length
  // 513 end at 593 of 592, and 24 sense bytes from 580 end at 604. The offset 0xFFFFFFF0 plus 36
  // wraps to 20 in 32 bits, so a plain sum would look as if it fitted.
  for (const Case& c : cases) {
    controller->ClearLog();
    BufferedBlock b{};
    SetInquiry(b.header, 36);
    DWORD in = sizeof b.header, out = sizeof b, returned = 0;
    c.edit(b, in, out);
    EXPECT_FALSE(DeviceIoControl(volume, IOCTL_SCSI_PASS_THROUGH, &b, in, &b,
                                 out, &returned, nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    // The block must be refused before anything reaches the device, so the controller has logged
    // no command.
    EXPECT_TRUE(controller->Log().empty()) << c.what;
  }
  // The direct form needs a buffer for a data phase, none without one.
  DirectBlock d{};
  SetInquiry(d.header, 36);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(volume, IOCTL_SCSI_PASS_THROUGH_DIRECT, &d,
                               sizeof d, &d, sizeof d, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // DataBuffer is still null. That was an error while 36 bytes were to be moved; with no data
  // phase it is accepted.
  d.header.DataTransferLength = 0;
  d.header.Cdb[0] = 0;  // TEST UNIT READY
  EXPECT_TRUE(DeviceIoControl(volume, IOCTL_SCSI_PASS_THROUGH_DIRECT, &d,
                              sizeof d, &d, sizeof d, &returned, nullptr));
}

// ---- Volume information ----------------------------------------------------------

class SimHostVolumeInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    MustConfigure(simhost::DefaultDescription());
    controller = simhost::ControllerAt('E');
  }
  // Only a pointer is passed on, so the vector must hold a full sector of the unit: 512 bytes for
  // the disk at LUN 0 and 2048 for the CD-ROM at LUN 1.
  void Write(uint8_t lun, uint32_t lba, const std::vector<uint8_t>& sector) {
    controller->WriteUnitSector(lun, lba, sector.data());
  }
  // Stores the value with its lowest byte first, as these disk structures require, whatever the
  // byte order of the machine: 0xCAFE1234 becomes 34 12 FE CA. The four bytes from at must lie
  // inside the vector.
  static void Put32(std::vector<uint8_t>& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = uint8_t(v >> (8 * i));
  }
  // A FAT boot sector: FAT12/16 with sectors per FAT, else FAT32.
  static std::vector<uint8_t> BootSector(bool fat32, uint32_t serial,
                                         const char* label11) {
    std::vector<uint8_t> s(512, 0);
    s[0] = 0xEB;
    s[11] = 0x00, s[12] = 0x02;  // 512 bytes per sector
    s[13] = 4;
    s[14] = 1;
    s[16] = 2;
    // The serial number sits at 67 in a FAT32 sector and at 39 in the older forms, and the label
    // follows four bytes later. The 16-bit count of sectors per FAT at 22 stays zero for FAT32,
    // which is what tells the two apart.
    size_t at = fat32 ? 67 : 39;
    if (!fat32) s[22] = 200;
    Put32(s, at, serial);
    // Copies exactly 11 bytes with no regard for a terminator, so callers must pad short labels
    // with blanks to that length.
    std::memcpy(&s[at + 4], label11, 11);
    s[510] = 0x55, s[511] = 0xAA;
    return s;
  }
  // The label, file system and serial are filled only when ok is true; after a failure just error
  // may be read.
  struct Info {
    BOOL ok;
    DWORD error;
    std::string label, fs;
    DWORD serial;
  };
  // Both buffers hold 64 characters, so the sizes passed must not be larger. They are filled with
  // x beforehand, so text the call did not write or did not terminate shows in the comparison.
  static Info Query(const char* root, DWORD labelSize = 22, DWORD fsSize = 16) {
    char label[64], fs[64];
    std::memset(label, 'x', sizeof label);
    std::memset(fs, 'x', sizeof fs);
    DWORD serial = 0, max = 0, flags = 0;
    Info info;
    info.ok = GetVolumeInformationA(root, label, labelSize, &serial, &max,
                                    &flags, fs, fsSize);
    // Read directly after the call, before anything else can change the last error.
    info.error = GetLastError();
    if (info.ok) info.label = label, info.fs = fs, info.serial = serial;
    return info;
  }
  simctl::Controller* controller = nullptr;
};

TEST_F(SimHostVolumeInfo, Fat16BootSectorAtSectorZero) {
  Write(0, 0, BootSector(false, 0xCAFE1234, "MIVRA DISK "));
  Info info = Query("E:\\");
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.serial, 0xCAFE1234u);
  // The sector holds the label with a trailing blank to reach 11 characters; the blanks at the end
  // are removed, the one in the middle stays. With a buffer of 4 below, three characters and the
  // terminator fit.
  EXPECT_EQ(info.label, "MIVRA DISK");
  EXPECT_EQ(info.fs, "FAT");
  // Small buffers get as much as fits, terminated.
  info = Query("e:\\", 4, 2);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.label, "MIV");
  EXPECT_EQ(info.fs, "F");
  // Every output is optional.
  EXPECT_TRUE(GetVolumeInformationA("E:\\", nullptr, 0, nullptr, nullptr,
                                    nullptr, nullptr, 0));
}

TEST_F(SimHostVolumeInfo, Fat32BehindAPartitionTable) {
  // The first entry of the partition table starts at 446, with its type at +4 and its first sector
  // at +8. Sector 0 has no file system of its own, so the volume is found only by following the
  // entry to sector 63, where the boot sector is written.
  std::vector<uint8_t> mbr(512, 0);
  mbr[446 + 4] = 0x0C;  // FAT32 (LBA)
  Put32(mbr, 446 + 8, 63);
  mbr[510] = 0x55, mbr[511] = 0xAA;
  Write(0, 0, mbr);
  Write(0, 63, BootSector(true, 0x0BADF00D, "BIG        "));
  Info info = Query("E:\\");
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.serial, 0x0BADF00Du);
  EXPECT_EQ(info.label, "BIG");
  EXPECT_EQ(info.fs, "FAT32");
}

TEST_F(SimHostVolumeInfo, IsoDescriptorOnTheCdromUnit) {
  ASSERT_TRUE(controller->UnitIsCdrom(1));
  // An ISO 9660 volume descriptor: type 1, the mark CD001 from byte 1, and the label in 32 bytes
  // from 40, padded with blanks. It belongs in sector 16, where it is written below.
  std::vector<uint8_t> pvd(2048, 0);
  pvd[0] = 1;
  std::memcpy(&pvd[1], "CD001", 5);
  std::memset(&pvd[40], ' ', 32);
  std::memcpy(&pvd[40], "SETUP_CD", 8);
  Write(1, 16, pvd);
  Info first = Query("F:\\");
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.label, "SETUP_CD");
  EXPECT_EQ(first.fs, "CDFS");
  pvd[813] = 0x42;  // another creation date: another serial
  Write(1, 16, pvd);
  // Nothing but one byte of the date differs, so a changed serial shows that it is derived from
  // the descriptor and that the medium is read again at each query.
  Info second = Query("F:\\");
  EXPECT_NE(second.serial, first.serial);
}

TEST_F(SimHostVolumeInfo, OtherRoots) {
  Info info = Query("C:\\");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.serial, 0x1234ABCDu);
  EXPECT_EQ(info.label, "HOST");
  EXPECT_EQ(info.fs, "NTFS");
  // A root needs its closing backslash: "E:" is an invalid name, while "E:\\" is valid but finds
  // an unformatted unit. A letter without a drive gives a third error.
  struct Case {
    const char* root;
    DWORD error;
  } cases[] = {
      {"E:\\", ERROR_UNRECOGNIZED_MEDIA},  // nothing written: unformatted
      {"Q:\\", ERROR_PATH_NOT_FOUND},
      {"E:", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    Info i = Query(c.root);
    EXPECT_FALSE(i.ok) << c.root;
    EXPECT_EQ(i.error, c.error) << c.root;
  }
  // A valid file system is written first. Without it the query would fail anyway as unformatted,
  // and the error would not show that the ejected state is checked.
  Write(0, 0, BootSector(false, 1, "X          "));
  ASSERT_TRUE(simhost::SetUnitEjected('E', true));
  EXPECT_EQ(Query("E:\\").error, ERROR_NOT_READY);
}

// ---- Files ---------------------------------------------------------------------------

class SimHostFiles : public ::testing::Test {
 protected:
  // The host root is the temporary folder, and its subfolder C becomes drive C. The folder outside
  // lies beside C, so it is within the host folder but must not be reachable through the drive.
  void SetUp() override {
    ::mkdir((dir.path + "/C").c_str(), 0755);
    ::mkdir((dir.path + "/C/Data").c_str(), 0755);
    ::mkdir((dir.path + "/outside").c_str(), 0755);
    std::ofstream(dir.path + "/outside/secret") << "secret";
    std::ofstream(dir.path + "/C/Data/two.bin") << "22";
    std::ofstream(dir.path + "/C/Data/One.txt") << "1";
    MustConfigure("[host]\nroot = " + dir.path + "\n[disk]\nletter = E\n");
  }
  // Returns the names in the order the search yields them. The error tells how it ended: that of
  // FindFirstFileA when nothing could be opened, and ERROR_NO_MORE_FILES after a complete listing.
  // An empty result therefore always needs a look at error.
  std::vector<std::string> Names(const char* pattern, DWORD* error) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE search = FindFirstFileA(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return names;
    }
    do names.push_back(data.cFileName);
    while (FindNextFileA(search, &data));
    *error = GetLastError();
    EXPECT_TRUE(FindClose(search));
    return names;
  }
  TempFolder dir;
};

TEST_F(SimHostFiles, CreateWriteReadAndDispositions) {
  HANDLE f = CreateFileA("C:\\Data\\new.txt", GENERIC_WRITE, 0, nullptr,
                         CREATE_NEW, 0, 0);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f, "hello", 5, &n, nullptr));
  EXPECT_EQ(n, 5u);
  char buffer[16] = {};
  EXPECT_FALSE(ReadFile(f, buffer, 5, &n, nullptr));  // not opened for reading
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(simhost::OpenHandleCount(), 1);
  ASSERT_TRUE(CloseHandle(f));
  EXPECT_FALSE(CloseHandle(f));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The same file by another spelling: forward slashes and different case. The read asks for 16
  // bytes and succeeds with the 5 that exist, so the text must be built from n.
  f = CreateFileA("c:/DATA/NEW.TXT", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                  0, 0);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ReadFile(f, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "hello");
  CloseHandle(f);

  struct Case {
    const char* name;
    DWORD disposition;
    DWORD error;  // after the call; INVALID_HANDLE_VALUE unless 0 / 183
  } cases[] = {
      {"C:\\Data\\new.txt", CREATE_NEW, ERROR_FILE_EXISTS},
      {"C:\\Data\\new.txt", CREATE_ALWAYS, ERROR_ALREADY_EXISTS},
      {"C:\\Data\\other.txt", OPEN_ALWAYS, ERROR_SUCCESS},
      {"C:\\Data\\missing.txt", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"C:\\Nowhere\\x.txt", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"C:\\Data", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"C:\\Data\\x.txt", 9, ERROR_INVALID_PARAMETER},
      {"E:\\file.txt", OPEN_EXISTING, ERROR_UNRECOGNIZED_VOLUME},  // unformatted
      {"\\\\.\\Q:", OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // A value none of the rows expects. The row that opens with ERROR_SUCCESS passes only if the
    // call itself clears the last error, and the one for CREATE_ALWAYS shows that a successful
    // open can still report ERROR_ALREADY_EXISTS.
    SetLastError(12345);
    HANDLE h = CreateFileA(c.name, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           c.disposition, 0, 0);
    bool opens = c.error == ERROR_SUCCESS || c.error == ERROR_ALREADY_EXISTS;
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, opens) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
    if (opens) CloseHandle(h);
  }
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
}

// ".." stops at a drive's root, so no name reaches past the host folder by
// its text; a symbolic link that leads outside is refused.
TEST_F(SimHostFiles, NamesNeverLeaveTheHostFolder) {
  ASSERT_EQ(::symlink((dir.path + "/outside").c_str(),
                      (dir.path + "/C/link").c_str()),
            0);
  ::mkdir((dir.path + "/C/outside").c_str(), 0755);
  // Two files share the name outside/secret, one beside C with the text "secret" and one inside C
  // with "inside". The text read back tells which of them a name reached.
  std::ofstream(dir.path + "/C/outside/secret") << "inside";
  for (const char* name : {"C:\\..\\outside\\secret", "C:\\Data\\..\\..\\..\\outside\\secret",
                           "\\..\\outside\\secret", "..\\..\\outside\\.\\secret"}) {
    HANDLE h = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    char text[16] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, text, sizeof text, &n, nullptr));
    EXPECT_EQ(std::string(text, n), "inside") << name;
    CloseHandle(h);
  }
  // The link's own name lies inside drive C, but its target does not. The refusal comes when the
  // name is used to go through it; the listing of the root below still shows the link as an entry.
  HANDLE h = CreateFileA("C:\\link\\secret", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DWORD error = 0;
  EXPECT_TRUE(Names("C:\\link\\*.*", &error).empty());
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(Names("C:\\..\\*", &error), (std::vector<std::string>{"Data", "link", "outside"}));
}

// Full names as Windows forms them, from the current directory C:\Data.
TEST_F(SimHostFiles, FullNamesFollowWindowsRules) {
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Data"));
  struct Case {
    const char* name;
    const char* full;
  } cases[] = {
      {"One.txt", "C:\\Data\\One.txt"},
      {".\\One.txt", "C:\\Data\\One.txt"},
      {".", "C:\\Data"},
      {"..", "C:\\"},
      {"..\\x", "C:\\x"},
      {"..\\..\\..\\x\\.\\y", "C:\\x\\y"},        // never above the root
      {"\\x\\y", "C:\\x\\y"},                      // the current drive's root
      {"/x//y/", "C:\\x\\y\\"},
      {"C:x", "C:\\Data\\x"},                      // the current drive's directory
      {"c:", "C:\\Data"},
      {"C:..\\..\\x", "C:\\x"},
      {"e:x\\..\\y", "E:\\y"},                     // another drive: from its root
      {"E:", "E:\\"},
      {"c:\\A\\.\\b", "c:\\A\\b"},                 // absolute: kept as written
      {"C:\\src\\.\\", "C:\\src\\"},
      {"C:\\src\\.", "C:\\src"},
      {"C:\\src\\..", "C:\\"},
      {"C:\\..\\..", "C:\\"},
      {"C:\\sub.\\file", "C:\\sub\\file"},         // an inner component loses one dot
      {"C:\\sub..\\file", "C:\\sub.\\file"},
      {"C:\\sub \\file", "C:\\sub \\file"},        // and keeps its blanks
      {"C:\\file. . .", "C:\\file"},               // the last loses dots and blanks
      {"C:\\x\\...", "C:\\x\\"},
      {"C:\\a.b.", "C:\\a.b"},
      {"\\\\server\\share\\a\\..\\..\\b", "\\\\server\\share\\b"},
      {"\\\\.\\E:", "\\\\.\\E:"},
      {"\\\\?\\C:\\a\\..\\b.", "\\\\?\\C:\\a\\..\\b."},  // taken as it is
  };
  for (const Case& c : cases) {
    char buffer[260] = {};
    char* file = buffer;
    DWORD n = GetFullPathNameA(c.name, sizeof buffer, buffer, &file);
    EXPECT_EQ(std::string(buffer), c.full) << c.name;
    EXPECT_EQ(n, std::strlen(c.full)) << c.name;
    // The last component starts behind the final backslash, and the file pointer must point to the
    // same place in the buffer. For C:\\Data\\One.txt that is position 8. A full name ending in a
    // backslash has no last component, and the pointer must be null.
    const char* last = std::strrchr(c.full, '\\') + 1;
    EXPECT_EQ(file, *last ? buffer + (last - c.full) : nullptr) << c.name;
  }
  // Too small a buffer: the size needed, with the terminator; nothing for
  // an empty name.
  char small[8] = "keep";
  char* file = small;
  // C:\Data\One.txt is 15 characters.
  EXPECT_EQ(GetFullPathNameA("One.txt", sizeof small, small, &file), 16u);
  EXPECT_EQ(GetFullPathNameA("One.txt", 0, nullptr, nullptr), 16u);
  EXPECT_STREQ(small, "keep");
  EXPECT_EQ(file, small);
  SetLastError(0);
  EXPECT_EQ(GetFullPathNameA("", sizeof small, small, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

// The file calls take every form of name and resolve it from the current
// directory.
TEST_F(SimHostFiles, FileCallsTakeRelativeRootedAndDriveRelativeNames) {
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\Data"));
  // Writes through the simulated calls, while read looks at the real folder directly. A name
  // resolved wrongly but consistently by the host would thus still be noticed.
  auto write = [](const char* name, const char* text) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, text, DWORD(std::strlen(text)), &n, nullptr));
    CloseHandle(h);
  };
  auto read = [&](const std::string& rel) {
    std::ifstream in(dir.path + "/C/" + rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write("rel.txt", "r");
  write("..\\top.txt", "t");
  write("\\Data\\rooted.txt", "s");
  write("C:drive.txt", "d");
  write("C:\\Data\\dots.txt. .", "x");
  EXPECT_EQ(read("Data/rel.txt"), "r");
  EXPECT_EQ(read("top.txt"), "t");
  EXPECT_EQ(read("Data/rooted.txt"), "s");
  EXPECT_EQ(read("Data/drive.txt"), "d");
  EXPECT_EQ(read("Data/dots.txt"), "x");

  DWORD error = 0;
  // The order ignores case: One.txt stands between drive.txt and rel.txt, whereas a comparison by
  // byte value would put the capital first.
  const std::vector<std::string> texts = {"dots.txt", "drive.txt", "One.txt", "rel.txt",
                                          "rooted.txt"};
  EXPECT_EQ(Names("*.txt", &error), texts);
  EXPECT_EQ(Names("..\\*.txt", &error), std::vector<std::string>{"top.txt"});
  EXPECT_EQ(GetFileAttributesA("."), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("..\\Data\\two.bin") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Both names are resolved from the current directory C:\\Data: the source lies there and the
  // target goes to the root of the drive. The later steps depend on it, since the copy reads the
  // moved file.
  EXPECT_TRUE(MoveFileA("rel.txt", "..\\moved.txt"));
  EXPECT_EQ(read("moved.txt"), "r");
  EXPECT_TRUE(CopyFileA("\\moved.txt", "C:copy.txt", 1));
  EXPECT_EQ(read("Data/copy.txt"), "r");
  EXPECT_TRUE(SetFileAttributesA("copy.txt", FILE_ATTRIBUTE_READONLY));
  // The read-only attribute set just before must block the deletion, which is refused as denied
  // access and not as a missing file.
  EXPECT_FALSE(DeleteFileA("copy.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DeleteFileA("..\\top.txt"));
  EXPECT_FALSE(std::ifstream(dir.path + "/C/top.txt").good());

  // "E:name" names the unit's root (unformatted here), not a host file.
  SetLastError(0);
  EXPECT_EQ(CreateFileA("E:file.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_UNRECOGNIZED_VOLUME);

  // The current directory moves by relative names too.
  char current[260];
  ASSERT_TRUE(SetCurrentDirectoryA(".."));
  EXPECT_EQ(GetCurrentDirectoryA(sizeof current, current), 3u);
  EXPECT_STREQ(current, "C:\\");
  ASSERT_TRUE(SetCurrentDirectoryA("Data\\."));
  GetCurrentDirectoryA(sizeof current, current);
  EXPECT_STREQ(current, "C:\\Data");
  EXPECT_FALSE(SetCurrentDirectoryA("One.txt"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
}

// The root of the drive lists neither "." nor "..", while a subfolder lists both, ahead of its
// files. Patterns ignore case, and a pattern without a match gives a different error from a folder
// that does not exist.
TEST_F(SimHostFiles, FindListsFoldersAndFiles) {
  DWORD error = 0;
  EXPECT_EQ(Names("C:\\*.*", &error), std::vector<std::string>{"Data"});
  EXPECT_EQ(error, ERROR_NO_MORE_FILES);
  std::vector<std::string> expected = {".", "..", "One.txt", "two.bin"};
  EXPECT_EQ(Names("C:\\data\\*", &error), expected);
  EXPECT_EQ(Names("C:\\Data\\*.TXT", &error), std::vector<std::string>{"One.txt"});

  WIN32_FIND_DATAA data;
  HANDLE search = FindFirstFileA("C:\\Data\\two.bin", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.nFileSizeLow, 2u);
  EXPECT_EQ(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // Closing a search with the wrong call must fail and also leave it open, since FindClose
  // succeeds right after.
  EXPECT_FALSE(CloseHandle(search));  // searches end with FindClose
  EXPECT_TRUE(FindClose(search));
  search = FindFirstFileA("C:\\*", &data);
  EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  FindClose(search);

  struct Case {
    const char* pattern;
    DWORD error;
  } cases[] = {
      {"C:\\Data\\*.exe", ERROR_FILE_NOT_FOUND},
      {"C:\\Nowhere\\*.*", ERROR_PATH_NOT_FOUND},
      {"E:\\*.*", ERROR_UNRECOGNIZED_VOLUME},
      {"Q:\\*.*", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Names(c.pattern, &error).empty()) << c.pattern;
    EXPECT_EQ(error, c.error) << c.pattern;
  }
  EXPECT_EQ(simhost::OpenHandleCount(), 0);
}

// ---- Output, clock, errors ---------------------------------------------------------

TEST(SimHostOutput, DebugConsoleAndClock) {
  // Trace lines are kept only while someone listens: from the first
  // TakeDebugOutput until StopDebugListening or a new host.
  MustConfigure("[host]\n");
  // These lines are dropped at once, as nobody has asked for output yet. The first TakeDebugOutput
  // therefore returns nothing but starts the listening that the next two lines rely on.
  for (int i = 0; i < 1000; ++i) OutputDebugStringA("nobody listens\r\n");
  EXPECT_TRUE(simhost::TakeDebugOutput().empty());
  OutputDebugStringA("fntype = 1\r\n");
  OutputDebugStringA("SPTI mode\r\n");
  EXPECT_EQ(simhost::TakeDebugOutput(),
            (std::vector<std::string>{"fntype = 1\r\n", "SPTI mode\r\n"}));
  EXPECT_TRUE(simhost::TakeDebugOutput().empty());
  OutputDebugStringA("kept until stopped\r\n");
  simhost::StopDebugListening();
  OutputDebugStringA("after the stop\r\n");
  // Empty for two reasons: the stop discarded the line already kept, and the later one was not
  // recorded. This call starts the listening again, which the new host then ends.
  EXPECT_TRUE(simhost::TakeDebugOutput().empty());
  OutputDebugStringA("listening again\r\n");
  MustConfigure("[host]\n");  // a new host does not listen
  OutputDebugStringA("on the new host\r\n");
  EXPECT_TRUE(simhost::TakeDebugOutput().empty());

  simhost::SetConsoleCapture(true);
  ConsoleWrite("Scsi status: 02h\n\n", 18);
  // The count decides how much is written, not the terminator: two of the three characters arrive.
  // The text before it is 16 characters and two line ends, hence 18.
  ConsoleWrite("abc", 2);
  simhost::SetConsoleCapture(false);
  EXPECT_EQ(simhost::TakeConsoleOutput(), "Scsi status: 02h\n\nab");

  // The clock is simulated, and Sleep moves it on by exactly the time asked for: 100 + 250 = 350.
  // Both ways of reading it must agree, and exact comparison is possible because real time does
  // not enter.
  uint64_t start = simhost::Now();
  DWORD tick = GetTickCount();
  Sleep(100);
  Sleep(250);
  EXPECT_EQ(simhost::Now(), start + 350);
  EXPECT_EQ(GetTickCount(), tick + 350);
}

TEST(SimHostOutput, FormatMessageTexts) {
  MustConfigure("[host]\n");
  char buffer[80];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_IO_DEVICE,
                           0, buffer, sizeof buffer, nullptr);
  EXPECT_STREQ(buffer,
               "The request could not be performed because of an I/O device "
               "error.\r\n");
  EXPECT_EQ(n, std::strlen(buffer));
  EXPECT_TRUE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 1, 0, buffer,
                             sizeof buffer, nullptr));
  EXPECT_STREQ(buffer, "Incorrect function.\r\n");
  // "Incorrect function.\r\n" is 21 characters: it needs 22 bytes.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 1, 0, buffer,
                           21, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A number with no text gives 0 and its own error, which keeps it apart from a buffer that is
  // too small.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4242, 0, buffer,
                           sizeof buffer, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  SetLastError(77);
  EXPECT_EQ(GetLastError(), 77u);
}

}  // namespace
