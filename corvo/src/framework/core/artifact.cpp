#include "framework/core/artifact.hpp"

#include "corvo/base/random.hpp"

namespace corvo::framework::core {

Artifact new_artifact(std::string name, std::string description) {
    return Artifact{base::uuid_v4(), std::move(name), std::move(description), {}, std::nullopt};
}

Artifact with_part(Artifact artifact, Part part) {
    artifact.parts.push_back(std::move(part));
    return artifact;
}

}  // namespace corvo::framework::core

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::core::Part, Part);
