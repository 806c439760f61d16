// The user configuration service over a real agent database: first reads of a new user, the
// incidental part and the file-operation switch.

#include "fixture.hpp"

#include "../dal/suite_database.hpp"

#include "domain/user_configuration/configuration_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace corvo::handler {
namespace {

namespace uc = user_configuration;
using testing::run;

class PanelCoreMemory final : public memory::CoreMemoryService {
public:
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(boost::json::value) override {
        co_return boost::json::value(nullptr);
    }
    boost::asio::awaitable<memory::CoreMemoryIncidentalConfiguration> get_core_memory_incidental_configuration(
        chat::AgentContext) override {
        co_return memory::CoreMemoryIncidentalConfiguration{true, false, {{"model-a", std::nullopt}}};
    }
};

// Hands every call to the real repository; the fakes below change one of them.
class ForwardingRepository : public uc::ConfigurationRepository {
public:
    explicit ForwardingRepository(std::shared_ptr<uc::ConfigurationRepository> inner) : inner_(std::move(inner)) {}
    boost::asio::awaitable<uc::EntityResult> create(uc::UserConfigurationEntity e) override {
        auto r = co_await inner_->create(std::move(e));
        co_return r;
    }
    boost::asio::awaitable<uc::EntityResult> update(uc::UserConfigurationEntity e) override {
        auto r = co_await inner_->update(std::move(e));
        co_return r;
    }
    boost::asio::awaitable<uc::EntityResult> get_by_user_id(chat::AgentContext c, std::string id) override {
        auto r = co_await inner_->get_by_user_id(c, std::move(id));
        co_return r;
    }
    boost::asio::awaitable<uc::EntityResult> build_incidental_system_configuration(chat::AgentContext c,
                                                                                  std::string id) override {
        auto r = co_await inner_->build_incidental_system_configuration(c, std::move(id));
        co_return r;
    }

protected:
    std::shared_ptr<uc::ConfigurationRepository> inner_;
};

// Answers "not found" to the first `misses` reads, as when two first reads of a user run at once and
// both look before either has stored the row; everything else goes to the real repository.
class LateRepository final : public ForwardingRepository {
public:
    LateRepository(std::shared_ptr<uc::ConfigurationRepository> inner, int misses)
        : ForwardingRepository(std::move(inner)), misses_(misses) {}
    boost::asio::awaitable<uc::EntityResult> get_by_user_id(chat::AgentContext c, std::string id) override {
        if (misses_ > 0) {
            --misses_;
            co_return std::unexpected(uc::ConfigurationError{
                uc::ConfigurationError::Kind::infrastructure, "",
                {ServiceError::Kind::not_found, "", "User UserConfigurationEntity Not Found", id, 4040}});
        }
        auto r = co_await inner_->get_by_user_id(c, std::move(id));
        co_return r;
    }

private:
    int misses_;
};

class ConfigurationService : public dal_test::AgentDbSuite<ConfigurationService> {
protected:
    std::shared_ptr<uc::ConfigurationRepositoryImpl> repository() {
        return std::make_shared<uc::ConfigurationRepositoryImpl>(
            *db_, std::make_shared<memory::ShallowMementoServiceImpl>(), std::make_shared<PanelCoreMemory>());
    }
    chat::AgentContext context_of(std::string user) {
        chat::AgentContext c;
        c.user_info.user_id = std::move(user);
        return c;
    }
};

TEST_F(ConfigurationService, TwoFirstReadsOfANewUserBothSucceed) {
    // two services, as the first would answer the second read from what it holds
    auto late = std::make_shared<LateRepository>(repository(), 2);
    uc::ConfigurationServiceImpl service(late), other(late);
    auto context = context_of("new-user");
    auto first = run(service.get_conf_by_user_id(context, "new-user"));
    auto second = run(other.get_conf_by_user_id(context, "new-user"));
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(first->uc_id, second->uc_id);

    // the same with the incidental part: the second read returns the stored row with it
    uc::ConfigurationServiceImpl incidental(std::make_shared<LateRepository>(repository(), 0));
    auto with = run(incidental.get_conf_by_user_id_with_incidental_system_configuration(context, "new-user"));
    ASSERT_TRUE(with && with->isc);
    EXPECT_EQ(with->isc->shallow_memento_string_limit, 2000u);
    EXPECT_TRUE(with->isc->core_memory.should_display_core_memory_memory_panel);
    EXPECT_EQ(json::to_text(json::encode(*with->isc)),
              R"({"shallow_memento_string_limit":2000,"core_memory":{"should_display_core_memory_memory_panel":true,)"
              R"("is_all_model_enabled":false,"enabled_model_names":[{"name":"model-a","icon":null}]}})");
}

TEST_F(ConfigurationService, ConcurrentFirstReadsOnTheRealRepository) {
    auto service = std::make_shared<uc::ConfigurationServiceImpl>(repository());
    auto context = context_of("racer");
    auto a = boost::asio::co_spawn(base::task_runtime().executor(), service->get_conf_by_user_id(context, "racer"),
                                   boost::asio::use_future);
    auto b = boost::asio::co_spawn(base::task_runtime().executor(), service->get_conf_by_user_id(context, "racer"),
                                   boost::asio::use_future);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra) << ra.error().text();
    ASSERT_TRUE(rb) << rb.error().text();
    EXPECT_EQ(ra->uc_id, rb->uc_id);
}

TEST_F(ConfigurationService, FileOperationsOutsideTheWorkspace) {
    uc::ConfigurationServiceImpl service(repository());
    auto context = context_of("files");
    EXPECT_FALSE(run(uc::is_file_op_outside_workspace_enabled(service, context)));
    auto both = uc::default_configuration();
    both.file_op_outside_workspace.available = true;
    ASSERT_TRUE(run(service.update(context, uc::UserConfigurationEntity::make(std::nullopt, "files", both))));
    EXPECT_TRUE(run(uc::is_file_op_outside_workspace_enabled(service, context)));
    both.file_op_outside_workspace.enabled = false;
    ASSERT_TRUE(run(service.update(context, uc::UserConfigurationEntity::make(std::nullopt, "files", both))));
    EXPECT_FALSE(run(uc::is_file_op_outside_workspace_enabled(service, context)));

    // a stored document that no longer reads turns the switch off
    both.file_op_outside_workspace.enabled = true;
    ASSERT_TRUE(run(service.update(context, uc::UserConfigurationEntity::make(std::nullopt, "files", both))));
    auto done = run(db_->execute_statement(
        {"UPDATE user_configuration SET configuration = ? WHERE user_id = ?", {std::string("{}"), std::string("files")}}));
    ASSERT_TRUE(done);
    uc::ConfigurationServiceImpl fresh(repository());
    EXPECT_FALSE(run(uc::is_file_op_outside_workspace_enabled(fresh, context)));

    auto created = run(service.create(uc::UserConfigurationEntity::make("uc-given", "someone", {})));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->uc_id, "uc-given");
}

// Counts the reads that reach the table; the first read can have a write through `service` land
// between its SELECT and its answer, as a concurrent update would.
class CountingRepository final : public ForwardingRepository {
public:
    using ForwardingRepository::ForwardingRepository;
    boost::asio::awaitable<uc::EntityResult> get_by_user_id(chat::AgentContext c, std::string id) override {
        ++reads;
        auto r = co_await inner_->get_by_user_id(c, std::move(id));
        if (auto write = std::exchange(write_between, {})) co_await write();
        co_return r;
    }

    int reads = 0;
    std::function<boost::asio::awaitable<void>()> write_between;
};

TEST_F(ConfigurationService, ReadsAreServedFromTheLastRowReadOrWritten) {
    auto counting = std::make_shared<CountingRepository>(repository());
    uc::ConfigurationServiceImpl service(counting);
    auto context = context_of("held");
    auto on = [](bool enabled) {
        auto c = uc::default_configuration();
        c.lint_error_autofix.enabled = enabled;
        return c;
    };
    auto lint = [&] {
        auto found = run(service.get_conf_by_user_id(context, "held"));
        EXPECT_TRUE(found) << found.error().text();
        return found && found->configuration.lint_error_autofix.enabled;
    };
    ASSERT_TRUE(run(service.update(context, uc::UserConfigurationEntity::make(std::nullopt, "held", on(false)))));
    const int after_first_write = counting->reads;
    EXPECT_FALSE(lint());
    EXPECT_FALSE(lint());
    EXPECT_EQ(counting->reads, after_first_write);

    ASSERT_TRUE(run(service.update(context, uc::UserConfigurationEntity::make(std::nullopt, "held", on(true)))));
    EXPECT_TRUE(lint());

    // a read whose row was selected before a write ended keeps nothing: the next read sees the write
    uc::ConfigurationServiceImpl racing(counting);
    counting->write_between = [&]() -> boost::asio::awaitable<void> {
        auto r = co_await racing.update(context, uc::UserConfigurationEntity::make(std::nullopt, "held", on(false)));
        EXPECT_TRUE(r);
    };
    auto stale = run(racing.get_conf_by_user_id(context, "held"));
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->configuration.lint_error_autofix.enabled);
    auto fresh = run(racing.get_conf_by_user_id(context, "held"));
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->configuration.lint_error_autofix.enabled);
}

}  // namespace
}  // namespace corvo::handler
