// The report's header and its first section: the session, what it lost and
// the GPU it ran on.

#include "report/format.h"
#include "report/sections.h"

namespace mervo::report {

namespace {

// The trace is short by these records: say so before anything is read from it.
void writeLostRecords(std::ostringstream& out, const SessionInfo& session) {
  // Lines hold many records each: counted apart.
  if (session.unreadable_inputs > 0) {
    // Say what the figures count: nothing of a file not read, the lines
    // before the damage of one read part way.
    const uint64_t cut = session.inputs_cut_short, unread = session.unreadable_inputs - cut;
    // `unread` is the inputs not read at all and `cut` is those cut short. The wording picks one
    // of three cases. For example, 5 unreadable inputs with 2 cut short prints "5 (3 not read:
    // ...; 2 damaged part way: ...)".
    out << "  Unreadable Inputs:    " << session.unreadable_inputs;
    if (cut == 0) {
      out << " (the figures below lack what they held)\n";
    } else if (unread == 0) {
      out << " (damaged part way: the figures below count what was read before the damage, nothing after it)\n";
    } else {
      out << " (" << unread << " not read: the figures below lack what they held; " << cut
          << " damaged part way: the figures count what was read before the damage)\n";
    }
  }
  // Each of these lines prints only when its counter is nonzero, so a session that lost nothing
  // shows none of them.
  if (session.corrupt_lines > 0) out << "  Corrupt Lines Skipped: " << session.corrupt_lines << "\n";
  if (session.lines_not_written > 0) out << "  Log Lines Not Written: " << session.lines_not_written << "\n";
  if (session.lines_rotated_out > 0)
    out << "  Log Lines Rotated Out: " << session.lines_rotated_out << " (their files deleted past the rotation cap)\n";
  if (session.lines_not_uploaded > 0)
    out << "  Lines Not Uploaded:   " << session.lines_not_uploaded << " (in the files, not at the backend)\n";
  // Their kernels are in the files: not lost, only without scope and call times.
  if (session.pending_launches_dropped > 0)
    out << "  Launches Without Call Details: " << session.pending_launches_dropped << " (scope unknown)\n";
  if (session.copies_without_call > 0)
    out << "  Copies Without Call Details: " << session.copies_without_call << " (scope unknown)\n";
  // Sums seven separate drop counters into one headline figure. The indented breakdown below lists
  // only the nonzero parts, so the printed sub-lines always add up to Records Lost. For example, 3
  // ring drops plus 2 dropped by CUPTI prints a total of 5 with two sub-lines.
  const uint64_t total =
      session.ring_dropped + session.cupti_dropped + session.graph_launches_dropped + session.late_records_dropped +
      session.copies_dropped + session.sets_dropped + session.collector_dropped;
  // Leaving early skips only the Records Lost block. Every line above is printed independently of
  // it.
  if (total == 0) return;
  out << "  Records Lost:         " << total << "\n";
  if (session.ring_dropped > 0) out << "    Ring Buffer Full:   " << session.ring_dropped << "\n";
  if (session.cupti_dropped > 0) out << "    Dropped by CUPTI:   " << session.cupti_dropped << "\n";
  if (session.graph_launches_dropped > 0)
    out << "    Graph Launches:     " << session.graph_launches_dropped << " (no node record came)\n";
  if (session.copies_dropped > 0) out << "    Copies:             " << session.copies_dropped << " (no record came)\n";
  if (session.sets_dropped > 0) out << "    Sets:               " << session.sets_dropped << " (no record came)\n";
  if (session.late_records_dropped > 0)
    out << "    Ended Session's:    " << session.late_records_dropped << " (came after it ended)\n";
  if (session.collector_dropped > 0)
    out << "    Collector:          " << session.collector_dropped << " (no memory for their lines)\n";
}

// After the name, each property line prints only when its value is positive.
void writeDevice(std::ostringstream& out, const SessionInfo& session) {
  out << "  GPU Device:           " << session.gpu_name << "\n";
  if (session.compute_capability_major > 0)
    out << "    Compute:            " << session.compute_capability_major << "." << session.compute_capability_minor
        << "\n";
  if (session.multi_processor_count > 0) out << "    SMs:                " << session.multi_processor_count << "\n";
  // Brace-initialising into int64_t compiles only if the field converts without narrowing. The
  // check above ensures the value is positive, so the cast to uint64_t keeps it unchanged.
  if (session.shared_mem_per_block > 0)
    out << "    Shared Mem/Block:   " << formatBytes(static_cast<uint64_t>(int64_t{session.shared_mem_per_block}))
        << "\n";
  if (session.regs_per_block > 0) out << "    Max Registers/Block: " << session.regs_per_block << "\n";
  if (session.l2_cache_size > 0)
    out << "    L2 Cache:           " << formatBytes(static_cast<uint64_t>(int64_t{session.l2_cache_size})) << "\n";
}

}  // namespace

void writeHeader(std::ostringstream& out) {
  // Writes the title right-aligned in a 52-wide field between two rules.
  out << kReportRule << "\n" << padLeft("Mervo Session Report", 52) << "\n" << kReportRule << "\n";
}

void writeSessionSummary(std::ostringstream& out, const ReportModel& model) {
  const SessionInfo& session = model.session;
  frame(out, "Session Summary");
  // An application name that was never recorded prints as "unknown" rather than as a blank.
  out << "  Application:          " << (session.app.empty() ? "unknown" : session.app) << "\n";
  if (!session.session_id.empty()) out << "  Session ID:           " << session.session_id << "\n";
  // Needs both timestamps to be nonzero. The nanosecond difference divided by 1e6 gives
  // milliseconds: a start of 1,000,000,000 and an end of 3,500,000,000 gives 2500 ms.
  if (session.start_ns > 0 && session.end_ns > 0)
    out << "  Duration:             "
        << formatDuration(static_cast<double>(session.end_ns - session.start_ns) / 1e6) << "\n";
  writeLostRecords(out, session);
  if (session.concurrent_sessions > 0)
    out << "  Concurrent Sessions:  " << session.concurrent_sessions
        << " other session(s) wrote to these files at the same time; their lines are not in this report\n";
  // Without a recorded GPU name, no device properties are printed, even ones that were recorded.
  if (!session.gpu_name.empty()) writeDevice(out, session);
}

}  // namespace mervo::report
