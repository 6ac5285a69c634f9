#include "Tools/Scenario/StepParse.h"

#include <algorithm>
#include <climits>
#include <string>

#include "ErrorLogProtocol.h"
#include "Tools/Report/Names.h"
#include "Tools/Run/PciOperations.h"
#include "Tools/Scenario/ScenarioFields.h"

namespace errlogsim {

namespace {

constexpr uint64_t kMaxRepeat = kMaxStepsRun;

struct StepKind {
  const char *name;
  Step::Kind kind;
  bool callsDriver;
};

// Every step by the name a scenario gives it; the PCI operations are named
// by PciOperations() and share one kind.
constexpr StepKind kStepKinds[] = {
    {"AddErrorLog", Step::Kind::AddErrorLog, true},
    {"SignalErrorLog", Step::Kind::SignalErrorLog, true},
    {"AcquireErrorLog", Step::Kind::AcquireErrorLog, true},
    {"GetDebugMask", Step::Kind::GetDebugMask, true},
    {"SetDebugMask", Step::Kind::SetDebugMask, true},
    {"DebugPrint", Step::Kind::DebugPrint, true},
    {"SerialPortWrite", Step::Kind::SerialPortWrite, true},
    {"GetDebugPrintLevel", Step::Kind::GetDebugPrintLevel, true},
    {"AsciiSPrint", Step::Kind::AsciiSPrint, true},
    {"Pci", Step::Kind::Pci, true},
    {"GetSerialRegisterBase", Step::Kind::GetSerialRegisterBase, true},
    {"SetTpl", Step::Kind::SetTpl, false},
    {"InjectFault", Step::Kind::InjectFault, false},
    {"SetCmos", Step::Kind::SetCmos, false},
    {"SetUart", Step::Kind::SetUart, false},
    {"SetConfigAddress", Step::Kind::SetConfigAddress, false},
    {"SetConfigurationTable", Step::Kind::SetConfigurationTable, false},
    {"repeat", Step::Kind::Repeat, false},
};

const StepKind &KindEntry(Step::Kind kind) {
  return *std::find_if(std::begin(kStepKinds), std::end(kStepKinds),
                       [kind](const StepKind &entry) { return entry.kind == kind; });
}

std::string CallNames() {
  std::string names;
  for (const StepKind &entry : kStepKinds) {
    if (entry.kind != Step::Kind::Pci && entry.kind != Step::Kind::Repeat) {
      names += (names.empty() ? "" : ", ") + std::string(entry.name);
    }
  }
  return names + ", or a PCI operation (" + PciOperationNames() + ")";
}

// A number, a string, null, or {"value": N} / {"status": "EFI_..."}.
PrintArgument ReadArgument(const JsonNode &node) {
  PrintArgument argument;
  const nlohmann::ordered_json &json = node.Json();
  if (json.is_null()) {
    argument.kind = PrintArgument::Kind::Null;
  } else if (json.is_string()) {
    argument.kind = PrintArgument::Kind::String;
    argument.text = json.get<std::string>();
    if (argument.text.find('\0') != std::string::npos) {
      node.Fail("a string argument ends at its first NUL; leave it out");
    }
  } else if (json.is_number_unsigned()) {
    argument.number = json.get<uint64_t>();
  } else if (json.is_number_integer()) {
    argument.number = static_cast<uint64_t>(json.get<int64_t>());
    argument.negative = true;
  } else if (json.is_object()) {
    JsonObject object = node.Object();
    if (object.Has("status")) {
      argument.number = ReadStatus(object.Required("status"));
    } else {
      argument.number = object.Required("value").U64();
    }
    object.Done();
  } else {
    node.Fail("expected an argument: a whole number, a string, null, {\"value\": N} or {\"status\": \"EFI_...\"}");
  }
  return argument;
}

// The formatter takes a slot as the conversion says: %a dereferences it, so
// a number there would be read as an address.
void CheckArgumentKind(const JsonNode &node, const PrintArgument &argument, char conversion) {
  const bool pointer = argument.kind != PrintArgument::Kind::Number;
  const std::string given = argument.kind == PrintArgument::Kind::String ? "a string"
                            : argument.kind == PrintArgument::Kind::Null ? "null"
                                                                         : "a number";
  if (conversion == 'a' && !pointer) {
    node.Fail(given + " where %a reads a string's address; give a string or null");
  }
  if (conversion != 'a' && pointer) {
    node.Fail(given + " where %" + std::string(1, conversion) + " reads a number; give a number" +
              (conversion == 'r' ? " or {\"status\": \"EFI_...\"}" : ""));
  }
}

void ReadPrint(JsonObject &object, bool debugPrint, PrintCall &print) {
  if (debugPrint) print.level = object.Required("level").U64();
  JsonNode format = object.Required("format");
  if (!format.IsNull()) {
    print.format = format.String();
    if (print.format->find('\0') != std::string::npos) format.Fail("the format ends at its first NUL; leave it out");
    if (const size_t slots = FormatConversions(*print.format).size(); slots > kMaxPrintArguments) {
      format.Fail("the format reads " + std::to_string(slots) + " arguments; a step passes at most " +
                  std::to_string(kMaxPrintArguments));
    }
  }
  if (auto v = object.Optional("arguments")) {
    std::vector<JsonNode> items = v->Array();
    if (items.size() > kMaxPrintArguments) {
      v->Fail("expected at most " + std::to_string(kMaxPrintArguments) + " arguments, got " +
              std::to_string(items.size()));
    }
    const std::string conversions = print.format ? FormatConversions(*print.format) : "";
    for (size_t i = 0; i < items.size(); i++) {
      print.arguments.push_back(ReadArgument(items[i]));
      if (i < conversions.size()) CheckArgumentKind(items[i], print.arguments.back(), conversions[i]);
    }
  }
  if (!debugPrint) {
    print.bufferSize = object.Required("bufferSize").Unsigned(kMaxPrintBuffer);
    if (auto v = object.Optional("null")) print.nullBuffer = v->Bool();
  }
}

void ReadSerialWrite(JsonObject &object, const JsonNode &node, SerialWrite &write) {
  const bool text = object.Has("text");
  const bool hex = object.Has("hex");
  if (auto v = object.Optional("null")) write.nullBuffer = v->Bool();
  if (text + hex + write.nullBuffer != 1) node.Fail("expected one of \"text\", \"hex\" or \"null\": true");
  if (text) {
    const std::string value = object.Required("text").String();
    write.bytes.assign(value.begin(), value.end());
  }
  if (hex) write.bytes = object.Required("hex").HexBytes();
  write.length = write.bytes.size();
  if (auto v = object.Optional("length")) {
    write.length = v->U64();
    if (!write.nullBuffer && write.length > write.bytes.size()) {
      v->Fail("the call would read past the buffer: length " + std::to_string(write.length) + ", " +
              std::to_string(write.bytes.size()) + " bytes given");
    }
  }
}

uint64_t ReadPciAddress(JsonObject &object, const JsonNode &node) {
  const bool encoded = object.Has("address");
  const bool fields = object.Has("bus") || object.Has("device") || object.Has("function") || object.Has("register");
  if (encoded == fields) {
    node.Fail(
        "expected \"address\" (bus << 20 | device << 15 | function << 12 | register) or \"bus\", \"device\", "
        "\"function\" and \"register\"");
  }
  if (encoded) return object.Required("address").U64();
  const uint64_t bus = object.Required("bus").U8();
  const uint64_t device = object.Required("device").Unsigned(31);
  const uint64_t function = object.Required("function").Unsigned(7);
  const uint64_t reg = object.Required("register").Unsigned(0xFFF);
  return bus << 20 | device << 15 | function << 12 | reg;
}

std::vector<std::optional<uint8_t>> ReadScript(const JsonNode &node) {
  std::vector<std::optional<uint8_t>> reads;
  for (const JsonNode &item : node.Array()) {
    reads.push_back(item.IsNull() ? std::nullopt : std::optional<uint8_t>(item.U8()));
  }
  return reads;
}

void ReadUartChange(JsonObject &object, const StepBoard &board, UartChange &change) {
  JsonNode slot = object.Required("uart");
  change.slot = static_cast<unsigned>(slot.Unsigned(1));
  if (!board.uarts[change.slot]) slot.Fail("machine.uart" + std::to_string(change.slot) + " is not present");
  if (auto v = object.Optional("stuck")) change.stuck = v->Bool();
  if (auto v = object.Optional("modemLines")) {
    JsonObject lines = v->Object();
    if (auto line = lines.Optional("cts")) change.cts = line->Bool();
    if (auto line = lines.Optional("dsr")) change.dsr = line->Bool();
    if (auto line = lines.Optional("ri")) change.ri = line->Bool();
    if (auto line = lines.Optional("dcd")) change.dcd = line->Bool();
    lines.Done();
  }
  if (auto v = object.Optional("reads")) {
    JsonObject reads = v->Object();
    for (uint8_t reg = 0; reg < sim::uart::kRegisterCount; reg++) {
      if (auto script = reads.Optional(kUartRegisterNames[reg])) change.reads[reg] = ReadScript(*script);
    }
    reads.Done();
  }
}

Step ReadStep(const JsonNode &node, const StepBoard &board, bool inRepeat) {
  JsonObject object = node.Object();
  Step step{};
  step.path = node.Path();
  if (object.Has("repeat")) {
    step.kind = Step::Kind::Repeat;
    step.repeat = object.Required("repeat").Unsigned(kMaxRepeat);
    step.body.push_back(ReadStep(object.Required("step"), board, true));
    object.Done();
    return step;
  }
  JsonNode call = object.Required("call");
  const std::string name = call.String();
  const StepKind *entry = std::find_if(std::begin(kStepKinds), std::end(kStepKinds), [&name](const StepKind &kind) {
    return name == kind.name && kind.kind != Step::Kind::Pci && kind.kind != Step::Kind::Repeat;
  });
  const PciOperation *pci = FindPciOperation(name);
  if (entry == std::end(kStepKinds) && !pci) call.Fail("expected " + CallNames());
  step.kind = pci ? Step::Kind::Pci : entry->kind;
  if (CallsDriver(step.kind)) {
    if (auto v = object.Optional("tpl")) step.callTpl = ReadTpl(*v);
  }
  switch (step.kind) {
    case Step::Kind::AddErrorLog: {
      JsonNode values = object.Required("values");
      std::vector<JsonNode> items = values.Array();
      if (items.size() != 6) values.Fail("expected 6 numbers, got " + std::to_string(items.size()));
      for (size_t i = 0; i < 6; i++) {
        if (items[i].IsString() && items[i].Json() == "i") {
          if (!inRepeat) items[i].Fail("\"i\" (the repeat's iteration) is only known inside a repeat");
          step.values[i].iteration = true;
        } else {
          step.values[i].value = items[i].U32();
        }
      }
      break;
    }
    case Step::Kind::SignalErrorLog:
      if (auto v = object.Optional("context")) step.context = v->U64();
      break;
    case Step::Kind::AcquireErrorLog:
    case Step::Kind::GetDebugMask:
      if (auto v = object.Optional("null")) step.nullPointer = v->Bool();
      break;
    case Step::Kind::SetDebugMask:
      step.mask = object.Required("mask").U64();
      break;
    case Step::Kind::DebugPrint:
    case Step::Kind::AsciiSPrint:
      ReadPrint(object, step.kind == Step::Kind::DebugPrint, step.print);
      break;
    case Step::Kind::SerialPortWrite:
      ReadSerialWrite(object, node, step.write);
      break;
    case Step::Kind::Pci:
      step.pci.name = pci->name;
      step.pci.address = ReadPciAddress(object, node);
      if (pci->takesValue) {
        step.pci.value = static_cast<uint32_t>(object.Required("value").Unsigned(UINT64_MAX >> (64 - 8 * pci->width)));
      }
      break;
    case Step::Kind::GetDebugPrintLevel:
    case Step::Kind::GetSerialRegisterBase:
      break;
    case Step::Kind::SetTpl:
      step.tpl = ReadTpl(object.Required("tpl"));
      break;
    case Step::Kind::InjectFault:
      step.fault = ReadFault(object.Required("fault").Object());
      break;
    case Step::Kind::SetCmos:
      if (auto v = object.Optional("bytes")) step.cmosBytes = ReadCmosBytes(*v);
      if (auto v = object.Optional("readsAllOnes")) step.cmosReadsAllOnes = v->Bool();
      break;
    case Step::Kind::SetUart:
      ReadUartChange(object, board, step.uart);
      break;
    case Step::Kind::SetConfigAddress: {
      JsonNode value = object.Required("value");
      if (!board.pci) value.Fail("the machine has no PCI host (machine.pci) to hold CONFIG_ADDRESS");
      step.configAddress = value.U32();
      break;
    }
    case Step::Kind::SetConfigurationTable: {
      JsonNode guid = object.Required("guid");
      step.tableGuid = ReadGuid(guid);
      if (sim::SameGuid(step.tableGuid, sim::kHobListGuid)) guid.Fail("the HOB list's entry is the scenario's hobList");
      bool remove = false;
      if (auto v = object.Optional("remove")) remove = v->Bool();
      if (remove == object.Has("data")) node.Fail("expected \"data\" (the table's bytes) or \"remove\": true");
      if (!remove) step.tableData = object.Required("data").HexBytes();
      break;
    }
    case Step::Kind::Repeat:
      break;
  }
  object.Done();
  return step;
}

// The calls a step makes when it runs, at most kMaxStepsRun + 1.
uint64_t CallsRun(const Step &step) {
  if (step.kind != Step::Kind::Repeat) return 1;
  return std::min(step.repeat * CallsRun(step.body.front()), kMaxStepsRun + 1);
}

}  // namespace

bool CallsDriver(Step::Kind kind) { return KindEntry(kind).callsDriver; }

const char *StepName(Step::Kind kind) { return KindEntry(kind).name; }

std::vector<Step> ReadSteps(const JsonNode &node, const StepBoard &board, uint64_t &calls) {
  std::vector<Step> steps;
  for (const JsonNode &item : node.Array()) {
    steps.push_back(ReadStep(item, board, false));
    calls += CallsRun(steps.back());
    if (calls > kMaxStepsRun) {
      item.Fail("the steps up to here make more than " + std::to_string(kMaxStepsRun) +
                " calls, nested repeats counted; that is the limit of one run");
    }
  }
  return steps;
}

std::string FormatConversions(const std::string &format) {
  std::string conversions;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%' || i + 1 == format.size()) continue;
    const char conversion = format[i + 1];
    if (conversion == 'a' || conversion == 'd' || conversion == 'r') conversions.push_back(conversion);
    // A conversion's character is not read again; after an unknown one it
    // is an ordinary character, which may be a '%' that starts the next.
    if (conversion == 'a' || conversion == 'd' || conversion == 'r' || conversion == '%') i++;
  }
  return conversions;
}

}  // namespace errlogsim

namespace errlogsim {

const Step *FirstHostBuildOnlyStep(const std::vector<Step> &steps) {
  for (const Step &step : steps) {
    switch (step.kind) {
      case Step::Kind::SerialPortWrite:
      case Step::Kind::GetDebugPrintLevel:
      case Step::Kind::AsciiSPrint:
      case Step::Kind::Pci:
      case Step::Kind::GetSerialRegisterBase:
        return &step;
      case Step::Kind::Repeat:
        if (const Step *inner = FirstHostBuildOnlyStep(step.body)) return inner;
        break;
      default:
        break;
    }
  }
  return nullptr;
}

}  // namespace errlogsim
