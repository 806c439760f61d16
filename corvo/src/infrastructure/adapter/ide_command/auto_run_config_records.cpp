#include "infrastructure/adapter/ide_command/auto_run_config_records.hpp"

namespace corvo::ide_command {

std::string_view auto_run_mode_as_str(AutoRunMode mode) {
    switch (mode) {
        case AutoRunMode::alwaysAsk: return "alwaysAsk";
        case AutoRunMode::whitelist: return "whitelist";
        case AutoRunMode::blacklist: return "blacklist";
        case AutoRunMode::alwaysRun: return "alwaysRun";
    }
    return "alwaysAsk";
}

std::string_view auto_run_flag_as_str(AutoRunFlag flag) {
    return flag == AutoRunFlag::alwaysRun ? "alwaysRun" : "alwaysAsk";
}

std::string_view file_op_mode_as_str(FileOpMode mode) {
    switch (mode) {
        case FileOpMode::alwaysAsk: return "alwaysAsk";
        case FileOpMode::whitelist: return "whitelist";
        case FileOpMode::alwaysRun: return "alwaysRun";
    }
    return "whitelist";
}

}  // namespace corvo::ide_command

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::AutoRunConfigFlagV2);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::AutoRunCommandsConfigV2);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::FileOpConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::AutoRunConfig);
