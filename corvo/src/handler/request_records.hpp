#pragma once
// The request records as handlers name them: the envelope both transports decode, and the custom
// model record found inside request data.

#include "domain/records/model/custom_model.hpp"
#include "infrastructure/protocol/request_records.hpp"

namespace corvo::handler {

using protocol::ClientInfo;
using protocol::ContentSecurityRuleDetailDto;
using protocol::ContentSecurityRuleDto;
using protocol::decode_request_from_text;
using protocol::decode_request_from_value;
using protocol::default_region;
using protocol::EnterpriseInfo;
using protocol::IntCode;
using protocol::LoginScope;
using protocol::Request;
using protocol::SceneCode;
using protocol::StringOrNumber;
using protocol::TerminalInfo;
using protocol::TerminalInfoItem;
using protocol::TwoCode;
using protocol::UserInfo;

using model::ConfigSource;
using model::CustomModel;
using model::PersistCustomModelMeta;
using model::RawChatFunction;

}  // namespace corvo::handler
