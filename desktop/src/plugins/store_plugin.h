#pragma once
// The plugin "store": key-value stores of JSON values, each kept as one
// JSON file in the application's data folder. Nothing in the program uses
// one; pages cannot open one either (load is not granted to them).
#include <memory>
#include <string>

#include "framework/plugin.h"

namespace quillon::plugins {

/// The store plugin over `folder`. `load` ({"path": plain file name}) opens
/// or creates a store and answers its resource id; `get_store` answers the
/// id of an open store or null. The other operations take "rid": set, get
/// (answers [value, found]), has, delete, clear, reset, keys, values,
/// entries, length, reload (from the file) and save (owner-only file).
std::unique_ptr<framework::Plugin> make_store_plugin(std::string folder);

}  // namespace quillon::plugins
