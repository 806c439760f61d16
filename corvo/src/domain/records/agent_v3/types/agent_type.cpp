/*
 * Converts between AgentType and its text through the names Boost.Describe holds, so an enumerator
 * left out of BOOST_DESCRIBE_ENUM could not be read and would be written as empty text.
 */
#include "domain/records/agent_v3/types/agent_type.hpp"

#include <boost/mp11/algorithm.hpp>
#include <boost/describe/enum_to_string.hpp>

namespace corvo::agent_v3 {

std::optional<AgentType> agent_type_from_str(std::string_view name) {
    std::optional<AgentType> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<AgentType>>([&](auto D) {
        if (!found && name == D.name) found = D.value;
    });
    return found;
}

std::string_view agent_type_as_str(AgentType type) { return boost::describe::enum_to_string(type, ""); }

}  // namespace corvo::agent_v3
