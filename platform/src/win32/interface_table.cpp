// The interface table on Windows: the IP helper's GetIfTable2.
#include "platform/interface_table.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "win32_support.h"

namespace platform::net {

// Copies each row into InterfaceCounters: the alias as a UTF-8 name, the index, loopback only for
// the software loopback type, and the octet counts.
Result<std::vector<InterfaceCounters>> interface_table() {
  MIB_IF_TABLE2* table = nullptr;
  DWORD rc = ::GetIfTable2(&table);
  if (rc != NO_ERROR) return win32::error("read the interface table", rc);
  std::vector<InterfaceCounters> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    InterfaceCounters counters;
    counters.name = win32::to_utf8(row.Alias);
    counters.index = row.InterfaceIndex;
    counters.loopback = row.Type == IF_TYPE_SOFTWARE_LOOPBACK;
    // These are running totals kept by the system, so a rate needs two reads.
    counters.received_bytes = row.InOctets;
    counters.sent_bytes = row.OutOctets;
    out.push_back(std::move(counters));
  }
  ::FreeMibTable(table);
  return out;
}

}  // namespace platform::net
