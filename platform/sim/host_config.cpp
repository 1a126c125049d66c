// The simulated host's description: an INI text.
//
//   [host]                  the machine (at most one section; every key
//                           optional)
//   os_build = 2600         0 Windows 98, 3000 Windows ME, 950 Windows 95 OSR2;
//                           any other value is an NT build: 1381 NT 4.0,
//                           2195 2000, 2600 XP, 3790 Server 2003, 6000-6003
//                           Vista, 7600/7601 7, 9200 8, 9600 8.1, 10240 and
//                           later 10; other builds report version 5.1
//   admin = 1               member of the Administrators group (0/1)
//   guest = 0               member of the Guests group (0/1)
//   logon = interactive     how the user logged on: interactive | network |
//                           anonymous (checked against a named pipe's
//                           security descriptor when a client connects)
//   relay = absent          the QZSCSI service: absent | stopped | running |
//                           paused | start_pending | stop_pending
//   pending_queries = 0     status queries that answer START_PENDING or
//                           STOP_PENDING after a start or stop (and in a
//                           pending state given by `relay`; with 0 that state
//                           never ends)
//   advapi32 = 1            0: LoadLibraryA("advapi32.DLL") fails
//   aspi = 1                0: LoadLibraryA("WNASPI32.DLL") fails (the 9x
//                           family only offers it; NT builds never do)
//   root = DIR              host folder of the simulated drives' files:
//                           C:\x is DIR/C/x (absent: C: holds no files);
//                           the system directory is C:\WINDOWS\system32,
//                           writable by administrators only
//   relay_program = FILE    the relay program of this build: the bytes of
//                           the library's "BINARYFILE" 101 resource, and
//                           what the service manager runs for a service
//                           described as running (default: the program
//                           built beside the library; "none": no program,
//                           the manager then only keeps the service's
//                           states)
//   remount_ms = 200        virtual milliseconds a device's drive letters
//                           stay away after a not-ready command, until
//                           Windows has mounted its volumes again
//
//   [disk]                  one flash disk; one section per disk, in order
//   letter = E              drive letter of its LUN-0 unit (D-Z), required
//   kind = 3A6              controller: 3A4 3A5 3A6 3AB 3AC 3B9
//   firmware = QZ13         firmware code text in the INQUIRY data
//   capacity_mib = 128      size of the whole disk
//   lun1 = cdrom            second unit: none | cdrom | disk
//   lun1_letter = F         its drive letter (absent: the letter after
//                           `letter`)
//   lun1_mib = 0            its size (0: the kind's default)
//   secure_mib = 0          size of the secure medium
//   image = FILE            file that is the device's store: its whole state,
//                           kept across runs and shared, command by command,
//                           by every process (the relay included) whose
//                           description names it; made on first use from
//                           this section, afterwards the file's device wins
//                           (one of another kind, or one whose geometry the
//                           controller cannot serve, is refused by name)
//   serial = ...            serial number, up to 14 characters
//   vid = 0x1234            USB vendor ID (0: the kind's default)
//   pid = 0x5678            USB product ID (0: the kind's default)
//   vendor = ...            SCSI vendor identification, up to 8 characters
//   product = ...           SCSI product identification, up to 16 characters
//   revision = ...          SCSI product revision, up to 4 characters
//   password = ...          password of the secure medium
//   hint = ...              its hint text
//   write_protect = 0       write-protect switch (0/1)
//   blank = 0               1: no configuration block in flash
//   page_size pages_per_block block_span blocks_per_zone
//   logical_blocks_per_zone zones chips
//                           flash geometry (absent or 0: the kind's default)
//
// Numbers are decimal or 0x-prefixed hexadecimal.  A ';' or '#' at the start
// of a line, or after a blank, starts a comment.  Unknown sections or keys, a
// key given twice in one section and malformed values are errors naming the
// line.  Relative `root` and `image` paths in a file named by MIVRA_SIM_HOST
// are taken from that file's folder.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/sim/host_state.h"
#include "platform/win32_const.h"

namespace simhost {

namespace {

const char kDefaultDescription[] =
    "[host]\n"
    "os_build = 2600\n"
    "admin = 1\n"
    "guest = 0\n"
    "relay = absent\n"
    "[disk]\n"
    "letter = E\n"
    "kind = 3A6\n"
    "capacity_mib = 128\n"
    "lun1 = cdrom\n"
    "lun1_letter = F\n";

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// Drops a comment: ';' or '#' at the start or after a blank.
std::string StripComment(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if ((line[i] == ';' || line[i] == '#') &&
        (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
      return line.substr(0, i);
  }
  return line;
}

bool ParseNumber(const std::string& text, uint64_t limit, uint32_t* out) {
  if (text.empty()) return false;
  const char* digits = text.c_str();
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    digits += 2;
    base = 16;
  }
  for (const char* p = digits; *p; ++p)
    if (!(base == 16 ? std::isxdigit(uint8_t(*p)) : std::isdigit(uint8_t(*p))))
      return false;
  errno = 0;
  unsigned long long value = std::strtoull(digits, nullptr, base);
  if (errno != 0 || value > limit) return false;
  *out = uint32_t(value);
  return true;
}

bool ParseLetter(const std::string& text, char* out) {
  if (text.size() != 1) return false;
  char c = char(std::toupper(uint8_t(text[0])));
  if (c < 'D' || c > 'Z') return false;
  *out = c;
  return true;
}

template <typename T>
bool ParseChoice(const std::string& text,
                 std::initializer_list<std::pair<const char*, T>> choices,
                 T* out) {
  for (const auto& choice : choices)
    if (text == choice.first) {
      *out = choice.second;
      return true;
    }
  return false;
}

// One key's parser: false when the value is malformed.
using KeyParser = std::function<bool(const std::string& value)>;

// The keys of one section: each with its parser and what a valid value looks
// like (for the error message).
struct KeyTable {
  std::map<std::string, std::pair<KeyParser, std::string>> keys;

  void Number(const char* key, uint64_t limit, uint32_t* target) {
    keys[key] = {[=](const std::string& v) { return ParseNumber(v, limit, target); },
                 "a number"};
  }
  void Flag(const char* key, bool* target) {
    keys[key] = {[=](const std::string& v) {
                   if (v != "0" && v != "1") return false;
                   *target = v == "1";
                   return true;
                 },
                 "0 or 1"};
  }
  void Word(const char* key, uint16_t* target) {
    keys[key] = {[=](const std::string& v) {
                   uint32_t n;
                   if (!ParseNumber(v, 0xFFFF, &n)) return false;
                   *target = uint16_t(n);
                   return true;
                 },
                 "a number up to 0xFFFF"};
  }
  void Text(const char* key, size_t maxLength, std::string* target) {
    keys[key] = {[=](const std::string& v) {
                   if (v.size() > maxLength) return false;
                   *target = v;
                   return true;
                 },
                 "at most " + std::to_string(maxLength) + " characters"};
  }
  void Letter(const char* key, char* target) {
    keys[key] = {[=](const std::string& v) { return ParseLetter(v, target); },
                 "a drive letter D-Z"};
  }
};

void HostKeys(KeyTable& t, HostSettings& s) {
  t.Number("os_build", 0xFFFFFFFFull, &s.osBuild);
  t.Flag("admin", &s.admin);
  t.Flag("guest", &s.guest);
  t.Flag("advapi32", &s.advapi32);
  t.Flag("aspi", &s.aspi);
  t.Text("root", 4096, &s.root);
  t.Text("relay_program", 4096, &s.relayProgram);
  t.Number("remount_ms", 60000, &s.remountMs);
  t.keys["pending_queries"] = {
      [&s](const std::string& v) {
        uint32_t n;
        if (!ParseNumber(v, 1000000, &n)) return false;
        s.pendingQueries = int(n);
        return true;
      },
      "a number up to 1000000"};
  t.keys["logon"] = {
      [&s](const std::string& v) {
        return ParseChoice<Logon>(v,
                                  {{"interactive", Logon::Interactive},
                                   {"network", Logon::Network},
                                   {"anonymous", Logon::Anonymous}},
                                  &s.logon);
      },
      "interactive, network or anonymous"};
  t.keys["relay"] = {
      [&s](const std::string& v) {
        return ParseChoice<RelayState>(
            v,
            {{"absent", RelayState::Absent},
             {"stopped", RelayState::Stopped},
             {"running", RelayState::Running},
             {"paused", RelayState::Paused},
             {"start_pending", RelayState::StartPending},
             {"stop_pending", RelayState::StopPending}},
            &s.relay);
      },
      "absent, stopped, running, paused, start_pending or stop_pending"};
}

void DiskKeys(KeyTable& t, DiskSection& d) {
  simctl::DiskDescription& x = d.description;
  t.Letter("letter", &d.letter);
  t.Letter("lun1_letter", &d.lun1Letter);
  t.keys["kind"] = {[&x](const std::string& v) {
                      static const std::set<std::string> kinds = {
                          "3A4", "3A5", "3A6", "3AB", "3AC", "3B9"};
                      if (!kinds.count(v)) return false;
                      x.kind = v;
                      return true;
                    },
                    "3A4, 3A5, 3A6, 3AB, 3AC or 3B9"};
  t.keys["lun1"] = {[&x](const std::string& v) {
                      return ParseChoice<simctl::Lun1Kind>(
                          v,
                          {{"none", simctl::Lun1Kind::None},
                           {"cdrom", simctl::Lun1Kind::Cdrom},
                           {"disk", simctl::Lun1Kind::Disk}},
                          &x.lun1);
                    },
                    "none, cdrom or disk"};
  t.keys["capacity_mib"] = {[&x](const std::string& v) {
                              return ParseNumber(v, 1u << 20, &x.capacityMiB) &&
                                     x.capacityMiB != 0;
                            },
                            "a number of MiB from 1 to 1048576"};
  t.Text("firmware", 64, &x.firmware);
  t.Text("image", 4096, &x.image);
  t.Text("serial", 14, &x.serial);
  t.Text("vendor", 8, &x.vendor);
  t.Text("product", 16, &x.product);
  t.Text("revision", 4, &x.revision);
  t.Text("password", 64, &x.password);
  t.Text("hint", 64, &x.hint);
  t.Number("secure_mib", 1u << 20, &x.secureMiB);
  t.Number("lun1_mib", 1u << 20, &x.lun1MiB);
  t.Flag("write_protect", &x.writeProtect);
  t.Flag("blank", &x.blank);
  t.Word("vid", &x.vid);
  t.Word("pid", &x.pid);
  simctl::Geometry& g = x.geometry;
  t.Number("page_size", 1u << 16, &g.pageSize);
  t.Number("pages_per_block", 1u << 12, &g.pagesPerBlock);
  t.Number("block_span", 1u << 16, &g.blockSpan);
  t.Number("blocks_per_zone", 1u << 16, &g.blocksPerZone);
  t.Number("logical_blocks_per_zone", 1u << 16, &g.logicalBlocksPerZone);
  t.Number("zones", 1u << 12, &g.zones);
  t.Number("chips", 64, &g.chips);
}

bool SetError(std::string* error, int line, const std::string& message) {
  if (error) *error = "line " + std::to_string(line) + ": " + message;
  return false;
}

// Checks what no single key can: letters given once, a LUN-1 letter.
// sectionLines: the line of each [disk] header.
bool CheckDisks(HostDescription& parsed, const std::vector<int>& sectionLines,
                std::string* error) {
  std::set<char> used;
  for (size_t i = 0; i < parsed.disks.size(); ++i) {
    DiskSection& d = parsed.disks[i];
    int line = sectionLines[i];
    std::string which = "[disk]";
    if (!d.letter) return SetError(error, line, which + ": no letter");
    if (d.description.lun1 == simctl::Lun1Kind::None) {
      d.lun1Letter = 0;
    } else if (!d.lun1Letter) {
      if (d.letter == 'Z')
        return SetError(error, line, which + ": no letter after Z for lun1");
      d.lun1Letter = char(d.letter + 1);
    }
    for (char letter : {d.letter, d.lun1Letter}) {
      if (!letter) continue;
      if (!used.insert(letter).second)
        return SetError(error, line,
                        which + ": drive letter " + letter + " used twice");
    }
  }
  return true;
}

}  // namespace

bool ParseDescription(const std::string& text, HostDescription* parsed,
                      std::string* error) {
  *parsed = HostDescription();
#ifdef MIVRA_RELAY_PROGRAM
  parsed->settings.relayProgram = MIVRA_RELAY_PROGRAM;
#endif
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  KeyTable table;
  std::set<std::string> seen;
  std::vector<int> diskLines;
  bool hostSeen = false;
  bool inSection = false;
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = Trim(StripComment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      if (line.back() != ']')
        return SetError(error, lineNo, "malformed section header");
      std::string name = Trim(line.substr(1, line.size() - 2));
      table = KeyTable();
      seen.clear();
      if (name == "host") {
        if (hostSeen) return SetError(error, lineNo, "second [host] section");
        hostSeen = true;
        HostKeys(table, parsed->settings);
      } else if (name == "disk") {
        parsed->disks.emplace_back();
        diskLines.push_back(lineNo);
        DiskKeys(table, parsed->disks.back());
      } else {
        return SetError(error, lineNo, "unknown section [" + name + "]");
      }
      inSection = true;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      return SetError(error, lineNo, "expected key = value");
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (!inSection) return SetError(error, lineNo, "key outside a section");
    auto it = table.keys.find(key);
    if (it == table.keys.end())
      return SetError(error, lineNo, "unknown key '" + key + "'");
    if (!seen.insert(key).second)
      return SetError(error, lineNo, "key '" + key + "' given twice");
    if (!it->second.first(value))
      return SetError(error, lineNo,
                      "bad value '" + value + "' for '" + key + "': expected " +
                          it->second.second);
  }
  return CheckDisks(*parsed, diskLines, error);
}

namespace {

// Takes a relative path from the folder of the description file.
void Anchor(std::string& path, const std::string& folder) {
  if (!path.empty() && path[0] != '/' && !folder.empty())
    path = folder + "/" + path;
}

bool Apply(HostDescription parsed, std::string* error) {
  Host& host = RawHost();
  TearDown(host);
  // Handle values keep counting across hosts, as in one Windows process:
  // a handle the library kept from the last host never names a new object.
  const win::HANDLE nextHandle = host.nextHandle;
  host = Host();
  host.nextHandle = nextHandle;
  host.configured = true;
  ResetUsbTree();  // a tree a test set for the last host does not outlive it
  host.settings = parsed.settings;
  host.pendingLeft = parsed.settings.pendingQueries;
  for (const DiskSection& d : parsed.disks) {
    try {
      host.controllers.push_back(
          std::make_unique<simctl::Controller>(d.description));
    } catch (const std::exception& e) {
      if (error) *error = std::string("disk at ") + d.letter + ": " + e.what();
      return false;
    }
    simctl::Controller* c = host.controllers.back().get();
    DriveUnit unit;
    unit.letter = d.letter;
    unit.controller = c;
    host.units.push_back(unit);
    if (d.lun1Letter && c->UnitCount() > 1) {
      unit.letter = d.lun1Letter;
      unit.lun = 1;
      host.units.push_back(unit);
    }
  }
  return true;
}

bool ConfigureFrom(const std::string& text, const std::string& folder,
                   std::string* error) {
  HostDescription parsed;
  if (!ParseDescription(text, &parsed, error)) return false;
  Anchor(parsed.settings.root, folder);
  if (parsed.settings.relayProgram == "none") parsed.settings.relayProgram.clear();
  Anchor(parsed.settings.relayProgram, folder);
  for (DiskSection& d : parsed.disks) Anchor(d.description.image, folder);
  if (IsServiceProcess()) {
    // The relay runs as LocalSystem, whoever the host's user is.
    parsed.settings.admin = true;
    parsed.settings.guest = false;
  }
  if (!Apply(std::move(parsed), error)) return false;
  Host& host = RawHost();
  host.descriptionText = text;
  host.descriptionFolder = folder;
  BootRelayProcess(host);
  return true;
}

}  // namespace

Host& RawHost() {
  // Never destroyed, so that calls from other static destructors still find
  // a host; the controllers are dropped (their images saved) at exit, as a
  // device keeps its state when the process ends.
  static Host* host = [] {
    std::atexit([] { TearDown(RawHost()); });
    return new Host();
  }();
  return *host;
}

Host& H() {
  Host& host = RawHost();
  if (!host.configured) ConfigureDefault();
  return host;
}

void TearDown(Host& host) {
  EndRelayProcess(host);
  CloseAllPipes();
  for (auto& entry : host.handles)
    if (entry.second.kind == HandleKind::File && entry.second.fd >= 0)
      ::close(entry.second.fd);
  host.handles.clear();
  host.units.clear();
  host.controllers.clear();  // saves the images
}

bool Configure(const std::string& iniText, std::string* error) {
  return ConfigureFrom(iniText, "", error);
}

void ConfigureDefault() {
  std::string error;
  // A relay process, or a program the host runs, is on the host of the
  // process that started it.
  if (const char* text = std::getenv("MIVRA_SIM_SERVICE_HOST")) {
    // It goes with the host's owner (a host that went away without
    // stopping it): the end of the owner that started it is the stop
    // control.  A relay that a program of the host started watches the
    // owner from its dispatcher (platform/sim/host_service.cpp).
    const char* parent = std::getenv("MIVRA_SIM_SERVICE_PARENT");
    const int owner = parent ? std::atoi(parent) : 0;
    if (owner == int(::getppid())) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (owner > 0 && owner != int(::getppid()) && ::kill(owner, 0) != 0) ::raise(SIGTERM);
    const char* folder = std::getenv("MIVRA_SIM_SERVICE_FOLDER");
    if (!ConfigureFrom(text, folder ? folder : "", &error)) {
      std::fprintf(stderr, "simulated host: relay process: %s\n", error.c_str());
      std::exit(2);
    }
    return;
  }
  const char* file = std::getenv("MIVRA_SIM_HOST");
  if (!file || !*file) {
    if (!ConfigureFrom(kDefaultDescription, "", &error)) {
      std::fprintf(stderr, "simulated host: default description: %s\n",
                   error.c_str());
      std::exit(2);
    }
    return;
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string path(file);
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!in || !ConfigureFrom(text.str(), folder, &error)) {
    // The host cannot start as the user asked: say so rather than run on
    // some other description.
    std::fprintf(stderr, "simulated host: MIVRA_SIM_HOST=%s: %s\n", file,
                 in ? error.c_str() : "cannot be read");
    std::exit(2);
  }
}

const char* DefaultDescription() { return kDefaultDescription; }

HostSettings& Settings() { return H().settings; }

simctl::Controller* ControllerAt(char letter) {
  H();
  DriveUnit* unit = UnitAt(letter);
  return unit ? unit->controller : nullptr;
}

std::vector<simctl::Controller*> Controllers() {
  std::vector<simctl::Controller*> list;
  for (auto& c : H().controllers) list.push_back(c.get());
  return list;
}

DriveUnit* UnitAt(char letter) {
  char upper = char(std::toupper(uint8_t(letter)));
  for (DriveUnit& unit : RawHost().units)
    if (unit.letter == upper) return &unit;
  return nullptr;
}

UnitStatus Unit(char letter) {
  H();
  UnitStatus status;
  if (DriveUnit* unit = UnitAt(letter)) {
    status.exists = true;
    status.controller = unit->controller;
    status.lun = unit->lun;
    status.ejected = Ejected(*unit);
    status.dismounts = unit->dismounts;
    status.locked = unit->locked;
    status.removalPrevented = unit->removalPrevented;
  }
  return status;
}

bool SetUnitEjected(char letter, bool ejected) {
  H();
  DriveUnit* unit = UnitAt(letter);
  if (!unit) return false;
  unit->controller->SetUnitEjected(unit->lun, ejected);
  return true;
}

}  // namespace simhost
