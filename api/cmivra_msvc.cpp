// The DLL's members of the class CMivra and its entry point.
//
// Hosts built with Visual C++ link against CMivra's default constructor and
// copy assignment under that compiler's decorated names, with its member
// calling convention: the object's address in ECX, further arguments on the
// stack and removed by the callee.  Our compiler decorates and calls C++
// members differently, so the two members are written here as plain
// functions with that convention; Mivra.def exports them under the decorated
// names (ordinals 1 and 2).  The Linux build keeps the C++ class of
// exports.cpp.
#ifdef _WIN32

#include <cstdint>

#define MIVRA_THISCALL __attribute__((thiscall))

extern "C" {

// CMivra::CMivra(): the body is left as it is; returns the object.
void* MIVRA_THISCALL CMivra_Construct(void* self) { return self; }

// CMivra::operator=(const CMivra&): copies the one-byte body and returns the
// object assigned to; removes its one stack argument.
void* MIVRA_THISCALL CMivra_Assign(void* self, const void* other) {
  *static_cast<uint8_t*>(self) = *static_cast<const uint8_t*>(other);
  return self;
}

// The entry point: TRUE for every reason; nothing is set up at load.
int __stdcall DllMain(void* instance, uint32_t reason, void* reserved) {
  return 1;
}

}  // extern "C"

#endif  // _WIN32
