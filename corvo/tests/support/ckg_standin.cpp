/*
 * Runs the servers that tests connect to on the loopback address. One gRPC service answers from a
 * fixture, a second takes calls of whatever method and leaves them open, and a bound socket that
 * does not listen makes connections fail. Both services write down a call before they answer or
 * park it, under a mutex, because handlers run on gRPC's threads while the test reads the list
 * from its own. Each server asks for port 0 and learns the real port while starting, so the port
 * is to be read only after construction.
 */
#include "ckg_standin.hpp"

#include "code_kg.grpc.pb.h"

#include <google/protobuf/text_format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <grpcpp/generic/async_generic_service.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace corvo::test {

namespace {

// A uri that the fixture knows nothing of.
constexpr std::int32_t unknown_error = 1;

// A handler first notes the call, then fills the response, then finishes the reactor. A client
// that has its reply will therefore find the call in calls(). Handlers may run at the same time on
// several gRPC threads: calls_ is guarded by m_, and fixture_ is const and read without a lock.
class Service final : public ::protocol::CodeKG::CallbackService {
public:
    explicit Service(CkgFixture fixture) : fixture_(std::move(fixture)) {}

    // Returns a copy made under the lock, so the caller can walk it while handlers go on
    // appending. Later calls do not show up in a list already taken.
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_);
        return calls_;
    }

private:
    // Finish lets gRPC send the response, so the response must be complete before this is called.
    // The default reactor belongs to the context and is not deleted here. The status is OK even
    // where the response carries a failure code, since file system errors travel inside the
    // message.
    grpc::ServerUnaryReactor* done(grpc::CallbackServerContext* context) {
        auto* reactor = context->DefaultReactor();
        reactor->Finish(grpc::Status::OK);
        return reactor;
    }
    // The order in which handlers get the lock is the order of the list. The lock is dropped on
    // return, before the reply is finished.
    void note(std::string call) {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(call));
    }
    // Fills code and error from the fixture's failure for the uri; true when there is one.
    template <class Response>
    bool failed(const std::string& uri, Response* response) {
        // Looked up before the fixture's contents, so a failure wins over a file with the same
        // uri. With failures holding "u" -> (7, "denied"), a read of "u" answers code 7 and
        // "denied" even if files has "u" too. Without an entry the response stays untouched.
        auto it = fixture_.failures.find(uri);
        if (it == fixture_.failures.end()) return false;
        response->set_code(it->second.first);
        response->set_error(it->second.second);
        return true;
    }
    template <class Response>
    void missing(const std::string& uri, Response* response) {
        // The miss is reported in the message, with the call itself still ending as OK, so a
        // client has to look at code and not only at the gRPC status.
        response->set_code(unknown_error);
        response->set_error("no such uri: " + uri);
    }

    // The handlers can be private because gRPC reaches them through the virtual functions of the
    // generated base class.
    grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context, const ::protocol::PingRequest*,
                                   ::protocol::PingResponse*) override {
        note("Ping");
        return done(context);
    }
    grpc::ServerUnaryReactor* SetUp(grpc::CallbackServerContext* context, const ::protocol::SetUpRequest* request,
                                    ::protocol::SetUpResponse*) override {
        // login_status goes through std::to_string and is recorded as digits, not as a name.
        note("SetUp " + request->user_info().user_id() + " " + std::to_string(request->login_status()));
        return done(context);
    }
    grpc::ServerUnaryReactor* RefreshToken(grpc::CallbackServerContext* context,
                                           const ::protocol::RefreshTokenRequest* request,
                                           ::protocol::RefreshTokenResponse*) override {
        note("RefreshToken " + request->user_id() + " " + request->token());
        return done(context);
    }
    grpc::ServerUnaryReactor* Init(grpc::CallbackServerContext* context, const ::protocol::InitRequest* request,
                                   ::protocol::InitResponse*) override {
        // The opening bracket makes the length 1, so a length above 1 means that an entry is
        // already there and a comma is due. Projects p1 and p2 give "[p1|s1|i1,p2|s2|i2]", and no
        // projects give "[]" once the bracket is closed below.
        std::string projects = "[";
        for (const auto& p : request->projects())
            projects += (projects.size() > 1 ? "," : "") + p.project_id() + "|" + p.storage_path() + "|" + p.ignore_file();
        note("Init " + request->user_id() + " " + projects + "] " + request->user_data_dir());
        return done(context);
    }
    grpc::ServerUnaryReactor* CfsRead(grpc::CallbackServerContext* context, const ::protocol::CfsReadRequest* request,
                                      ::protocol::CfsReadResponse* response) override {
        note("CfsRead " + request->uri() + " " + request->user_id());
        // Three outcomes in order: a scripted failure, the content, or a miss. The test is whether
        // the key exists, so a file with empty content is a successful read and not a miss.
        if (!failed(request->uri(), response)) {
            if (auto it = fixture_.files.find(request->uri()); it != fixture_.files.end())
                response->set_content(it->second);
            else
                missing(request->uri(), response);
        }
        return done(context);
    }
    grpc::ServerUnaryReactor* CfsListDir(grpc::CallbackServerContext* context,
                                         const ::protocol::CfsListDirRequest* request,
                                         ::protocol::CfsListDirResponse* response) override {
        note("CfsListDir " + request->uri() + " " + request->user_id());
        // A directory listed in the fixture with no entries answers with an empty list and no
        // error; only an absent key is a miss. Entries come from a vector and keep the fixture's
        // order, unsorted.
        if (!failed(request->uri(), response)) {
            if (auto it = fixture_.dirs.find(request->uri()); it != fixture_.dirs.end()) {
                for (const auto& [name, is_dir] : it->second) {
                    auto* entry = response->add_entries();
                    entry->set_name(name);
                    entry->set_is_dir(is_dir);
                }
            } else {
                missing(request->uri(), response);
            }
        }
        return done(context);
    }
    grpc::ServerUnaryReactor* CfsResolve(grpc::CallbackServerContext* context,
                                         const ::protocol::CfsResolveRequest* request,
                                         ::protocol::CfsResolveResponse* response) override {
        note("CfsResolve " + request->uri() + " " + request->user_id());
        // The local path is handed out as the fixture has it. The disk is not consulted, so the
        // path need not exist.
        if (!failed(request->uri(), response)) {
            if (auto it = fixture_.resolved.find(request->uri()); it != fixture_.resolved.end())
                response->set_local_path(it->second);
            else
                missing(request->uri(), response);
        }
        return done(context);
    }

    // The fixture's reply in text form, or the status that the method is not implemented.
    template <class Response>
    grpc::ServerUnaryReactor* scripted(grpc::CallbackServerContext* context, const std::string& text,
                                       Response* response) {
        // Unlike the file system methods, failures here show in the gRPC status. The response is
        // parsed before Finish is called, since it may be sent right after.
        auto* reactor = context->DefaultReactor();
        // Empty text stands for "not implemented" and so cannot mean an empty reply. To get a
        // successful reply with no fields set, give text that is not empty but parses to nothing,
        // such as a single space.
        if (text.empty()) {
            reactor->Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method"));
        } else if (!google::protobuf::TextFormat::ParseFromString(text, response)) {
            // Reached when the text does not parse as this method's response type, for example
            // because of a misspelt field name. INTERNAL keeps a mistake in the fixture apart from
            // a method left out on purpose.
            reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "bad fixture"));
        } else {
            reactor->Finish(grpc::Status::OK);
        }
        return reactor;
    }
    // Joins as the project lists do: "a" and "b" give "[a,b]", and no items give "[]".
    static std::string listed(const google::protobuf::RepeatedPtrField<std::string>& items) {
        std::string out = "[";
        for (const auto& i : items) out += (out.size() > 1 ? "," : "") + i;
        return out + "]";
    }

    grpc::ServerUnaryReactor* RetrieveCodeChunk(grpc::CallbackServerContext* context,
                                                const ::protocol::RetrieveCodeChunkRequest* request,
                                                ::protocol::RetrieveCodeChunkResponse* response) override {
        // Noted before the reply is chosen, so a call is recorded even when the fixture has no
        // reply and the client gets UNIMPLEMENTED. This holds for the other scripted methods too.
        note("RetrieveCodeChunk " + request->user_message() + " " + listed(request->folder_paths()) + " " +
             request->user_id());
        return scripted(context, fixture_.code_chunk_reply, response);
    }
    grpc::ServerUnaryReactor* RetrieveEntity(grpc::CallbackServerContext* context,
                                             const ::protocol::RetrieveEntityRequest* request,
                                             ::protocol::RetrieveEntityResponse* response) override {
        note("RetrieveEntity " + request->user_message());
        return scripted(context, fixture_.entity_reply, response);
    }
    grpc::ServerUnaryReactor* RetrieveRelation(grpc::CallbackServerContext* context,
                                               const ::protocol::RetrieveRelationRequest* request,
                                               ::protocol::RetrieveRelationResponse* response) override {
        // Only the number of entities is recorded, not their contents.
        note("RetrieveRelation " + std::to_string(request->entities_by_user_message_size()));
        return scripted(context, fixture_.relation_reply, response);
    }
    grpc::ServerUnaryReactor* GetBuildStatus(grpc::CallbackServerContext* context,
                                             const ::protocol::GetBuildStatusRequest* request,
                                             ::protocol::GetBuildStatusResponse* response) override {
        note("GetBuildStatus " + listed(request->project_ids()));
        return scripted(context, fixture_.build_status_reply, response);
    }
    grpc::ServerUnaryReactor* GetFileOutline(grpc::CallbackServerContext* context,
                                             const ::protocol::GetFileOutlineRequest* request,
                                             ::protocol::GetFileOutlineResponse* response) override {
        note("GetFileOutline " + request->file_path() + " " + request->project_id());
        return scripted(context, fixture_.outline_reply, response);
    }

    grpc::ServerUnaryReactor* CursorMove(grpc::CallbackServerContext* context,
                                         const ::protocol::CursorMoveRequest* request,
                                         ::protocol::CursorMoveResponse*) override {
        note("CursorMove " + request->project_id() + " " + request->file() + " " + std::to_string(request->line()) +
             " " + request->user_id() + " " + request->version());
        return done(context);
    }
    // Shared by the four document methods, which differ only in the name they pass. The two ways a
    // request can name files are recorded side by side: file_paths "/a" and one file "/b" in
    // project "/p" from user u1 give "DocumentCreate [/a] [/b|/p] u1". The response stays at its
    // defaults.
    grpc::ServerUnaryReactor* document(grpc::CallbackServerContext* context, std::string method,
                                       const ::protocol::DocumentRequest* request) {
        std::string files = "[";
        for (const auto& f : request->files())
            files += (files.size() > 1 ? "," : "") + f.file_path() + "|" + f.project_path();
        note(method + " " + listed(request->file_paths()) + " " + files + "] " + request->user_id());
        return done(context);
    }
    grpc::ServerUnaryReactor* DocumentCreate(grpc::CallbackServerContext* context,
                                             const ::protocol::DocumentRequest* request,
                                             ::protocol::DocumentResponse*) override {
        return document(context, "DocumentCreate", request);
    }
    grpc::ServerUnaryReactor* DocumentChange(grpc::CallbackServerContext* context,
                                             const ::protocol::DocumentRequest* request,
                                             ::protocol::DocumentResponse*) override {
        return document(context, "DocumentChange", request);
    }
    grpc::ServerUnaryReactor* DocumentDelete(grpc::CallbackServerContext* context,
                                             const ::protocol::DocumentRequest* request,
                                             ::protocol::DocumentResponse*) override {
        return document(context, "DocumentDelete", request);
    }
    grpc::ServerUnaryReactor* DocumentSelect(grpc::CallbackServerContext* context,
                                             const ::protocol::DocumentRequest* request,
                                             ::protocol::DocumentResponse*) override {
        return document(context, "DocumentSelect", request);
    }
    grpc::ServerUnaryReactor* CancelIndex(grpc::CallbackServerContext* context,
                                          const ::protocol::CancelIndexRequest* request,
                                          ::protocol::CancelIndexResponse* response) override {
        note("CancelIndex " + request->project_id() + " " + request->user_id());
        // Succeeds for whatever project id is sent; the fixture has no say in it.
        response->set_succeed(true);
        return done(context);
    }
    grpc::ServerUnaryReactor* DeleteIndex(grpc::CallbackServerContext* context,
                                          const ::protocol::DeleteIndexRequest* request,
                                          ::protocol::DeleteIndexResponse* response) override {
        note("DeleteIndex " + request->project_id() + " " + request->user_id());
        // The check for empty text has to come first, because scripted() would turn it into
        // UNIMPLEMENTED, while this method defaults to success.
        if (!fixture_.delete_index_reply.empty()) return scripted(context, fixture_.delete_index_reply, response);
        response->set_succeed(true);
        return done(context);
    }
    grpc::ServerUnaryReactor* InitVirtualProjects(grpc::CallbackServerContext* context,
                                                  const ::protocol::InitVirtualProjectsRequest* request,
                                                  ::protocol::InitVirtualProjectsResponse* response) override {
        std::string projects = "[";
        for (const auto& p : request->projects()) projects += (projects.size() > 1 ? "," : "") + p.project_id() + "|" + p.uri();
        // The flag is spelled out as true or false, unlike login_status in SetUp, which is a
        // number.
        note("InitVirtualProjects " + projects + "] " + (request->load_files_from_fs() ? "true" : "false") + " " +
             request->user_id());
        return scripted(context, fixture_.virtual_projects_reply, response);
    }
    grpc::ServerUnaryReactor* GetDocumentsIndexStatus(grpc::CallbackServerContext* context,
                                                      const ::protocol::GetDocumentsIndexStatusRequest* request,
                                                      ::protocol::GetDocumentsIndexStatusResponse* response) override {
        note("GetDocumentsIndexStatus " + listed(request->project_ids()));
        return scripted(context, fixture_.documents_index_status_reply, response);
    }
    grpc::ServerUnaryReactor* RetrieveDocChunk(grpc::CallbackServerContext* context,
                                               const ::protocol::RetrieveDocChunkRequest* request,
                                               ::protocol::RetrieveDocChunkResponse* response) override {
        note("RetrieveDocChunk " + listed(request->team_document_ids()) + " " + request->query() + " " +
             std::to_string(request->top_k()) + " " + request->user_id());
        return scripted(context, fixture_.doc_chunk_reply, response);
    }
    grpc::ServerUnaryReactor* IsCKGEnabledForNonWorkspaceScenario(
        grpc::CallbackServerContext* context, const ::protocol::IsCkgEnabledForNonWorkspaceScenarioRequest* request,
        ::protocol::IsCkgEnabledForNonWorkspaceScenarioResponse* response) override {
        note("IsCKGEnabledForNonWorkspaceScenario " + request->user_id());
        return scripted(context, fixture_.enabled_reply, response);
    }
    grpc::ServerUnaryReactor* RetrieveRelevantSnippet(grpc::CallbackServerContext* context,
                                                      const ::protocol::RetrieveRelevantSnippetRequest* request,
                                                      ::protocol::RetrieveRelevantSnippetResponse* response) override {
        // Fields are joined by single spaces without quoting, so a query with spaces cannot be
        // split off again; compare the whole line. An empty field leaves two spaces in a row, and
        // a request without a current editor ends the line with a space, since protobuf then
        // yields an empty path.
        note("RetrieveRelevantSnippet " + request->project_id() + " " + request->user_query() + " " +
             request->version() + " " + request->user_id() + " " + request->session_id() + " " +
             request->current_editor().file_path());
        return scripted(context, fixture_.snippet_reply, response);
    }

    const CkgFixture fixture_;
    // Mutable so that the const calls() can lock it.
    mutable std::mutex m_;
    std::vector<std::string> calls_;
};

}  // namespace

// Members are destroyed in reverse order, so server goes before the service it points to; keep
// service declared first. Port 0 in the address lets the system choose, and BuildAndStart writes
// the choice into port.
struct CkgStandIn::Impl {
    explicit Impl(CkgFixture fixture) : service(std::move(fixture)) {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterService(&service);
        server = builder.BuildAndStart();
    }
    // Without a deadline, Shutdown waits for running calls to end. That is fine here because
    // handlers finish their reactor before they return.
    ~Impl() { server->Shutdown(); }

    Service service;
    int port = 0;
    std::unique_ptr<grpc::Server> server;
};

CkgStandIn::CkgStandIn(CkgFixture fixture) : impl_(std::make_unique<Impl>(std::move(fixture))) {}

// Defined here and not in the header, where Impl is incomplete and unique_ptr could not delete it.
CkgStandIn::~CkgStandIn() = default;

int CkgStandIn::port() const { return impl_->port; }

std::vector<std::string> CkgStandIn::calls() const { return impl_->service.calls(); }

}  // namespace corvo::test

namespace corvo::test {

namespace {

// A generic service receives calls as raw bytes with the method's path, so it needs no message
// types and takes methods of whatever service the client calls. Paths have gRPC's form
// "/package.Service/Method".
class MuteService final : public grpc::CallbackGenericService {
public:
    std::vector<std::string> paths() const {
        std::lock_guard lock(m_);
        return paths_;
    }

private:
    // One object per call, which owns itself: it is made with new in CreateReactor and lives until
    // OnDone. The request buffer is a member because the read completes after the constructor has
    // returned.
    class Reactor final : public grpc::ServerGenericBidiReactor {
    public:
        Reactor() { StartRead(&request_); }
        // Does nothing on purpose: no reply, no further read and no Finish, which leaves the
        // client waiting.
        void OnReadDone(bool) override {}
        // The only place where the call is finished, run on the client's cancel or on a forced
        // server shutdown. Without it OnDone would not come, the reactor would leak and the
        // shutdown would keep waiting.
        void OnCancel() override { Finish(grpc::Status::CANCELLED); }
        // gRPC's last callback for the call, after which it no longer uses the reactor, so this is
        // the point where deleting is allowed.
        void OnDone() override { delete this; }

    private:
        grpc::ByteBuffer request_;
    };
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        {
            // The path is recorded before the reactor exists, so a call is in the list by the time
            // it is being held open. The inner block drops the lock before the allocation.
            std::lock_guard lock(m_);
            paths_.push_back(context->method());
        }
        return new Reactor;
    }
    mutable std::mutex m_;
    std::vector<std::string> paths_;
};

}  // namespace

// Laid out like the Impl above, with service outliving server, but shut down with a deadline of
// now. An unlimited Shutdown would wait for calls that do not end by themselves; the deadline
// cancels them, which runs OnCancel in each reactor.
struct MuteCkgServer::Impl {
    Impl() {
        grpc::ServerBuilder builder;
        builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
        builder.RegisterCallbackGenericService(&service);
        server = builder.BuildAndStart();
    }
    // Calls still open are cancelled at once.
    ~Impl() { server->Shutdown(std::chrono::system_clock::now()); }

    MuteService service;
    int port = 0;
    std::unique_ptr<grpc::Server> server;
};

MuteCkgServer::MuteCkgServer() : impl_(std::make_unique<Impl>()) {}
MuteCkgServer::~MuteCkgServer() = default;
std::string MuteCkgServer::target() const { return "127.0.0.1:" + std::to_string(impl_->port); }
std::vector<std::string> MuteCkgServer::paths() const { return impl_->service.paths(); }

// Binding without a call to listen is what holds the port while connections to it are refused.
RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the system pick a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind takes the size as a value, but getsockname reads it as the room available and writes
    // back the length used, so it must be set beforehand.
    socklen_t size = sizeof address;
    // Evaluated left to right: bind runs only on a valid socket, and getsockname only after bind,
    // when address can be overwritten with the port that was chosen.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // A destructor does not run for an object whose constructor throws, so the socket has to
        // be closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot reserve a port");
    }
    // The port is in network byte order. Port 8080 is 0x1F90; read without ntohs on a
    // little-endian machine it would come out as 0x901F, or 36895.
    port_ = ntohs(address.sin_port);
}

// Releases the port for others. The constructor throws instead of leaving fd_ negative, and
// copying is deleted, so a valid socket is closed exactly once.
RefusingPort::~RefusingPort() { ::close(fd_); }

}  // namespace corvo::test
