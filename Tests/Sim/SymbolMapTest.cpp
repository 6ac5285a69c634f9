// The linker map a fault report takes its symbols from
// (Sim/Image/SymbolMap.h), on lines in the form lld-link writes: names
// demangled, addresses relative to the preferred base, folded functions
// found under each of their names.
#include <gtest/gtest.h>

#include "Sim/Image/SymbolMap.h"

namespace {

using sim::image::Demangle;
using sim::image::SymbolMap;

constexpr char kMap[] = R"( ErrorLogDxe.debug

 Timestamp is 6b2cc534 (Thu Dec 24 07:09:40 2026)

 Preferred load address is 0000000140000000

 Start         Length     Name                   Class
 0001:00000000 00002eb3H .text                   CODE

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000990       ModuleEntryPoint           0000000140001990     ModuleEntry.cpp.obj
 0001:00002b80       ?ArchMmioRead8@@YAE_K@Z    0000000140003b80     ArchX86.cpp.obj
 0001:00002b80       ?ReadByte@Bus@@QEAAE_K@Z   0000000140003b80     Other.cpp.obj
 0001:00002b90       ?ArchMmioWrite8@@YAX_KE@Z  0000000140003b90     ArchX86.cpp.obj
)";

TEST(SymbolMap, PlacesAndFoldedNames) {
  std::optional<SymbolMap> map = SymbolMap::Parse(kMap);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->Timestamp(), 0x6b2cc534u);
  EXPECT_EQ(map->At(0x1990)->name, "ModuleEntryPoint");
  EXPECT_EQ(map->At(0x1995)->offset, 5u);
  EXPECT_FALSE(map->At(0x1000).has_value());  // before the first symbol
  EXPECT_TRUE(map->InSymbol(0x3b8f, "ArchMmioRead8"));
  EXPECT_TRUE(map->InSymbol(0x3b8f, "Bus::ReadByte"));
  EXPECT_FALSE(map->InSymbol(0x3b90, "ArchMmioRead8"));
  EXPECT_EQ(map->Find("ArchMmioWrite8"), 0x3b90u);
  EXPECT_FALSE(SymbolMap::Parse("not a map\n").has_value());
}

TEST(SymbolMap, DemanglesPlainNamesOnly) {
  EXPECT_EQ(Demangle("?DebugPrint@@YAX_KPEBDZZ"), "DebugPrint");
  EXPECT_EQ(Demangle("?mStatusString@?A0x2FAB7A72@@3QBQEBDB"), "(anonymous namespace)::mStatusString");
  EXPECT_EQ(Demangle("??_C@_00CNPNBAHC@?$AA@"), "??_C@_00CNPNBAHC@?$AA@");
  EXPECT_EQ(Demangle("ModuleEntryPoint"), "ModuleEntryPoint");
}

}  // namespace
