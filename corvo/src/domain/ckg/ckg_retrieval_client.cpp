/*
 * Provides the single retrieval client slot that the whole process shares.
 */
#include "domain/ckg/ckg_retrieval_client.hpp"

#include "domain/ckg/ckg_calls.hpp"

namespace corvo::ckg {

// The slot is built from shared_client_retrieval() on the first call; C++ makes that
// initialization happen once, even with concurrent callers.
CkgClientSlot& ckg_client_slot() {
    static CkgClientSlot slot(shared_client_retrieval());
    return slot;
}

}  // namespace corvo::ckg
