#include "Tools/Scenario/PciScenario.h"

#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "Sim/Machine/PciHost.h"

namespace errlogsim {

namespace {

PciFunctionSetup ReadPciFunction(const JsonNode &node) {
  JsonObject object = node.Object();
  PciFunctionSetup setup;
  setup.path = node.Path();
  setup.bus = object.Required("bus").U8();
  setup.device = static_cast<uint8_t>(object.Required("device").Unsigned(31));
  setup.function = static_cast<uint8_t>(object.Required("function").Unsigned(7));
  if (auto v = object.Optional("bridge")) setup.bridge = v->Bool();
  if (auto v = object.Optional("ids")) {
    auto ids = NumberArray<2>(*v, 0xFFFF, "numbers (vendor, device)");
    setup.ids = {{static_cast<uint16_t>(ids[0]), static_cast<uint16_t>(ids[1])}};
  }
  if (auto v = object.Optional("busNumbers")) {
    auto buses = NumberArray<3>(*v, 0xFF, "numbers (primary, secondary, subordinate)");
    setup.busNumbers = {
        {static_cast<uint8_t>(buses[0]), static_cast<uint8_t>(buses[1]), static_cast<uint8_t>(buses[2])}};
  }
  if (auto v = object.Optional("ioWindow")) {
    JsonObject window = v->Object();
    PciFunctionSetup::IoWindow io{window.Required("base").U32(), window.Required("limit").U32(), false};
    if (auto a = window.Optional("addressing32")) io.addressing32 = a->Bool();
    window.Done();
    setup.ioWindow = io;
  }
  if (auto v = object.Optional("memoryWindow")) {
    JsonObject window = v->Object();
    setup.memoryWindow = PciFunctionSetup::MemoryWindow{window.Required("base").U32(), window.Required("limit").U32()};
    window.Done();
  }
  if (auto v = object.Optional("bars")) {
    for (const JsonNode &item : v->Array()) {
      JsonObject bar = item.Object();
      PciBarSetup barSetup{static_cast<unsigned>(bar.Required("index").Unsigned(5)), {}};
      JsonNode space = bar.Required("space");
      std::string spaceName = space.String();
      uint64_t base = bar.Required("base").U64();
      uint64_t size = bar.Required("size").U64();
      bool prefetchable = false;
      if (auto field = bar.Optional("prefetchable")) prefetchable = field->Bool();
      if (spaceName == "io") {
        if (base > 0xFFFFFFFF || size > 0xFFFFFFFF) bar.Fail("an I/O BAR's base and size must fit in 32 bits");
        barSetup.bar = sim::PciBar::Io(static_cast<uint32_t>(base), static_cast<uint32_t>(size));
      } else if (spaceName == "memory32") {
        if (base > 0xFFFFFFFF || size > 0xFFFFFFFF) bar.Fail("a 32-bit BAR's base and size must fit in 32 bits");
        barSetup.bar = sim::PciBar::Memory32(static_cast<uint32_t>(base), static_cast<uint32_t>(size), prefetchable);
      } else if (spaceName == "memory64") {
        barSetup.bar = sim::PciBar::Memory64(base, size, prefetchable);
      } else {
        space.Fail("expected \"io\", \"memory32\" or \"memory64\"");
      }
      bar.Done();
      setup.bars.push_back(barSetup);
    }
  }
  if (auto v = object.Optional("pm")) {
    JsonObject pm = v->Object();
    setup.pm = PciFunctionSetup::PmCap{pm.Required("offset").U8(),
                                       static_cast<uint8_t>(pm.Required("powerState").Unsigned(3))};
    pm.Done();
  }
  if (auto v = object.Optional("config")) {
    for (const JsonNode &item : v->Array()) {
      JsonObject write = item.Object();
      PciFunctionSetup::RawWrite raw{};
      raw.offset = static_cast<uint16_t>(write.Required("offset").Unsigned(0xFFF));
      JsonNode width = write.Required("width");
      raw.width = static_cast<unsigned>(width.Unsigned(4));
      if (raw.width != 1 && raw.width != 2 && raw.width != 4) width.Fail("expected a width of 1, 2 or 4");
      if (raw.offset + raw.width > sim::PciFunction::kConfigSize)
        item.Fail("the write runs past the 4 KiB configuration space");
      raw.value = static_cast<uint32_t>(
          write.Required("value").Unsigned(raw.width == 4 ? 0xFFFFFFFF : (1ull << (8 * raw.width)) - 1));
      write.Done();
      setup.config.push_back(raw);
    }
  }
  if (auto v = object.Optional("uart")) {
    setup.uart = v->Bool();
    const PciBarSetup *bar0 = nullptr;
    for (const PciBarSetup &bar : setup.bars) {
      if (bar.index == 0) bar0 = &bar;
    }
    if (setup.uart && (bar0 == nullptr || bar0->bar.space != sim::PciBar::Space::Io || bar0->bar.base == 0 ||
                       bar0->bar.base + 8 > 0x10000)) {
      v->Fail("a UART needs BAR 0 as an I/O BAR with an address below 0xFFF8");
    }
  }
  object.Done();
  return setup;
}

}  // namespace

PciSetup ReadPci(JsonObject pci) {
  PciSetup setup;
  if (auto v = pci.Optional("nodes")) {
    for (const JsonNode &item : v->Array()) {
      JsonObject node = item.Object();
      PciSetup::NodeAccess access{
          item.Path(), static_cast<unsigned>(node.Required("node").Unsigned(sim::pci::Node::kCount - 1)), false};
      if (auto e = node.Optional("extendedEnabled")) access.extendedEnabled = e->Bool();
      node.Done();
      setup.nodes.push_back(access);
    }
  }
  if (auto v = pci.Optional("functions")) {
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::string> places;
    for (const JsonNode &item : v->Array()) {
      setup.functions.push_back(ReadPciFunction(item));
      const PciFunctionSetup &f = setup.functions.back();
      auto [earlier, first] = places.emplace(std::tuple(f.bus, f.device, f.function), item.Path());
      if (!first) {
        char bdf[16];
        std::snprintf(bdf, sizeof bdf, "%02X:%02X.%X", f.bus, f.device, f.function);
        item.Fail(std::string("PCI function ") + bdf + " given twice; first at " + earlier->second);
      }
    }
  }
  if (auto v = pci.Optional("configAddress")) setup.configAddress = v->U32();
  pci.Done();
  // The topology builder knows which layouts it cannot model: build a
  // throwaway host now so that its complaint names the field.
  sim::PciHost host;
  BuildPciTopology(setup, host);
  return setup;
}

void BuildPciTopology(const PciSetup &setup, sim::PciHost &host) {
  for (const PciSetup::NodeAccess &node : setup.nodes) {
    try {
      host.AddNodeAccessControl(node.node, node.extendedEnabled);
    } catch (const std::exception &error) {
      throw ScenarioError(node.path, error.what());
    }
  }
  for (const PciFunctionSetup &f : setup.functions) {
    try {
      sim::PciFunction &function =
          f.bridge ? host.AddBridge(f.bus, f.device, f.function) : host.AddFunction(f.bus, f.device, f.function);
      if (f.ids) function.SetIds((*f.ids)[0], (*f.ids)[1]);
      if (f.busNumbers) function.SetBusNumbers((*f.busNumbers)[0], (*f.busNumbers)[1], (*f.busNumbers)[2]);
      if (f.ioWindow) function.SetIoWindow(f.ioWindow->base, f.ioWindow->limit, f.ioWindow->addressing32);
      if (f.memoryWindow) function.SetMemoryWindow(f.memoryWindow->base, f.memoryWindow->limit);
      for (const PciBarSetup &bar : f.bars) function.SetBar(bar.index, bar.bar);
      if (f.pm) function.SetPmCap(f.pm->offset, f.pm->powerState);
      for (const PciFunctionSetup::RawWrite &raw : f.config) {
        if (raw.width == 1) function.SetConfig8(raw.offset, static_cast<uint8_t>(raw.value));
        if (raw.width == 2) function.SetConfig16(raw.offset, static_cast<uint16_t>(raw.value));
        if (raw.width == 4) function.SetConfig32(raw.offset, raw.value);
      }
    } catch (const std::exception &error) {
      throw ScenarioError(f.path, error.what());
    }
  }
}

}  // namespace errlogsim
