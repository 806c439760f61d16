// The service handlers through corvo-host. Skill import: packages made by python3 (deflate, bzip2 and a zstd
// entry framed by hand) served by a local back end, installed into a folder, listed as collections,
// and their temporary folders removed; bounds, links and climbing entries refused. Multimodal:
// local files as data URLs, writes and their failures, refused requests. Sandbox: status, configurations,
// a command run inside, refused requests.
#include "../support/fifo_rescuer.hpp"
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;
using http_test::MockBackend;

// Writes a ZIP archive by hand, so that every entry's method, mode and bytes are the test's.
constexpr std::string_view skill_zip_maker = R"PY(import json, struct, sys, zlib, bz2
def zstd_raw(data):
    assert len(data) < 256
    hdr = struct.pack('<IBB', 0xFD2FB528, 0x20, len(data))
    blk = 1 | (len(data) << 3)
    return hdr + bytes([blk & 0xff, (blk >> 8) & 0xff, (blk >> 16) & 0xff]) + data
spec = json.load(open(sys.argv[1]))
out = bytearray(); central = bytearray()
for e in spec:
    name = e['name'].encode(); data = bytes.fromhex(e['hex']) * e['repeat']
    m = e.get('method', 'deflate')
    if name.endswith(b'/'): m = 'stored'
    if m == 'deflate':
        c = zlib.compressobj(9, zlib.DEFLATED, -15); comp = c.compress(data) + c.flush(); code = 8; ver = 20
    elif m == 'bzip2': comp = bz2.compress(data); code = 12; ver = 46
    elif m == 'zstd': comp = zstd_raw(data); code = 93; ver = 63
    else: comp = data; code = 0; ver = 10
    mode = e.get('mode', 0o40755 if name.endswith(b'/') else 0o100644)
    crc = zlib.crc32(data) & 0xffffffff
    off = len(out)
    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, ver, 0, code, 0, 0x21, crc, len(comp), len(data), len(name), 0) + name + comp
    central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (3 << 8) | ver, ver, 0, code, 0, 0x21, crc, len(comp), len(data),
                           len(name), 0, 0, 0, 0, (mode << 16) & 0xffffffff, off) + name
cd = len(out); out += central
out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(spec), len(spec), len(central), cd, 0)
open(sys.argv[2], 'wb').write(out)
)PY";

// One archive entry as the Python maker reads it from the spec. Every field after the name has a
// default, so a folder needs no more than {"pack/"} and a text file no more than its name and
// data.
struct SkillEntry {
    std::string name;
    std::string data = "";
    std::string method = "deflate";
    int mode = 0;        // 0: 0644 for files, 0755 for folders (names ending in "/")
    // The maker multiplies data by this number, which keeps the spec small: 1000 bytes repeated
    // 40000 times unpack to 40,000,000 bytes.
    int repeat = 1;
};

// Builds an archive by writing the entries to a JSON spec, running the Python maker on it and
// reading the result back as bytes. The folder work must exist already, and the script, specs and
// archives stay in it until the test's folder goes.
std::string skill_zip(const fs::path& work, const std::vector<SkillEntry>& entries) {
    // Counts over all calls in the process, so a test that makes several archives in one folder
    // gets spec1.json, spec2.json and so on, and no call overwrites an earlier one.
    static int made = 0;
    const auto script = work / "mkzip.py";
    // Written once for each work folder. The unnamed stream closes at the end of the statement, so
    // the whole script is on disk before python3 opens it.
    if (!fs::exists(script)) std::ofstream(script) << skill_zip_maker;
    json::array spec;
    for (const auto& e : entries) {
        std::string hex;
        // Hex carries any bytes through JSON, even a whole nested ZIP: "PK" becomes 504b. Going
        // through unsigned char keeps bytes above 0x7f at two digits, where a signed char could
        // format as a negative number.
        for (unsigned char c : e.data) hex += fmt::format("{:02x}", c);
        json::object o{{"name", e.name}, {"hex", hex}, {"method", e.method}, {"repeat", e.repeat}};
        // A mode of 0 is left out so that the maker picks its default from the name. A mode that
        // is given must hold the file type bits too, as in 0100755 for a regular file or 0120777
        // for a link, because the maker stores it as it is.
        if (e.mode) o["mode"] = e.mode;
        spec.push_back(std::move(o));
    }
    const auto n = std::to_string(++made);
    const auto spec_path = work / ("spec" + n + ".json");
    const auto zip_path = work / ("archive" + n + ".zip");
    std::ofstream(spec_path) << json::serialize(spec);
    const auto command = "python3 '" + script.string() + "' '" + spec_path.string() + "' '" + zip_path.string() + "'";
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void. When
    // python3 fails, the command is printed and the test goes on to read the archive.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_text(zip_path);
}

// A reply that sends the whole archive in one chunk and without delay.
http_test::Step skill_body(std::string bytes) {
    http_test::Step step;
    step.headers = {{"Content-Type", "application/zip"}};
    step.chunks = {{std::chrono::milliseconds(0), std::move(bytes)}};
    return step;
}

// A host whose system temporary folder is a fresh one of its own.
struct SkillImportRig {
    // The order of the members matters. The two paths below are built from work, so it must come
    // first, and members are destroyed in reverse, so the host goes before the back end it
    // downloads from and the folder it writes to.
    TempDir work;
    fs::path temp = work.path() / "tmp";
    // The rig does not create this folder, so the first install of a test has to make it unless
    // the test did so itself.
    fs::path target = work.path() / "skills";
    MockBackend backend;
    std::unique_ptr<IpcHost> host;
    // Raised before use, so the first request has id 1 and each later one an id of its own.
    int id = 0;

    // The temporary folder must exist before the host starts, and TMPDIR is set last, so it
    // replaces any value the test passed in env.
    explicit SkillImportRig(std::map<std::string, std::string> env = {}) {
        fs::create_directories(temp);
        env["TMPDIR"] = temp.string();
        host = std::make_unique<IpcHost>(std::move(env));
    }
    // Sends one skill_import request and parses the text of the reply. A reply that is not JSON
    // fails the test with that text and gives a null value, because the parse reports through ec
    // and does not throw.
    json::value call(const std::string& method, json::value data) {
        auto text = reply_of(*host, ++id, user_request("skill_import", method, std::move(data)));
        boost::system::error_code ec;
        auto v = json::parse(text, ec);
        EXPECT_FALSE(ec) << text;
        return v;
    }
    // Scripts the back end before making the call, so the archive is waiting when the host asks
    // for it. The skill_id names the installed folder only when the package has no wrapper folder
    // to take the name from.
    json::value extract(std::string bytes, const std::string& skill_id, bool overwrite = false) {
        backend.script({skill_body(std::move(bytes))});
        return call("extract_skill_zip", json::object{{"download_url", backend.url() + "/skill.zip"},
                                                      {"skill_id", skill_id},
                                                      {"target_dir", target.string()},
                                                      {"overwrite", overwrite}});
    }
    // What is left in the system temporary folder.
    std::vector<std::string> leftovers() const {
        // Lists the top level only, which is enough: anything left deeper down keeps its parent
        // folder here.
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(temp)) out.push_back(e.path().filename().string());
        return out;
    }
};

// The whole reply expected for a failed import. The outer code stays 0 and the message stays
// "success"; the failure shows only inside data. The error text is serialized as JSON so that
// quotes or backslashes in it are escaped.
json::value failed(const std::string& error) {
    return json::parse(R"({"message":"success","code":0,"data":{"success":false,"target_path":null,"error":)" +
                       json::serialize(json::value(error)) + "}}");
}
// The counterpart of failed() for an install that worked: target_path is the folder of the skill
// itself, not the folder that holds the skills. Comparing JSON objects ignores the order of keys,
// so the order written here does not matter.
json::value installed(const fs::path& path) {
    return json::parse(R"({"message":"success","code":0,"data":{"success":true,"target_path":)" +
                       json::serialize(json::value(path.string())) + R"(,"error":null}})");
}

// Runs four packages through one host: a wrapped one, one with SKILL.md at the top, the wrapped
// one again with and without overwrite, and one whose SKILL.md lies too deep.
TEST(SkillImportE2E, PackagesInstallWithEveryMethodAndLeaveNothingBehind) {
    SkillImportRig rig;
    // A wrapper folder with a zstd SKILL.md, a bzip2 file, an executable and macOS litter.
    auto wrapped = skill_zip(rig.work.path(), {{"my-skill/"},
                                               {"my-skill/SKILL.md", "# my skill", "zstd"},
                                               {"my-skill/notes.txt", "bzip2 notes", "bzip2"},
                                               {"my-skill/run.sh", "#!/bin/sh\n", "deflate", 0100755},
                                               {"my-skill/._notes.txt", "junk"},
                                               {"my-skill/.DS_Store", "junk"},
                                               {"__MACOSX/my-skill/._SKILL.md", "junk"}});
    // The wrapper folder gives the skill its name, so the id passed here has no effect on the
    // path.
    EXPECT_EQ(rig.extract(wrapped, "ignored id"), installed(rig.target / "my-skill"));
    EXPECT_EQ(read_text(rig.target / "my-skill" / "SKILL.md"), "# my skill");
    EXPECT_EQ(read_text(rig.target / "my-skill" / "notes.txt"), "bzip2 notes");
    // The maker puts the mode in the upper 16 bits of the entry's external attributes, and the
    // unpacker has to carry it over. Only the owner's bit is checked, since a umask may take the
    // others away.
    EXPECT_TRUE((fs::status(rig.target / "my-skill" / "run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(fs::exists(rig.target / "my-skill" / "._notes.txt"));
    EXPECT_FALSE(fs::exists(rig.target / "my-skill" / ".DS_Store"));
    // The archive has two top-level folders, my-skill and __MACOSX, yet the package is still read
    // as having a single wrapper.
    EXPECT_FALSE(fs::exists(rig.target / "__MACOSX"));
    EXPECT_TRUE(rig.leftovers().empty());

    // SKILL.md at the top level: the name is the sanitised skill id.
    auto top = skill_zip(rig.work.path(), {{"SKILL.md", "top"}, {"docs/a.md", "a", "bzip2"}});
    // The space between the words turns into a hyphen, the exclamation mark and the outer hyphens
    // go, and the Chinese characters stay.
    EXPECT_EQ(rig.extract(top, "--数据 分析!--"), installed(rig.target / "数据-分析"));
    EXPECT_EQ(read_text(rig.target / "数据-分析" / "docs" / "a.md"), "a");

    // An existing skill is kept unless overwritten; overwriting drops the old files.
    std::ofstream(rig.target / "my-skill" / "old.txt") << "old";
    // The planted old.txt tells a kept folder from a replaced one; the skill's own files would
    // look the same either way.
    EXPECT_EQ(rig.extract(wrapped, "x"), failed("Skill already exists: my-skill"));
    EXPECT_TRUE(fs::exists(rig.target / "my-skill" / "old.txt"));
    EXPECT_EQ(rig.extract(wrapped, "x", true), installed(rig.target / "my-skill"));
    // The old file is gone, so an overwrite replaces the folder and does not merge into it.
    EXPECT_FALSE(fs::exists(rig.target / "my-skill" / "old.txt"));

    // The packages above hold SKILL.md at the top or one folder down. Here it is two folders down,
    // in a/b, and that is not searched.
    auto deep = skill_zip(rig.work.path(), {{"a/b/SKILL.md", "deep"}});
    EXPECT_EQ(rig.extract(deep, "x"), failed("Invalid skill package: SKILL.md not found"));
    EXPECT_TRUE(rig.leftovers().empty()) << "a failed install removes its extraction folder";
    EXPECT_EQ(rig.host->finish(), 0);
}

// Sends one bad archive or download after another to the same host, so it also shows that a
// refusal leaves the host able to serve the next request.
TEST(SkillImportE2E, HostileArchivesAndDownloadsAreRefused) {
    // The limits are lowered so that small test archives cross them. Each case below breaks one
    // limit while staying under the others that could answer first, which ties each message to its
    // own check.
    SkillImportRig rig(std::map<std::string, std::string>{{"CORVO_SKILL_IMPORT_MAX_UNPACKED_BYTES", "100000"},
                        {"CORVO_SKILL_IMPORT_MAX_ENTRIES", "50"},
                        {"CORVO_SKILL_IMPORT_MAX_DOWNLOAD_BYTES", "200000"}});
    // Made up front, so a file missing from it later means that the write was refused, not that
    // its parent folder was lacking.
    const fs::path outside = rig.work.path() / "outside";
    fs::create_directories(outside);

    // SKILL.md is valid and comes first, so the name that climbs is the only reason to refuse, and
    // it sinks the whole archive.
    auto climbing = skill_zip(rig.work.path(), {{"SKILL.md", "s"}, {"../outside/evil", "evil"}});
    EXPECT_EQ(rig.extract(climbing, "x"), failed("invalid Zip archive: Invalid file path"));
    EXPECT_FALSE(fs::exists(outside / "evil"));

    // A link entry is never made, so a later entry cannot write through it.
    auto linked = skill_zip(rig.work.path(), {{"SKILL.md", "s"},
                                              {"out", outside.string(), "stored", 0120777},
                                              {"out/planted", "planted"}});
    // The link's data is the outside folder, so following it would put planted there. Unlike a
    // climbing name, a link does not sink the package: the rest is installed, under the id because
    // SKILL.md is at the top.
    auto answer = rig.extract(linked, "linked");
    EXPECT_FALSE(fs::exists(outside / "planted"));
    EXPECT_FALSE(fs::is_symlink(rig.target / "linked" / "out"));
    EXPECT_EQ(answer, installed(rig.target / "linked"));

    // 40 MB of zeros packed into a few kilobytes.
    auto bomb = skill_zip(rig.work.path(), {{"SKILL.md", "s"}, {"zeros", std::string(1000, '0'), "deflate", 0, 40000}});
    // Shows that the packed archive passes the download limit of 200000 bytes, so the refusal
    // below must come from the unpacked size: 1000 times 40000 is 40,000,000 bytes against a limit
    // of 100,000.
    EXPECT_LT(bomb.size(), 200000u);
    EXPECT_EQ(rig.extract(bomb, "x"), failed("invalid Zip archive: unpacked size exceeds the limit of 100000 bytes"));

    // SKILL.md and 60 files make 61 entries against a limit of 50. With one byte in each, the
    // total stays far below the size limit, so only the count can refuse them.
    std::vector<SkillEntry> many{{"SKILL.md", "s"}};
    for (int i = 0; i < 60; ++i) many.push_back({"f" + std::to_string(i), "x"});
    EXPECT_EQ(rig.extract(skill_zip(rig.work.path(), many), "x"), failed("invalid Zip archive: more than 50 entries"));

    // These 300000 bytes are not a ZIP either, but the download limit of 200000 answers before the
    // content is looked at as an archive.
    EXPECT_EQ(rig.extract(std::string(300000, 'z'), "x"), failed("Download exceeds the limit of 200000 bytes"));
    // Only the start of the message is compared, which leaves the detail after it free to change.
    EXPECT_EQ(rig.extract("not a zip", "x").at("data").at("error").as_string().starts_with("invalid Zip archive: "),
              true);

    // Uses call() and not extract(), because extract() would script an archive as the reply in
    // place of this status.
    rig.backend.script({http_test::json_reply(404, "")});
    EXPECT_EQ(rig.call("extract_skill_zip", json::object{{"download_url", rig.backend.url() + "/missing.zip"},
                                                         {"skill_id", "s"},
                                                         {"target_dir", rig.target.string()},
                                                         {"overwrite", false}}),
              failed("Download failed with status: 404 Not Found"));
    // Checked once for all the cases above, so neither the refusals nor the one install may leave
    // a folder behind.
    EXPECT_TRUE(rig.leftovers().empty());
    EXPECT_EQ(rig.host->finish(), 0);
}

// A download that starts and then hangs must end with an error once the configured time is over.
// The setting of 300 ms keeps the test short and comes back in the message.
TEST(SkillImportE2E, DownloadTimesOutAfterItsSetting) {
    SkillImportRig rig(std::map<std::string, std::string>{{"CORVO_SKILL_IMPORT_DOWNLOAD_TIMEOUT_MS", "300"}});
    http_test::Step stalled;
    // Two bytes of the body are sent before the stall, so the limit has to cover the reading of
    // the body and not just the wait for an answer.
    stalled.chunks = {{std::chrono::milliseconds(0), "PK"}};
    stalled.end = http_test::Step::End::stall;
    rig.backend.script({stalled});
    EXPECT_EQ(rig.call("extract_skill_zip", json::object{{"download_url", rig.backend.url() + "/slow.zip"},
                                                         {"skill_id", "s"},
                                                         {"target_dir", rig.target.string()},
                                                         {"overwrite", false}}),
              failed("Download timed out after 300 ms"));
    EXPECT_EQ(rig.host->finish(), 0);
}

// Follows a collection through its three steps: it is unpacked and listed, skills are installed
// from the listed paths, and the folder is cleaned up. The unpacked folder has to outlive the
// first call, because the paths it returned point into it.
TEST(SkillImportE2E, CollectionsListInstallAndCleanUp) {
    SkillImportRig rig;
    // A complete package that goes into the collection as the data of two entries, stored so that
    // its bytes are kept as they are.
    auto inner = skill_zip(rig.work.path(), {{"SKILL.md", "zipped skill"}});
    auto collection = skill_zip(rig.work.path(), {{"pack/"},
                                                  {"pack/alpha/SKILL.md", "alpha"},
                                                  {"pack/empty/readme", "no skill"},
                                                  {"pack/beta.zip", inner, "stored"},
                                                  {"pack/Tool.ZIP", inner, "stored"},
                                                  {"pack/._gamma.zip", "junk"},
                                                  {"__MACOSX/pack/._alpha", "junk"},
                                                  {".DS_Store", "junk"}});
    rig.backend.script({skill_body(collection)});
    auto listed = rig.call("extract_collection_zip", json::object{{"download_url", rig.backend.url() + "/c.zip"}});
    const auto& data = listed.at("data").as_object();
    // Stops the test on failure, because everything below depends on temp_dir and the list of
    // skills.
    ASSERT_TRUE(data.at("success").as_bool()) << json::serialize(listed);
    const fs::path temp_dir(std::string(data.at("temp_dir").as_string()));
    // The collection folder lies directly in the rig's temporary folder, which the cleanup checks
    // further down rely on.
    EXPECT_EQ(temp_dir.parent_path(), rig.temp);
    EXPECT_TRUE(temp_dir.filename().string().starts_with("skill-collection-"));
    // Keyed by name, so the order in which the folder was walked does not matter.
    std::map<std::string, std::pair<std::string, std::string>> skills;
    for (const auto& s : data.at("skills").as_array())
        skills[std::string(s.at("name").as_string())] = {std::string(s.at("type").as_string()),
                                                         std::string(s.at("path").as_string())};
    // Two of the entries count: alpha, a folder with a SKILL.md, and beta.zip. The folder empty
    // has no SKILL.md, Tool.ZIP is left out because the extension is matched in lower case, and
    // the others are macOS litter.
    ASSERT_EQ(skills.size(), 2u) << json::serialize(listed);
    EXPECT_EQ(skills["alpha"], std::pair(std::string("folder"), (temp_dir / "pack" / "alpha").string()));
    EXPECT_EQ(skills["beta"], std::pair(std::string("zip"), (temp_dir / "pack" / "beta.zip").string()));

    // Overwrite stays false in each install, so installing the same skill a second time has to be
    // refused.
    auto install = [&](const std::string& path, const std::string& type, const std::string& id) {
        return rig.call("install_collection_skill", json::object{{"skill_path", path},
                                                                 {"skill_type", type},
                                                                 {"skill_id", id},
                                                                 {"target_dir", rig.target.string()},
                                                                 {"overwrite", false}});
    };
    // A folder skill takes the folder's name, so the id "x" is not used.
    EXPECT_EQ(install(skills["alpha"].second, "folder", "x"), installed(rig.target / "alpha"));
    // The zipped package has SKILL.md at the top and so no wrapper name; its folder comes from the
    // id, with the space turned into a hyphen.
    EXPECT_EQ(install(skills["beta"].second, "zip", "Beta Skill"), installed(rig.target / "Beta-Skill"));
    EXPECT_EQ(read_text(rig.target / "Beta-Skill" / "SKILL.md"), "zipped skill");
    EXPECT_EQ(install(skills["beta"].second, "zip", "Beta Skill"), failed("Skill already exists: Beta-Skill"));
    EXPECT_EQ(install("/nowhere/x", "zip", "x"), failed("Skill path does not exist: /nowhere/x"));
    std::vector<std::string> pack;
    for (const auto& e : fs::directory_iterator(temp_dir / "pack")) pack.push_back(e.path().filename().string());
    // Unpacking beta.zip must not leave a working folder beside it, where it would become part of
    // the collection.
    EXPECT_EQ(std::count_if(pack.begin(), pack.end(), [](const auto& n) { return n.starts_with("skill-extract-"); }), 0);

    // Nothing outside the temporary folder, nor the folder itself, is removed.
    const auto cleaned = json::parse(R"({"message":"success","code":0,"data":{"success":true,"target_path":null,"error":null}})");
    // Four paths that must not be removed: the skills folder, the temporary folder itself, the
    // skills folder reached by climbing out of the collection, and a path that does not exist.
    // With temp_dir two levels below the work folder, ".." twice and then "skills" is the target
    // again.
    for (const auto& path : {rig.target.string(), rig.temp.string(), (temp_dir / ".." / ".." / "skills").string(),
                             (rig.temp / "missing").string()})
        EXPECT_EQ(rig.call("cleanup_temp_dir", json::object{{"temp_dir", path}}), cleaned) << path;
    // The answer is the same whether something was removed or not, so only the file system can
    // show what the cleanup did.
    EXPECT_TRUE(fs::exists(rig.target / "alpha"));
    EXPECT_TRUE(fs::exists(temp_dir));
    // The same request with the collection's own folder does remove it, while the temporary folder
    // around it stays.
    EXPECT_EQ(rig.call("cleanup_temp_dir", json::object{{"temp_dir", temp_dir.string()}}), cleaned);
    EXPECT_FALSE(fs::exists(temp_dir));
    EXPECT_TRUE(fs::exists(rig.temp));

    // A failed unpacking leaves no collection folder.
    rig.backend.script({skill_body("not a zip")});
    // On failure the reply still has every field: temp_dir is null and skills is an empty array,
    // so a caller can read both without a special case.
    auto bad = rig.call("extract_collection_zip", json::object{{"download_url", rig.backend.url() + "/bad.zip"}});
    EXPECT_FALSE(bad.at("data").at("success").as_bool());
    EXPECT_TRUE(bad.at("data").at("temp_dir").is_null());
    EXPECT_TRUE(bad.at("data").at("skills").as_array().empty());
    EXPECT_TRUE(rig.leftovers().empty());
    EXPECT_EQ(rig.host->finish(), 0);
}

// A folder path ending in ".", ".." or a separator names the skill by its id: the folder's own
// name would make the target the skills folder or its parent, which an overwrite removed.
TEST(SkillImportE2E, FolderPathsEndingInDotsInstallUnderTheSkillId) {
    SkillImportRig rig;
    const fs::path source = rig.work.path() / "src";
    fs::create_directories(source / "alpha");
    std::ofstream(source / "alpha" / "SKILL.md") << "alpha";
    // The folder kept and the file beside.txt stand guard. If the target came out as the skills
    // folder, an overwrite would remove kept; if it came out as the parent, beside.txt would go
    // too.
    fs::create_directories(rig.target / "kept");
    std::ofstream(rig.target / "kept" / "SKILL.md") << "kept";
    std::ofstream(rig.work.path() / "beside.txt") << "beside";
    // In each case the path's last part is not a usable name. The second one, alpha/.., means src
    // itself, so its copy holds alpha/SKILL.md where the others hold SKILL.md at the top.
    const struct {
        // Kept as text, because the exact ending of the path is what is being tested.
        std::string path;
        fs::path copied;  // a file the installed skill holds
    } cases[] = {
        {(source / "alpha" / ".").string(), "SKILL.md"},
        {(source / "alpha" / "..").string(), fs::path("alpha") / "SKILL.md"},
        {(source / "alpha").string() + "/", "SKILL.md"},
        {(source / "alpha" / "." / ".").string(), "SKILL.md"},
    };
    // Overwrite is needed from the second case on, since Dot-Skill exists by then, and it is also
    // what would make a wrongly chosen target lose files.
    for (const auto& c : cases) {
        EXPECT_EQ(rig.call("install_collection_skill", json::object{{"skill_path", c.path},
                                                                   {"skill_type", "folder"},
                                                                   {"skill_id", "Dot Skill"},
                                                                   {"target_dir", rig.target.string()},
                                                                   {"overwrite", true}}),
                  installed(rig.target / "Dot-Skill"))
            << c.path;
        EXPECT_TRUE(fs::exists(rig.target / "Dot-Skill" / c.copied)) << c.path;
        // The guards and the source are checked after every case, so a failure names the path that
        // caused it.
        EXPECT_EQ(read_text(rig.target / "kept" / "SKILL.md"), "kept") << c.path;
        EXPECT_EQ(read_text(rig.work.path() / "beside.txt"), "beside") << c.path;
        EXPECT_EQ(read_text(source / "alpha" / "SKILL.md"), "alpha") << c.path;
    }
    EXPECT_EQ(rig.host->finish(), 0);
}

// A folder installed onto itself, into itself or over a folder holding it is refused before
// anything is removed or copied: the overwrite removed the source, the copy nested itself.
TEST(SkillImportE2E, FolderOverlappingItsTargetIsRefused) {
    SkillImportRig rig;
    // This skill already sits where an install would put it, so its source and its target are the
    // same folder.
    fs::create_directories(rig.target / "alpha");
    std::ofstream(rig.target / "alpha" / "SKILL.md") << "alpha";
    const fs::path beta = rig.work.path() / "src" / "beta";
    fs::create_directories(beta);
    std::ofstream(beta / "SKILL.md") << "beta";
    // The last part of this path is gamma, so the target is the outer gamma folder, which holds
    // the source two levels down. Removing that target for an overwrite would take the source with
    // it.
    const fs::path gamma = rig.target / "gamma" / "inner" / "gamma";
    fs::create_directories(gamma);
    std::ofstream(gamma / "SKILL.md") << "gamma";
    // The first two cases differ only in overwrite: without it the check for an existing skill
    // answers before the one for overlap. In the third, beta goes into itself, so the target is
    // beta/beta and lies inside the source.
    const struct {
        fs::path skill;
        fs::path target_dir;
        bool overwrite;
        json::value answer;
    } cases[] = {
        {rig.target / "alpha", rig.target, true, failed("Skill path and target overlap: " + (rig.target / "alpha").string())},
        {rig.target / "alpha", rig.target, false, failed("Skill already exists: alpha")},
        {beta, beta, false, failed("Skill path and target overlap: " + (beta / "beta").string())},
        {gamma, rig.target, true, failed("Skill path and target overlap: " + (rig.target / "gamma").string())},
    };
    // The id "x" appears in none of the answers, because each of these skills is named by its
    // folder.
    for (const auto& c : cases)
        EXPECT_EQ(rig.call("install_collection_skill", json::object{{"skill_path", c.skill.string()},
                                                                   {"skill_type", "folder"},
                                                                   {"skill_id", "x"},
                                                                   {"target_dir", c.target_dir.string()},
                                                                   {"overwrite", c.overwrite}}),
                  c.answer)
            << c.skill << " into " << c.target_dir;
    // The sources must still hold their text, which shows that the refusal came before any
    // removal.
    EXPECT_EQ(read_text(rig.target / "alpha" / "SKILL.md"), "alpha");
    EXPECT_EQ(read_text(gamma / "SKILL.md"), "gamma");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(beta)) left.push_back(e.path().filename().string());
    // No beta folder appeared inside beta, so the copy had not begun when the overlap was refused.
    EXPECT_EQ(left, std::vector<std::string>{"SKILL.md"});
    EXPECT_EQ(rig.host->finish(), 0);
}

// A zip skill that is a FIFO or a device is refused unread (should the open wait all the same, the
// rescuer ends it and the check fails).
TEST(SkillImportE2E, ZipSkillThatIsNoRegularFileIsRefused) {
    SkillImportRig rig;
    // Named like a real package, so only the kind of file can give it away.
    const fs::path fifo = rig.work.path() / "skill.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Set up before the request, because opening a FIFO for reading normally blocks until someone
    // opens it for writing.
    corvo::testing::FifoRescuer rescuer(fifo);
    // The two paths fail differently when the kind of file is not checked: the FIFO can block the
    // open, while /dev/null opens at once and reads as an empty file.
    for (const auto& path : {fifo.string(), std::string("/dev/null")})
        EXPECT_EQ(rig.call("install_collection_skill", json::object{{"skill_path", path},
                                                                   {"skill_type", "zip"},
                                                                   {"skill_id", "x"},
                                                                   {"target_dir", rig.target.string()},
                                                                   {"overwrite", false}}),
                  failed("not a regular file"))
            << path;
    // A folder passed as a zip gets a message of its own, not the one for FIFOs and devices.
    EXPECT_EQ(rig.call("install_collection_skill", json::object{{"skill_path", rig.temp.string()},
                                                               {"skill_type", "zip"},
                                                               {"skill_id", "x"},
                                                               {"target_dir", rig.target.string()},
                                                               {"overwrite", false}}),
              failed("Is a directory"));
    EXPECT_EQ(rig.host->finish(), 0);
}

TEST(SkillImportE2E, UndecodableDataAndUnknownMethods) {
    SkillImportRig rig;
    // Picks out the two fields that tell the refusals apart, so the checks do not depend on the
    // rest of the reply.
    const auto code_and_message = [](const json::value& v) {
        return std::pair(v.at("code").as_int64(), std::string(v.at("message").as_string()));
    };
    // Data that cannot become a request: null, the JSON text of a record with none of the needed
    // fields, and an object that lacks only overwrite, which shows that overwrite has no default.
    for (const auto& data : {json::value(nullptr), json::value(R"({"temp_dir":"/x"})"),
                             json::value(json::object{{"download_url", "u"}, {"skill_id", "s"}, {"target_dir", "d"}})}) {
        auto [code, message] = code_and_message(rig.call("extract_skill_zip", data));
        EXPECT_EQ(code, 1010001);
        // What follows the prefix depends on which field failed to decode, so it is left out of
        // the check.
        EXPECT_TRUE(message.starts_with("Invalid params: ")) << message;
    }
    EXPECT_EQ(code_and_message(rig.call("cleanup_temp_dir", nullptr)).first, 1010001);
    // Method names are matched with their case, so a capital E makes the name unknown. This has a
    // code of its own, 1010003, where undecodable data gives 1010001.
    EXPECT_EQ(code_and_message(rig.call("Extract_skill_zip", json::object{})),
              std::pair(std::int64_t{1010003}, std::string("unknown method: Extract_skill_zip")));
    EXPECT_EQ(rig.host->finish(), 0);
}


// ---- multimodal ----

struct MultimodalRig {
    // Declared before the host, so that the folder is removed only after the host is gone.
    TempDir work;
    std::unique_ptr<IpcHost> host;
    int id = 0;

    // Starts the host at once; env is the only way to set limits, since they have to be in place
    // when the process begins.
    explicit MultimodalRig(std::map<std::string, std::string> env = {})
        : host(std::make_unique<IpcHost>(std::move(env))) {}
    // Works as SkillImportRig::call does, for the multimodal service: a fresh id for each request,
    // and a test failure that shows the text when the reply is not JSON.
    json::value call(const std::string& method, json::value data) {
        auto text = reply_of(*host, ++id, user_request("multimodal", method, std::move(data)));
        boost::system::error_code ec;
        auto v = json::parse(text, ec);
        EXPECT_FALSE(ec) << text;
        return v;
    }
    // Creates a file in the work folder and returns its path, so it can be used in the middle of a
    // request. The stream closes within the statement, so the bytes are on disk before the host
    // reads them.
    fs::path file(const std::string& name, const std::string& bytes) {
        auto p = work.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};

// The whole reply expected for a refused or failed request. Unlike failed() for skills, the
// failure is in the outer code and message, and data is null.
json::value multimodal_failure(long code, const std::string& message) {
    return json::value(json::object{{"message", message}, {"code", code}, {"data", nullptr}});
}

TEST(MultimodalE2E, LocalFilesAsDataUrlsAndWrites) {
    // The read limit is set to 64 bytes so that a file of 65 is already too large.
    MultimodalRig rig(std::map<std::string, std::string>{{"CORVO_READ_FILE_MAX_BYTES", "64"}});
    // Gives the data URL on success and the whole reply as text otherwise, so a failed read shows
    // its error in the comparison.
    const auto read = [&](const fs::path& p) {
        auto v = rig.call("read_file", json::object{{"file_path", p.string()}});
        return v.at("code").as_int64() == 0 ? std::string(v.at("data").at("base64_data").as_string())
                                           : json::serialize(v);
    };
    // The media type comes from the extension, whatever its case, and not from the content, which
    // is no image here. The two bytes of "hi" encode to aGk=, with one sign of padding.
    EXPECT_EQ(read(rig.file("shot.PNG", "hi")), "data:image/png;base64,aGk=");
    // Three bytes fill one base64 group exactly, so there is no padding.
    EXPECT_EQ(read(rig.file("notes.md", "# a")), "data:text/markdown;base64,IyBh");
    // A name without an extension falls back to the general binary type, and an empty file is no
    // error: nothing follows the comma.
    EXPECT_EQ(read(rig.file("LICENSE", "")), "data:application/octet-stream;base64,");
    // Given as the JSON text of the record, and as the record's array form.
    const auto png = (rig.work.path() / "shot.PNG").string();
    EXPECT_EQ(rig.call("read_file", json::value(json::serialize(json::object{{"file_path", png}}))).at("data"),
              json::parse(R"({"base64_data":"data:image/png;base64,aGk="})"));
    EXPECT_EQ(rig.call("read_file", json::array{json::value(png)}).at("data"),
              json::parse(R"({"base64_data":"data:image/png;base64,aGk="})"));
    // One byte over the limit is refused as a whole; the file is not cut to 64 bytes.
    EXPECT_EQ(rig.call("read_file", json::object{{"file_path", rig.file("big.txt", std::string(65, 'x')).string()}}),
              multimodal_failure(7000000, "system error: file is larger than the limit of 64 bytes"));
    EXPECT_EQ(rig.call("read_file", json::object{{"file_path", (rig.work.path() / "missing").string()}}),
              multimodal_failure(7000000, "system error: No such file or directory"));

    const auto ok = json::parse(R"({"message":"success","code":0,"data":null})");
    // The folder out does not exist yet, so the write has to create it. With source_file empty,
    // the bytes come from file_content.
    EXPECT_EQ(rig.call("write_file", json::object{{"target_dir", (rig.work.path() / "out").string()},
                                                  {"rename_to", "a.txt"},
                                                  {"source_file", ""},
                                                  {"file_content", "written"}}),
              ok);
    EXPECT_EQ(read_text(rig.work.path() / "out" / "a.txt"), "written");
    // A folder that cannot be made: the failure is answered as one.
    const auto blocked = rig.file("plain-file", "x");
    // A folder cannot be made below a regular file, whatever rights the test runs with, so this
    // fails even for root, where a folder without write permission would not.
    auto failed_write = rig.call("write_file", json::object{{"target_dir", (blocked / "sub").string()},
                                                            {"rename_to", "a.txt"},
                                                            {"source_file", ""},
                                                            {"file_content", "lost"}});
    EXPECT_EQ(failed_write.at("code").as_int64(), 7000000) << json::serialize(failed_write);
    // Compared by its start only, because the rest of the message is the system's own reason.
    EXPECT_TRUE(std::string(failed_write.at("message").as_string()).starts_with("system error: Failed to create directory: "))
        << json::serialize(failed_write);
    EXPECT_EQ(rig.host->finish(), 0);
}

// Requests are refused at different stages, and the wording tells which: an unknown method, empty
// data, data that does not decode, and decoded data with fields that fail their checks.
TEST(MultimodalE2E, RefusedRequestsAndUnknownMethods) {
    MultimodalRig rig;
    EXPECT_EQ(rig.call("read_file", ""), multimodal_failure(1010001, "Validate data failed, data is empty"));
    EXPECT_EQ(rig.call("Read_file", json::object{}), multimodal_failure(1010003, "unknown method Read_file"));
    // Expects the code for invalid data and returns the message, so each case below has to check
    // only its wording.
    const auto message = [&](const std::string& method, json::value data) {
        auto v = rig.call(method, std::move(data));
        EXPECT_EQ(v.at("code").as_int64(), 1010001) << json::serialize(v);
        return std::string(v.at("message").as_string());
    };
    // An empty list decodes well and fails only in the check of its content, hence a different
    // prefix from the one for invalid JSON below.
    auto urls = message("get_resource_url", json::object{{"uri_list", json::array{}}});
    EXPECT_TRUE(urls.starts_with("Validating data failed: ")) << urls;
    EXPECT_NE(urls.find("At least one URI is required"), std::string::npos) << urls;
    auto upload = message("upload_image", json::object{{"raw_body", ""}, {"content_disposition", ""}, {"content_type", ""}});
    // All three empty fields are named in one message, so the check does not stop at the first one
    // it finds.
    for (const char* m : {"raw_body is required", "content_disposition is required", "content_type is required"})
        EXPECT_NE(upload.find(m), std::string::npos) << upload;
    // The message says targetDir although the request's field is target_dir. The request has no
    // file_content and still gets as far as this check, so that field may be left out.
    auto write = message("write_file", json::object{{"target_dir", ""}, {"rename_to", "a"}, {"source_file", ""}});
    EXPECT_NE(write.find("targetDir is required"), std::string::npos) << write;
    // Here source_file is absent and not just empty, so decoding fails before any field is
    // checked, and the message names the missing field.
    auto missing = message("write_file", json::object{{"target_dir", "/t"}, {"rename_to", "a"}});
    EXPECT_TRUE(missing.starts_with("Validate data failed, invalid json: ")) << missing;
    EXPECT_NE(missing.find("source_file"), std::string::npos) << missing;
    // The content type is filled in, so only the empty id can be the cause.
    auto images = message("download_image", json::object{{"image_id", ""}, {"content_type", "image/png"}});
    EXPECT_NE(images.find("image_id is required"), std::string::npos) << images;
    EXPECT_EQ(rig.host->finish(), 0);
}


// ---- sandbox ----

// A sandbox request over the IDE connection "conn-1", which the IDE commands it sends go back to.
json::value sandbox_reply(IpcHost& host, int id, const std::string& method, json::value data,
                          json::object client_info = {}) {
    auto envelope = user_request("sandbox", method, std::move(data));
    // Fields given by the caller are added to the envelope's own client_info and replace those of
    // the same name.
    for (auto& [k, v] : client_info) envelope["client_info"].as_object()[k] = v;
    auto call = rpc_call(id, "request", std::move(envelope));
    call["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    auto response = host.call(std::move(call));
    const auto* result = response.if_contains("result");
    // A response without params comes back as a text that holds all of it, so a comparison with an
    // expected reply fails and shows what the host answered.
    if (!result || !result->is_object() || !result->as_object().contains("params"))
        return json::value("no reply: " + json::serialize(response));
    return result->at("params");
}

// Asks for the status twice, from two hosts that differ in how the IDE command for the launcher's
// path is answered.
TEST(SandboxE2E, StatusWithAndWithoutTheLauncher) {
    TempDir ws;
    const json::object client{{"workspace_folders", json::array{ws.path().string()}}, {"project_id", "sandbox-e2e"}};
    {
        IpcHost host(HostOptions{.workspace = ws.path()});
        // corvo-host names its launcher; the back end needs no privilege, so a configuration not
        // written yet still counts as configured.
        EXPECT_EQ(sandbox_reply(host, 1, "get_sandbox_status", nullptr, client),
                  json::parse(R"({"message":"success","code":0,"data":{"sandbox_status":"available",)"
                              R"("sandbox_recovery_type":null,"sandbox_config_command":null}})"));
        EXPECT_EQ(host.finish(), 0);
    }
    {
        // The IDE's answer has code 0 but no path in it, so the launcher counts as missing.
        HostOptions options{.commands = json::object{{"kesto.common.commands.tooling.getSandboxCliPath",
                                                       json::object{{"code", 0}}}},
                            .workspace = ws.path()};
        IpcHost host(options);
        // A missing launcher is a status and not an error: the outer code is still 0. The text
        // sent as data does not disturb the request, since this method needs none.
        EXPECT_EQ(sandbox_reply(host, 1, "get_sandbox_status", "ignored", client),
                  json::parse(R"({"message":"success","code":0,"data":{"sandbox_status":"unavailable",)"
                              R"("sandbox_recovery_type":null,"sandbox_config_command":null}})"));
        EXPECT_EQ(host.finish(), 0);
        // Read after the host has finished, so the log is complete when it is searched.
        EXPECT_NE(host.child().stderr_text().find("get sandbox cli path failed: "), std::string::npos);
    }
}

// Writes a configuration, checks it, and runs one command that it allows and one that it does not.
// The order matters, as the runs use the configuration by the name it was written under.
TEST(SandboxE2E, ConfigurationsChecksAndRuns) {
    TempDir ws;
    TempDir data;
    // The host gets a data folder of its own, so no configuration from an earlier run can make a
    // name count as configured.
    IpcHost host(HostOptions{.data_dir = data.path(), .workspace = ws.path()});
    int id = 0;
    // Sends each request with a new id and without extra client information.
    const auto call = [&](const std::string& method, json::value d) { return sandbox_reply(host, ++id, method, std::move(d)); };
    const auto ok = json::parse(R"({"message":"success","code":0,"data":null})");
    // The status query starts the back end with the launcher's folder, as the IDE does first.
    ASSERT_EQ(call("get_sandbox_status", nullptr).at("data").at("sandbox_status"), "available");
    // The configuration lists the workspace as its one folder, which is what the two runs below
    // depend on. The password is sent so that the last check can look for it in the log.
    EXPECT_EQ(call("write_cfg", json::object{{"config", {{"name", "cfg-e2e"},
                                                         {"permission", json::array{json::object{
                                                                            {"file_inherit_user", ws.path().string()}}}}}},
                                             {"passwd", "hunter2-secret"}}),
              ok);
    // The additional field is passed over and does not make the request invalid.
    auto checked = call("get_envchk_ret", json::object{{"config_name", "cfg-e2e"}, {"extra", 1}});
    EXPECT_TRUE(checked.at("data").at("configured").as_bool()) << json::serialize(checked);
    // Asking about an unknown name is answered with false, whereas running a command under it is
    // an error, as the last request shows.
    EXPECT_FALSE(call("get_envchk_ret", json::object{{"config_name", "never-written"}}).at("data").at("configured").as_bool());
    EXPECT_EQ(call("install_deps", json::object{}).at("code").as_int64(), 0);

    const auto inside = ws.path() / "inside.txt";
    // The shell inside the sandbox opens the file named in its redirection, so the write is done
    // by the confined process and not by the host.
    auto ran = call("run_in_jail", json::object{{"config_name", "cfg-e2e"},
                                                {"command", "/bin/sh"},
                                                {"args", json::array{"-c", "echo jailed > '" + inside.string() + "'"}}});
    EXPECT_EQ(ran.at("code").as_int64(), 0) << json::serialize(ran);
    // The line break comes from echo.
    EXPECT_EQ(read_text(inside), "jailed\n");
    // A write outside the configuration's folders is refused and reported, and the run still answers.
    TempDir elsewhere;
    // This folder is separate from the workspace and is not in the configuration, so writing there
    // has to be refused.
    const auto denied = elsewhere.path() / "denied.txt";
    auto refused = call("run_in_jail", json::object{{"config_name", "cfg-e2e"},
                                                    {"command", "/bin/sh"},
                                                    {"args", json::array{"-c", "echo x > '" + denied.string() + "'"}}});
    EXPECT_FALSE(fs::exists(denied));
    // The outer code tells whether the run took place, not how the command ended; the command's
    // own failure is in exit_code.
    ASSERT_EQ(refused.at("code").as_int64(), 0) << json::serialize(refused);
    const auto& result = refused.at("data").as_object();
    EXPECT_NE(result.at("exit_code").as_int64(), 0);
    // A signal of 0 beside an exit code that is not 0 means that the shell saw the write fail and
    // ended by itself; it was not killed.
    EXPECT_EQ(result.at("signal").as_int64(), 0);
    EXPECT_TRUE(result.at("hit_restricted").as_bool());
    // Compares the complete list, so the one denied write must be reported once, with its full
    // path and nothing else beside it.
    EXPECT_EQ(result.at("access_restricted_resources"), (json::array{json::object{{"FileWrite", denied.string()}}}));
    EXPECT_TRUE(result.at("dry_run_log").is_null());
    // Without a configuration there is no run to report on, so the failure moves to the outer
    // code. It is 1000000 and not 1010001, because the request itself decoded well.
    auto missing = call("run_in_jail", json::object{{"config_name", "never-written"}, {"command", "/bin/true"}, {"args", json::array{}}});
    EXPECT_EQ(missing.at("code").as_int64(), 1000000) << json::serialize(missing);
    EXPECT_TRUE(std::string(missing.at("message").as_string()).starts_with("get env check result failed: System { message: "))
        << json::serialize(missing);
    EXPECT_EQ(host.finish(), 0);
    // Searched after the host has finished, so that lines logged during shutdown are covered too.
    EXPECT_EQ(host.child().stderr_text().find("hunter2-secret"), std::string::npos);
}

TEST(SandboxE2E, RefusedRequests) {
    IpcHost host;
    int id = 0;
    const auto call = [&](const std::string& method, json::value d) { return sandbox_reply(host, ++id, method, std::move(d)); };
    // Builds the complete failure reply, with null data, for the cases where the exact message is
    // known.
    const auto failure = [](long code, const std::string& message) {
        return json::value(json::object{{"message", message}, {"code", code}, {"data", nullptr}});
    };
    EXPECT_EQ(call("Get_sandbox_status", nullptr), failure(1010003, "unknown method Get_sandbox_status"));
    // Empty text is caught before decoding and has its own wording, apart from the one for invalid
    // JSON.
    EXPECT_EQ(call("get_envchk_ret", ""), failure(1010001, "Validate data failed, data is empty"));
    // For messages that end in the decoder's own detail: it checks the code here and leaves the
    // caller to compare the start.
    const auto invalid = [&](const std::string& method, json::value d) {
        auto v = call(method, std::move(d));
        EXPECT_EQ(v.at("code").as_int64(), 1010001) << json::serialize(v);
        return std::string(v.at("message").as_string());
    };
    // The args are left out, and they are required even for a command that takes none; the earlier
    // run of /bin/true passes an empty array.
    EXPECT_TRUE(invalid("run_in_jail", json::object{{"config_name", "c"}, {"command", "/bin/true"}})
                    .starts_with("Validate data failed, invalid json: "));
    // Each entry goes into a configuration of its own, so the refusal of one cannot hide that the
    // other was accepted.
    for (const auto& entry : {json::object{{"file_write_all", "/"}}, json::object{{"file_read_only", "/a"}, {"network_deny", "x"}}})
        EXPECT_TRUE(invalid("write_cfg", json::object{{"config", {{"name", "c"}, {"permission", json::array{entry}}}}})
                        .starts_with("Validate data failed, invalid json: "))
            << json::serialize(entry);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
