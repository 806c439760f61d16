/*
 * Before each test the fixture swaps the process-wide event sink and privacy mode source for its
 * own, and afterwards it takes both out, so emitters need no hooks for tests. The sink appends
 * route and record under a mutex to a buffer held by shared pointer, and sent() copies that buffer
 * out for the checks. A subclass with its own SetUp or TearDown has to call the base one, or the
 * sink is never installed or stays in place after the test.
 */
#pragma once
// Captures the records the emitters hand over, in place of the collectors, and sets the privacy
// mode for the test.

#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace corvo::telemetry_test {

class FixedPrivacyMode final : public telemetry::PrivacyModeSource {
public:
    explicit FixedPrivacyMode(telemetry::PrivacyMode mode) : mode_(mode) {}
    telemetry::PrivacyMode privacy_mode(const telemetry::DrelmEventContext*) const override { return mode_; }

private:
    telemetry::PrivacyMode mode_;
};

struct SentEvent {
    telemetry::DrelmRoute route;
    boost::json::object record;

    // at() and as_object() throw when a key is missing or holds another kind of value, so a
    // malformed record fails the test instead of reading as empty. The references point into this
    // event and must not outlive it.
    const boost::json::object& payload() const { return record.at("payload").as_object(); }
    const boost::json::object& categories() const { return payload().at("categories").as_object(); }
    const boost::json::object& metrics() const { return payload().at("metrics").as_object(); }
    const boost::json::object& common() const { return record.at("common").as_object(); }
    const boost::json::object& context() const { return common().at("context").as_object(); }
    std::string name() const { return std::string(payload().at("name").as_string()); }
};

class CapturingTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_mode(telemetry::PrivacyMode::off);
        // The sink owns what it records: a background task of the code under test may still send
        // an event while the test ends.
        telemetry::set_drelm_event_sink([captured = captured_](telemetry::DrelmRoute route, boost::json::object record) {
            std::lock_guard lock(captured->m);
            captured->sent.push_back({route, std::move(record)});
        });
    }
    void TearDown() override {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    void set_mode(telemetry::PrivacyMode mode) {
        telemetry::set_privacy_mode_source(std::make_shared<FixedPrivacyMode>(mode));
    }
    // Copies under the lock, so a late event from another thread cannot move the elements a test
    // is reading.
    std::vector<SentEvent> sent() {
        std::lock_guard lock(captured_->m);
        return captured_->sent;
    }
    // Boost.JSON keeps insertion order while nothing is erased, so comparing this list also checks
    // the order of the fields.
    static std::vector<std::string> keys(const boost::json::object& o) {
        std::vector<std::string> out;
        for (const auto& [k, v] : o) out.emplace_back(k);
        return out;
    }

    static telemetry::DrelmEventContext context_with_scope(std::string scope) {
        telemetry::DrelmEventContext ctx;
        ctx.user_info.user_id = "u-1";
        ctx.user_info.name = "Ann";
        ctx.user_info.scope = std::move(scope);
        ctx.connect_session_id = "conn-1";
        return ctx;
    }

private:
    struct Captured {
        std::mutex m;
        std::vector<SentEvent> sent;
    };
    std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

}  // namespace corvo::telemetry_test
