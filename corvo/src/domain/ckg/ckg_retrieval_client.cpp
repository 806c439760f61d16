#include "domain/ckg/ckg_retrieval_client.hpp"

namespace corvo::ckg {

CkgClientSlot& ckg_client_slot() {
    static CkgClientSlot slot;
    return slot;
}

}  // namespace corvo::ckg
