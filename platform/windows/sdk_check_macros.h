// Compile-time checks that our declarations equal the SDK's.
//
// Our constants carry the SDK's names, which <windows.h> turns into
// macros, so a backend file captures them before it includes the SDK
// (MIVRA_CAPTURE over its constant list, into namespace ours) and compares
// afterwards (MIVRA_SAME_VALUE).  A pasted argument is not expanded:
// ours::NAME_ is our value, while the bare NAME expands to the SDK's macro.
// MIVRA_SAME_SIZE and MIVRA_SAME_FIELD compare a structure of ours, passed
// to the system by pointer, with the SDK's structure of the same name.
#pragma once

#include <cstddef>
#include <cstdint>

#define MIVRA_CAPTURE(name) constexpr uint32_t name##_ = win::name;
#define MIVRA_SAME_VALUE(name) \
  static_assert(ours::name##_ == static_cast<uint32_t>(name), #name);
#define MIVRA_SAME_SIZE(type) \
  static_assert(sizeof(win::type) == sizeof(::type), "sizeof " #type);
#define MIVRA_SAME_FIELD(type, field)                                   \
  static_assert(offsetof(win::type, field) == offsetof(::type, field) &&  \
                    sizeof(win::type::field) == sizeof(::type::field),    \
                #type "::" #field);
