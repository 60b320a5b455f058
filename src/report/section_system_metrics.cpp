// The system metrics section: the GPU samples (utilisation, temperatures,
// power and energy, clocks, errors) and the host samples.

#include <algorithm>
#include <deque>
#include <map>

#include "report/format.h"
#include "report/sections.h"

namespace mervo::report {

namespace {

// Sum, count and peak of a metric fed only by rows that carry it.
struct Counted {
  uint64_t count = 0;
  double sum = 0;
  double peak = 0;
  void add(double v) {
    ++count;
    sum += v;
    if (v > peak) peak = v;
  }
  double avg() const { return sum / static_cast<double>(count); }
};

// Energy and error counts of one device: the power curve integrated, or the
// counter's rise. Counters and the power curve belong to one device each.
struct DeviceEnergy {
  bool has_prev = false;
  int64_t prev_ts = 0;
  double prev_power = 0;
  double integrated = 0;
  bool power_seen = false;
  bool counter_seen = false;
  uint64_t first = 0, last = 0;
  uint64_t ecc_corrected = 0, ecc_uncorrected = 0;

  void add(const DeviceMetricRecord& m) {
    if (m.energy_uj != 0) {
      if (!counter_seen) first = m.energy_uj;
      counter_seen = true;
      last = m.energy_uj;
    }
    if (has_prev && prev_ts < m.ts_ns)
      integrated += (static_cast<double>(static_cast<uint64_t>(m.ts_ns) - static_cast<uint64_t>(prev_ts)) / 1e9) *
                    ((prev_power + static_cast<double>(m.power_mw)) * 0.5) / 1000.0;
    has_prev = true;
    prev_ts = m.ts_ns;
    prev_power = m.power_mw;
    if (m.power_mw > 0) power_seen = true;
    ecc_corrected = std::max(ecc_corrected, m.ecc_corrected);
    ecc_uncorrected = std::max(ecc_uncorrected, m.ecc_uncorrected);
  }
};

// What the GPU table prints, over every device's samples.
struct GpuFigures {
  double n = 0, util_sum = 0, util_peak = 0, util_min = 1e9, temp_sum = 0, temp_peak = 0, power_sum = 0,
         power_peak = 0;
  uint64_t vram_peak = 0;
  Counted sm, fan, tmem, tjunc, volt, cmem, pcie;
  bool energy_known = false;
  double energy = 0;
  uint64_t ecc_corrected = 0, ecc_uncorrected = 0;

  void add(const DeviceMetricRecord& m) {
    ++n;
    util_sum += m.gpu_util;
    util_peak = std::max(util_peak, static_cast<double>(m.gpu_util));
    util_min = std::min(util_min, static_cast<double>(m.gpu_util));
    temp_sum += m.temp_c;
    temp_peak = std::max(temp_peak, static_cast<double>(m.temp_c));
    power_sum += m.power_mw;
    power_peak = std::max(power_peak, static_cast<double>(m.power_mw));
    vram_peak = std::max(vram_peak, m.used_mib);
    if (m.clock_sm > 0) sm.add(m.clock_sm);
    if (m.fan_speed_pct > 0) fan.add(m.fan_speed_pct);
    if (m.temp_mem_c > 0) tmem.add(m.temp_mem_c);
    if (m.temp_junction_c > 0) tjunc.add(m.temp_junction_c);
    if (m.voltage_mv > 0) volt.add(m.voltage_mv);
    if (m.clock_mem > 0) cmem.add(m.clock_mem);
    if (m.pcie_bw_bps != 0) pcie.add(static_cast<double>(m.pcie_bw_bps));
  }

  // The devices' energy and errors, summed in device order.
  void addDevices(const std::map<int32_t, DeviceEnergy>& devices) {
    for (const auto& [id, e] : devices) {
      if (e.power_seen && e.integrated > 0) {
        energy += e.integrated;
        energy_known = true;
      } else if (e.counter_seen && e.first < e.last) {
        energy += static_cast<double>(e.last - e.first) / 1e6;
        energy_known = true;
      }
      ecc_corrected += e.ecc_corrected;
      ecc_uncorrected += e.ecc_uncorrected;
    }
  }
};

GpuFigures gpuFigures(const std::deque<DeviceMetricRecord>& samples) {
  GpuFigures g;
  std::map<int32_t, DeviceEnergy> devices;
  for (const DeviceMetricRecord& m : samples) {
    g.add(m);
    devices[m.device_id].add(m);
  }
  g.addDevices(devices);
  return g;
}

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
  if (g.pcie.count > 0)
    out << "    PCIe Bandwidth:     avg " << fixed(g.pcie.avg() / 1e9, 1) << " GB/s  peak "
        << fixed(g.pcie.peak / 1e9, 1) << " GB/s\n";
  if (g.ecc_corrected != 0 || g.ecc_uncorrected != 0)
    out << "    ECC Errors:         " << g.ecc_corrected << " corrected, " << g.ecc_uncorrected << " uncorrected\n";
}

void writeHostMetrics(std::ostringstream& out, const std::deque<HostMetricRecord>& samples) {
  double cpu_sum = 0, cpu_peak = 0;
  uint64_t ram_peak = 0, ram_total = 0;
  for (const HostMetricRecord& h : samples) {
    cpu_sum += h.cpu_pct;
    cpu_peak = std::max(cpu_peak, h.cpu_pct);
    ram_peak = std::max(ram_peak, h.ram_used_mib);
    if (h.ram_total_mib != 0) ram_total = h.ram_total_mib;
  }
  out << "  Host Metrics:\n";
  out << "    CPU Utilization:    avg " << fixed(cpu_sum / static_cast<double>(samples.size()), 1) << "%  peak "
      << fixed(cpu_peak, 1) << "%\n";
  if (ram_total != 0)
    out << "    RAM Usage:          peak " << ram_peak << " / " << ram_total << " MiB ("
        << fixed(static_cast<double>(ram_peak) * 100.0 / static_cast<double>(ram_total), 1) << "%)\n";
}

}  // namespace

void writeSystemMetrics(std::ostringstream& out, const ReportModel& model) {
  frame(out, "System Metrics");
  if (model.device_metrics.empty() && model.host_metrics.empty()) {
    out << "  (No system metric data)\n";
    return;
  }
  if (!model.device_metrics.empty()) writeGpuMetrics(out, gpuFigures(model.device_metrics));
  if (!model.host_metrics.empty()) {
    if (!model.device_metrics.empty()) out << "\n";
    writeHostMetrics(out, model.host_metrics);
  }
}

}  // namespace mervo::report
