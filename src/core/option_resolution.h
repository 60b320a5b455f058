#pragma once
// How init turns the caller's options into the session's: configuration file,
// environment for the connection fields still empty, api_path normalisation,
// remote configuration, and the two environment overrides that act only on what
// is handed on (never written back to g_opts).

#include <string>

#include "core/options.h"

namespace mervo {

// Steps up to the remote configuration: g_opts = caller, then the file, the
// environment, api_path normalisation and fetchRemoteConfig, all in place.
void ResolveInitOptions(const InitOptions& caller, InitOptions& out);

// "" and "/" (and any run of slashes) give "/api/v1"; a leading "/" is added and
// trailing slashes removed.
std::string NormalizeApiPath(std::string path);

// MERVO_REMOTE_UPLOAD when set ("", "0", "false", "no", "off" in any letter case
// mean off), else options.remote_upload.
bool ResolveUploadSwitch(const InitOptions& options);

// MonitorOptions from the resolved options, then MERVO_PROFILING_ENGINE, then the
// automatic raise of kernel_sample_rate_ms for SASS engines on pre-sm_120 devices.
MonitorOptions BuildMonitorOptions(const InitOptions& options);

// Says on standard error, once each, a backend or engine value that names none
// (a cast of another number): the backend then acts as Auto, and no engine runs.
void TellUnknownChoices(const InitOptions& options, const MonitorOptions& mo);

// The raise alone, given the device's compute capability major/minor (the CUDA
// query is done by BuildMonitorOptions).
void ApplyKernelRateRaise(MonitorOptions& mo, int major, int minor);

}  // namespace mervo
