// How a device model's configuration declares the fields a scenario gives it,
// as a device's properties are declared in an emulator: the configuration
// has a member template
//
//   template <typename Fields> void DeclareFields(Fields &fields);
//
// that tells `fields` each field by its name in the scenario, with its
// place: fields.Flag(name, bool), fields.Number(name, integer or optional
// integer[, min, max]), fields.Required(name, integer), fields.Object(name,
// a configuration of its own) and fields.List(name, a vector of them). A
// reader of scenarios (Tools/Scenario/ModelFields.h) implements them; the
// models know nothing of the reader.
#pragma once
