// The memory transfer section: transfers by copy direction.

#include <map>
#include <string>

#include "report/format.h"
#include "report/sections.h"

namespace mervo::report {

namespace {

// CUPTI memcpy kinds, by number.
// Made when first asked for, not when the library loads: most programs never write a report.
const std::map<int, std::string>& MemcpyKindNames() {
    static const std::map<int, std::string> names = {
    {1, "HtoD"}, {2, "DtoH"}, {3, "HtoA"}, {4, "AtoH"}, {5, "AtoA"},
    {6, "AtoD"}, {7, "DtoA"}, {8, "DtoD"}, {9, "HtoH"}, {10, "PtoP"},
};
    return names;
}

void writeKinds(std::ostringstream& out, const std::map<int32_t, TransferKind>& kinds) {
  out << "  " << padRight("Direction", 12) << padLeft("Count", 8) << padLeft("Total Bytes", 16)
      << padLeft("Avg Throughput", 18) << "\n";
  out << "  " << std::string(54, '-') << "\n";
  for (const auto& [kind, k] : kinds) {
    auto name = MemcpyKindNames().find(kind);
    std::string label = name != MemcpyKindNames().end() ? name->second : "Unknown(" + std::to_string(kind) + ")";
    std::string rate = k.ns > 0 ? fixed(static_cast<double>(k.bytes) / k.ns, 2) + " GB/s" : "";
    out << "  " << padRight(label, 12) << padLeft(std::to_string(k.count), 8) << padLeft(formatBytes(k.bytes), 16)
        << padLeft(rate, 18) << "\n";
  }
}

}  // namespace

void writeTransferSummary(std::ostringstream& out, const ReportModel& model) {
  frame(out, "Memory Transfer Summary");
  const uint64_t missing = model.session.copies_dropped;
  if (model.transfer_count == 0 && missing == 0) {
    out << "  (No memory transfer data)\n";
    return;
  }
  out << "  Total Transfers:      " << model.transfer_count << "\n";
  // Their size and direction came with the record: they are in no figure here.
  if (missing > 0)
    out << "  Copies Without Record: " << missing << " (seen called, no record came; not in these figures)\n";
  out << "  Total Bytes:          " << formatBytes(model.transfer_bytes) << "\n\n";
  writeKinds(out, model.transfer_kinds);
}

}  // namespace mervo::report
