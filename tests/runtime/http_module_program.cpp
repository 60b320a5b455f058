// Two sessions with a backend URL whose port refuses, in one process.
//   http_module_program <log_dir> [upload]
// "upload" also asks for upload and a remote configuration.
#include <string>

#include <mervo/mervo.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const bool upload = argc > 2 && std::string(argv[2]) == "upload";
    for (int i = 0; i < 2; ++i) {
        mervo::InitOptions o;
        o.app_name = "http_module";
        o.log_path = std::string(argv[1]) + "/run" + std::to_string(i) + ".log";
        o.backend = mervo::BackendKind::None;
        o.profiling_engine = mervo::ProfilingEngine::None;
        o.backend_url = "http://127.0.0.1:9";
        if (upload) {
            o.api_key = "k";
            o.config_name = "c";
            o.remote_upload = true;
        }
        if (!mervo::init(o)) return 1;
        mervo::shutdown();
    }
    return 0;
}
