// A session written through the product's own line models and channel files,
// rotated and compressed, read back by the report.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "core/logger/logger.h"
#include "model/batch_models.h"
#include "model/event_models.h"
#include "report/text_report.h"
#include "report_test_util.h"

namespace mervo {
namespace {

using namespace mervo::report::testing;

TEST(WrittenSession, ReportReadsWhatTheWriterWrote) {
  TempDir dir;
  const std::string sid = "3f0e8a52-1c4b-4d7e-9f61-2a5b8c0d9e13";
  const int64_t t0 = 1700000000000000000;
  Logger logger;
  Logger::Options opts;
  opts.base_path = dir.file("train.log");
  opts.max_file_bytes = 4096;  // many rotations
  opts.max_rotated_files = 1000;
  opts.compress = true;
  ASSERT_TRUE(logger.open(opts));

  InitEvent init;
  init.pid = 7;
  init.app = "train";
  init.session_id = sid;
  init.log_path = opts.base_path;
  init.ts_ns = t0;
  GpuStaticDeviceInfo gpu;
  gpu.name = "Sim H100";
  gpu.vendor = "NVIDIA";
  gpu.compute_major = 9;
  gpu.compute_minor = 0;
  gpu.l2_cache_size_bytes = 50 << 20;
  gpu.shared_mem_per_block_bytes = 48 << 10;
  gpu.regs_per_block = 65536;
  gpu.multi_processor_count = 132;
  init.gpu_static_devices = {gpu};
  init.session_kind = "monitor";
  init.profiling_engine = "nvidia.none";
  logger.write(model::InitEventModel(init));
  // The dictionary line as the dictionary manager writes it: to every channel.
  logger.write(RenderedLine("{\"version\":1,\"type\":\"dictionary_update\",\"session_id\":\"" + sid +
                                "\",\"kernel_dict\":{\"1\":\"void vecAdd(float*, float*, int)\",\"2\":\"void scale(float*)\"},"
                                "\"scope_name_dict\":{\"1\":\"epoch\"}}",
                            Channel::All));

  std::vector<ScopeBatchRow> begin{{t0 + 1, 1, 1, 0, 0}};
  logger.write(model::ScopeEventBatchModel(begin, sid, 1));
  int kernels = 0;
  for (int batch = 1; batch <= 40; ++batch) {
    std::vector<KernelBatchRow> rows;
    for (int i = 0; i < 20; ++i) {
      KernelBatchRow r;
      r.ts_ns = t0 + 1000000 * (batch * 20 + i);
      r.kernel_id = 1 + (i % 2);
      r.stream_id = 7;
      r.duration_ns = 100000 * (1 + i % 2);
      r.corr_id = static_cast<uint32_t>(++kernels);
      r.has_details = (i == 0);
      rows.push_back(r);
    }
    logger.write(model::KernelEventBatchModel(rows, sid, static_cast<uint64_t>(batch)));
    KernelDetailRow d;
    d.corr_id = rows[0].corr_id;
    d.session_id = sid;
    d.grid_x = 256;
    d.grid_y = d.grid_z = 1;
    d.block_x = 128;
    d.block_y = d.block_z = 1;
    d.occupancy = d.reg_occupancy = d.smem_occupancy = d.warp_occupancy = d.block_occupancy = 0.5f;
    std::strcpy(d.limiting_resource, "registers");
    d.max_active_blocks = 2;
    d.user_scope = "epoch|void vecAdd(float*, float*, int)";
    logger.write(model::KernelDetailModel(d));
  }
  std::vector<ScopeBatchRow> end{{t0 + 900000000, 1, 1, 1, 0}};
  logger.write(model::ScopeEventBatchModel(end, sid, 2));
  std::vector<DeviceMetricBatchRow> metrics(2);
  metrics[0].ts_ns = t0;
  metrics[1].ts_ns = t0 + 1000000000;
  metrics[0].power_mw = metrics[1].power_mw = 100000;
  logger.write(model::DeviceMetricBatchModel(metrics, sid, 1));
  ShutdownEvent down{7, "train", sid, t0 + 2000000000};
  logger.write(model::ShutdownEventModel(down));
  logger.close();

  bool rotated = false, compressed = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    rotated |= name.rfind("train.device.1.log", 0) == 0;
    compressed |= name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
  }
  ASSERT_TRUE(rotated);
  ASSERT_TRUE(compressed);

  report::TextReport::Options o;
  o.log_dir = dir.path();
  o.file_prefix = "train";
  report::TextReport r(o);
  EXPECT_TRUE(r.problems().empty());
  const std::string text = r.generate();
  EXPECT_EQ(lineWith(text, "  Application:"), "  Application:          train");
  EXPECT_EQ(lineWith(text, "  Duration:"), "  Duration:             2.00 s");
  EXPECT_EQ(lineWith(text, "    Compute:"), "    Compute:            9.0");
  EXPECT_EQ(lineWith(text, "    Shared Mem/Block:"), "    Shared Mem/Block:   48.0 KB");
  EXPECT_EQ(lineWith(text, "    L2 Cache:"), "    L2 Cache:           50.0 MB");
  EXPECT_EQ(lineWith(text, "  Total Kernels:"), "  Total Kernels:        " + std::to_string(kernels));
  EXPECT_EQ(lineWith(text, "  Unique Kernels:"), "  Unique Kernels:       2");
  EXPECT_NE(lineWith(text, "  epoch "), "");
  EXPECT_EQ(lineWith(text, "    Energy:"), "    Energy:             100.00 J");
  for (const char* fallback : {"unknown", "kernel_", "scope_"})
    EXPECT_EQ(text.find(fallback), std::string::npos) << fallback << "\n" << text;
}

}  // namespace
}  // namespace mervo
