#include "infrastructure/dal/initializer.hpp"

#include "infrastructure/dal/backup.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/recovery.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"

#include "corvo/base/log.hpp"

namespace corvo::dal {

std::string_view InitializerStage::name() const {
    switch (state.index()) {
        case 0: return "init";
        case 1: return "recover";
        case 2: return "init_after_recover";
        default: return "finish";
    }
}

std::string InitializerError::display() const {
    std::string prefix = kind == Kind::RecoveryFailed ? "original error: " : "error after recover, original error: ";
    return prefix + first_error->display() + ", recover database failed, " + step_error.display();
}

asio::awaitable<std::expected<void, InitializerError>> initialize_with_recovery(DatabaseInitializer initializer) {
    auto timer = telemetry::start_drelm_timer();
    auto machine_id = telemetry::custom_machine_id();
    std::optional<InitializerError> failure;
    std::string failed_stage;

    while (!std::holds_alternative<InitializerStage::Finish>(initializer.stage.state) && !failure) {
        auto& state = initializer.stage.state;
        if (std::holds_alternative<InitializerStage::Init>(state)) {
            std::string path = initializer.db_path, key = initializer.key;
            auto opened = co_await init_database(std::move(path), std::move(key));
            if (opened) {
                state = InitializerStage::Finish{};
            } else {
                state = InitializerStage::Recover{std::make_shared<const SqlError>(std::move(opened.error()))};
            }
        } else if (auto* recover = std::get_if<InitializerStage::Recover>(&state)) {
            auto first = recover->first_error;
            std::string path = initializer.db_path, recovery = initializer.recovery_db_path, key = initializer.key;
            auto recovered = co_await recover_database(std::move(path), std::move(recovery), std::move(key));
            if (recovered) {
                state = InitializerStage::InitAfterRecover{first};
            } else {
                CORVO_LOG_ERROR("[Corvo Server] Failed to recover database: {}", recovered.error().display());
                failed_stage = initializer.stage.name();
                failure = InitializerError{InitializerError::Kind::RecoveryFailed, first, std::move(recovered.error())};
            }
        } else if (auto* reinit = std::get_if<InitializerStage::InitAfterRecover>(&state)) {
            auto first = reinit->first_error;
            std::string path = initializer.db_path, key = initializer.key;
            auto opened = co_await init_database(std::move(path), std::move(key));
            if (opened) {
                state = InitializerStage::Finish{};
            } else {
                CORVO_LOG_ERROR("[Corvo Server] Failed to initialize recovered database: {}", opened.error().display());
                failed_stage = initializer.stage.name();
                failure = InitializerError{InitializerError::Kind::ReinitFailed, first, std::move(opened.error())};
            }
        }
    }

    if (failure) {
        telemetry::end_drelm_event_without_context(
            timer, {std::string(telemetry::kesto_corvo_db_error), {failure->step_error.display(), 1, failed_stage, machine_id}});
        co_return std::unexpected(std::move(*failure));
    }

    start_backup_task(initializer.db_path, initializer.backup_db_path, initializer.key);
    start_size_report_task(initializer.db_path);
    telemetry::end_drelm_event_without_context(timer, {std::string(telemetry::kesto_corvo_db_init), {"", 0, "init", machine_id}});
    co_return std::expected<void, InitializerError>{};
}

}  // namespace corvo::dal
