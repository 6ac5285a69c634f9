#include "Sim/Image/GdbRegisters.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "Sim/Image/Processor.h"

namespace sim::image {

namespace {

constexpr size_t kWidest = 16;  // bytes: an xmm register

// gdb's amd64 numbering; its features follow one another.
constexpr GdbRegister kRegisters[] = {
    {"rax", 64, "int64", UC_X86_REG_RAX, true},
    {"rbx", 64, "int64", UC_X86_REG_RBX, true},
    {"rcx", 64, "int64", UC_X86_REG_RCX, true},
    {"rdx", 64, "int64", UC_X86_REG_RDX, true},
    {"rsi", 64, "int64", UC_X86_REG_RSI, true},
    {"rdi", 64, "int64", UC_X86_REG_RDI, true},
    {"rbp", 64, "data_ptr", UC_X86_REG_RBP, true},
    {"rsp", 64, "data_ptr", UC_X86_REG_RSP, true},
    {"r8", 64, "int64", UC_X86_REG_R8, true},
    {"r9", 64, "int64", UC_X86_REG_R9, true},
    {"r10", 64, "int64", UC_X86_REG_R10, true},
    {"r11", 64, "int64", UC_X86_REG_R11, true},
    {"r12", 64, "int64", UC_X86_REG_R12, true},
    {"r13", 64, "int64", UC_X86_REG_R13, true},
    {"r14", 64, "int64", UC_X86_REG_R14, true},
    {"r15", 64, "int64", UC_X86_REG_R15, true},
    {"rip", 64, "code_ptr", UC_X86_REG_RIP, true},
    {"eflags", 32, "i386_eflags", UC_X86_REG_EFLAGS, true},
    {"cs", 32, "int32", UC_X86_REG_CS, false},
    {"ss", 32, "int32", UC_X86_REG_SS, false},
    {"ds", 32, "int32", UC_X86_REG_DS, false},
    {"es", 32, "int32", UC_X86_REG_ES, false},
    {"fs", 32, "int32", UC_X86_REG_FS, false},
    {"gs", 32, "int32", UC_X86_REG_GS, false},
    {"st0", 80, "i387_ext", UC_X86_REG_FP0, false},
    {"st1", 80, "i387_ext", UC_X86_REG_FP1, false},
    {"st2", 80, "i387_ext", UC_X86_REG_FP2, false},
    {"st3", 80, "i387_ext", UC_X86_REG_FP3, false},
    {"st4", 80, "i387_ext", UC_X86_REG_FP4, false},
    {"st5", 80, "i387_ext", UC_X86_REG_FP5, false},
    {"st6", 80, "i387_ext", UC_X86_REG_FP6, false},
    {"st7", 80, "i387_ext", UC_X86_REG_FP7, false},
    {"fctrl", 32, "int", UC_X86_REG_FPCW, false},
    {"fstat", 32, "int", UC_X86_REG_FPSW, false},
    {"ftag", 32, "int", UC_X86_REG_FPTAG, false},
    {"fiseg", 32, "int", -1, false},
    {"fioff", 32, "int", -1, false},
    {"foseg", 32, "int", -1, false},
    {"fooff", 32, "int", -1, false},
    {"fop", 32, "int", -1, false},
    {"xmm0", 128, "vec128", UC_X86_REG_XMM0, true},
    {"xmm1", 128, "vec128", UC_X86_REG_XMM1, true},
    {"xmm2", 128, "vec128", UC_X86_REG_XMM2, true},
    {"xmm3", 128, "vec128", UC_X86_REG_XMM3, true},
    {"xmm4", 128, "vec128", UC_X86_REG_XMM4, true},
    {"xmm5", 128, "vec128", UC_X86_REG_XMM5, true},
    {"xmm6", 128, "vec128", UC_X86_REG_XMM6, true},
    {"xmm7", 128, "vec128", UC_X86_REG_XMM7, true},
    {"xmm8", 128, "vec128", UC_X86_REG_XMM8, true},
    {"xmm9", 128, "vec128", UC_X86_REG_XMM9, true},
    {"xmm10", 128, "vec128", UC_X86_REG_XMM10, true},
    {"xmm11", 128, "vec128", UC_X86_REG_XMM11, true},
    {"xmm12", 128, "vec128", UC_X86_REG_XMM12, true},
    {"xmm13", 128, "vec128", UC_X86_REG_XMM13, true},
    {"xmm14", 128, "vec128", UC_X86_REG_XMM14, true},
    {"xmm15", 128, "vec128", UC_X86_REG_XMM15, true},
    {"mxcsr", 32, "i386_mxcsr", UC_X86_REG_MXCSR, true},
    {"fs_base", 64, "int", UC_X86_REG_FS_BASE, false},
    {"gs_base", 64, "int", UC_X86_REG_GS_BASE, false},
};

struct Feature {
  const char *name;
  const char *first;  // its first register
  const char *types;  // the types its registers use that gdb does not predefine
};

constexpr Feature kFeatures[] = {
    {"org.gnu.gdb.i386.core", "rax",
     R"(<flags id="i386_eflags" size="4">
  <field name="CF" start="0" end="0"/><field name="" start="1" end="1"/><field name="PF" start="2" end="2"/>
  <field name="AF" start="4" end="4"/><field name="ZF" start="6" end="6"/><field name="SF" start="7" end="7"/>
  <field name="TF" start="8" end="8"/><field name="IF" start="9" end="9"/><field name="DF" start="10" end="10"/>
  <field name="OF" start="11" end="11"/><field name="NT" start="14" end="14"/><field name="RF" start="16" end="16"/>
  <field name="VM" start="17" end="17"/><field name="AC" start="18" end="18"/><field name="VIF" start="19" end="19"/>
  <field name="VIP" start="20" end="20"/><field name="ID" start="21" end="21"/>
</flags>
)"},
    {"org.gnu.gdb.i386.sse", "xmm0",
     R"(<vector id="v4f" type="ieee_single" count="4"/>
<vector id="v2d" type="ieee_double" count="2"/>
<vector id="v16i8" type="int8" count="16"/>
<vector id="v8i16" type="int16" count="8"/>
<vector id="v4i32" type="int32" count="4"/>
<vector id="v2i64" type="int64" count="2"/>
<union id="vec128">
  <field name="v4_float" type="v4f"/><field name="v2_double" type="v2d"/><field name="v16_int8" type="v16i8"/>
  <field name="v8_int16" type="v8i16"/><field name="v4_int32" type="v4i32"/><field name="v2_int64" type="v2i64"/>
  <field name="uint128" type="uint128"/>
</union>
<flags id="i386_mxcsr" size="4">
  <field name="IE" start="0" end="0"/><field name="DE" start="1" end="1"/><field name="ZE" start="2" end="2"/>
  <field name="OE" start="3" end="3"/><field name="UE" start="4" end="4"/><field name="PE" start="5" end="5"/>
  <field name="DAZ" start="6" end="6"/><field name="IM" start="7" end="7"/><field name="DM" start="8" end="8"/>
  <field name="ZM" start="9" end="9"/><field name="OM" start="10" end="10"/><field name="UM" start="11" end="11"/>
  <field name="PM" start="12" end="12"/><field name="FZ" start="15" end="15"/>
</flags>
)"},
    {"org.gnu.gdb.i386.segments", "fs_base", ""},
};

std::string BuildXml() {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      "<architecture>i386:x86-64</architecture>\n";
  bool open = false;
  for (size_t number = 0; number < std::size(kRegisters); number++) {
    const GdbRegister &reg = kRegisters[number];
    for (const Feature &feature : kFeatures) {
      if (std::strcmp(feature.first, reg.name) != 0) continue;
      if (open) xml += "</feature>\n";
      xml += std::string("<feature name=\"") + feature.name + "\">\n" + feature.types;
      open = true;
    }
    xml += "<reg name=\"" + std::string(reg.name) + "\" bitsize=\"" + std::to_string(reg.bits) + "\" type=\"" +
           reg.type + "\" regnum=\"" + std::to_string(number) + "\"/>\n";
  }
  return xml + "</feature>\n</target>\n";
}

bool ReadRaw(const Processor &processor, const GdbRegister &reg, uint8_t (&raw)[kWidest]) {
  std::memset(raw, 0, sizeof(raw));
  return reg.id < 0 || processor.ReadRegister(reg.id, raw);
}

}  // namespace

std::span<const GdbRegister> GdbRegisters() { return kRegisters; }

const std::string &GdbTargetXml() {
  static const std::string xml = BuildXml();
  return xml;
}

std::optional<std::vector<uint8_t>> ReadGdbRegister(const Processor &processor, size_t number) {
  if (number >= std::size(kRegisters)) return std::nullopt;
  uint8_t raw[kWidest];
  if (!ReadRaw(processor, kRegisters[number], raw)) return std::nullopt;
  return std::vector<uint8_t>(raw, raw + kRegisters[number].bits / 8);
}

bool WriteGdbRegister(Processor &processor, size_t number, std::span<const uint8_t> value) {
  if (number >= std::size(kRegisters)) return false;
  const GdbRegister &reg = kRegisters[number];
  if (value.size() != reg.bits / 8) return false;
  uint8_t raw[kWidest];
  if (!ReadRaw(processor, reg, raw)) return false;
  if (std::equal(value.begin(), value.end(), raw)) return true;
  if (!reg.writable) return false;
  std::copy(value.begin(), value.end(), raw);
  return processor.WriteRegister(reg.id, raw);
}

}  // namespace sim::image
