// The system metrics section: the GPU samples (utilisation, temperatures,
// power and energy, clocks, errors) and the host samples, as summed while
// they were read.

#include "report/format.h"
#include "report/sections.h"

namespace mervo::report {

namespace {

// The averages divide sums by `n`, and the caller only calls this when `n` > 0. Utilisation,
// temperature, power and VRAM always print. Each optional metric prints only when its own sample
// count is nonzero, using its avg() and peak.
void writeGpuMetrics(std::ostringstream& out, const GpuFigures& g) {
  out << "  GPU Metrics:\n";
  out << "    Utilization:        avg " << fixed(g.util_sum / g.n, 1) << "%  peak " << fixed(g.util_peak, 0)
      << "%  min " << fixed(g.util_min, 0) << "%\n";
  out << "    Temperature:        avg " << fixed(g.temp_sum / g.n, 1) << " C  peak " << fixed(g.temp_peak, 0)
      << " C\n";
  if (g.tjunc.count > 0)
    out << "    Junction Temp:      avg " << fixed(g.tjunc.avg(), 1) << " C  peak " << fixed(g.tjunc.peak, 0) << " C\n";
  if (g.tmem.count > 0)
    out << "    Memory Temp:        avg " << fixed(g.tmem.avg(), 1) << " C  peak " << fixed(g.tmem.peak, 0) << " C\n";
  out << "    Power:              avg " << formatPower(g.power_sum / g.n) << "  peak " << formatPower(g.power_peak)
      << "\n";
  if (g.volt.count > 0)
    out << "    Voltage:            avg " << fixed(g.volt.avg(), 0) << " mV  peak " << fixed(g.volt.peak, 0) << " mV\n";
  // Energy switches to kJ from 1000 J up: 1520 J prints "1.52 kJ", and 850 J prints "850.00 J".
  if (g.energy_known)
    out << "    Energy:             "
        << (g.energy >= 1000.0 ? fixed(g.energy / 1000.0, 2) + " kJ" : fixed(g.energy, 2) + " J") << "\n";
  if (g.fan.count > 0)
    out << "    Fan Speed:          avg " << fixed(g.fan.avg(), 0) << "%  peak " << fixed(g.fan.peak, 0) << "%\n";
  out << "    VRAM Usage:         peak " << g.vram_peak << " MiB\n";
  if (g.sm.count > 0)
    out << "    SM Clock:           avg " << fixed(g.sm.avg(), 0) << " MHz  peak " << fixed(g.sm.peak, 0) << " MHz\n";
  if (g.cmem.count > 0)
    out << "    Memory Clock:       avg " << fixed(g.cmem.avg(), 0) << " MHz  peak " << fixed(g.cmem.peak, 0)
        << " MHz\n";
  // Values are divided by 1e9 and labelled GB/s, so they are held in bytes per second. For
  // example, 2.5e9 prints "2.5 GB/s".
  if (g.pcie.count > 0)
    out << "    PCIe Bandwidth:     avg " << fixed(g.pcie.avg() / 1e9, 1) << " GB/s  peak "
        << fixed(g.pcie.peak / 1e9, 1) << " GB/s\n";
  // This line is shown when either counter is nonzero, and then it shows both.
  if (g.ecc_corrected != 0 || g.ecc_uncorrected != 0)
    out << "    ECC Errors:         " << g.ecc_corrected << " corrected, " << g.ecc_uncorrected << " uncorrected\n";
}

void writeHostMetrics(std::ostringstream& out, const HostFigures& h) {
  out << "  Host Metrics:\n";
  // `n` is converted to double before dividing. The caller only calls this function when `n` > 0.
  out << "    CPU Utilization:    avg " << fixed(h.cpu_sum / static_cast<double>(h.n), 1) << "%  peak "
      << fixed(h.cpu_peak, 1) << "%\n";
  // The percentage needs a known total. For example, a peak of 6144 out of 16384 MiB prints 37.5%.
  if (h.ram_total != 0)
    out << "    RAM Usage:          peak " << h.ram_peak << " / " << h.ram_total << " MiB ("
        << fixed(static_cast<double>(h.ram_peak) * 100.0 / static_cast<double>(h.ram_total), 1) << "%)\n";
}

}  // namespace

void writeSystemMetrics(std::ostringstream& out, const ReportModel& model) {
  frame(out, "System Metrics");
  // Each half of the section depends only on its own sample count. The blank line separates the
  // two halves only when both print.
  const bool gpu = model.gpu_metrics.n > 0, host = model.host_metrics.n > 0;
  if (!gpu && !host) {
    out << "  (No system metric data)\n";
    return;
  }
  if (gpu) writeGpuMetrics(out, model.gpu_metrics);
  if (host) {
    if (gpu) out << "\n";
    writeHostMetrics(out, model.host_metrics);
  }
}

}  // namespace mervo::report
