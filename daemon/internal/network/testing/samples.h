#pragma once
// Samples of the network package's tests: the adapters of
// testdata/adapters_two.json and the commands that restore them, and a
// machine of the model before, under and after a tunnel.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/adapters.h"
#include "network/network_backup.h"
#include "network/proxy.h"
#include "network/testing/stand_in_machine.h"

namespace korvald::network::testing {

std::vector<AdapterConfig> two_adapters();

/// A machine for the model: a DHCP adapter whose user set its DNS servers
/// by hand, its default route, and a company WinHTTP proxy.
nlohmann::json home_machine();

/// What a tunnel does to home_machine() while it is up: its own DNS on
/// both adapters, the half-default routes and its local proxy.
void tunnel_changes(nlohmann::json& m);

/// The model's state without what no restore brings back (the count of
/// DNS cache flushes).
nlohmann::json settings_of(nlohmann::json m);

/// The runs of one backup: the adapter query and the proxy values, which
/// run side by side (compare them `sorted`).
std::vector<Call> backup_queries();

/// The runs that put back a backup's proxy values when the user had none.
std::vector<Call> no_proxy_restore();

/// The runs that put back two_adapters().
std::vector<Call> two_adapters_restore();

}  // namespace korvald::network::testing
