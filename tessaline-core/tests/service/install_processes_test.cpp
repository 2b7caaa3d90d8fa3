/*
 * Checks how the processes of one install are found and how a running server's answer to a
 * handover is read. The path and answer tests are tables of plain inputs. The process tests look
 * at real programs: a copied node binary stands in for the server, so its image path, process id
 * and listening ports come from the system. A namesake outside the install separates the search by
 * folder from the search by file name alone.
 */
#include "service/install_processes.hpp"

#include "platform/processes.hpp"

#include <gtest/gtest.h>
#include <tessaline/json/json.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Hands the test's own environment to posix_spawn; POSIX leaves this declaration to the program.
extern char** environ;

namespace tessaline {
namespace {

const std::vector<std::string> kNames{"tessaline-core", "tessaline-app"};

TEST(NormalisePathText, KeepsSeparatorsAndCase) {
    EXPECT_EQ(normalise_path_text("/Opt/T/Current/x"), "/Opt/T/Current/x");
    // The byte FF is not valid UTF-8 and comes out as U+FFFD, which is EF BF BD.
    EXPECT_EQ(normalise_path_text("/opt/\xFF"), "/opt/\xEF\xBF\xBD");
}

TEST(IsInstallProgramPath, OnlyTheTwoShapesUnderTheRoot) {
    struct Case {
        const char* image;
        const char* root;
        bool belongs;
    } cases[] = {
        {"/opt/T/versions/1.4.0/tessaline-core", "/opt/T", true},
        {"/opt/T/current/tessaline-app", "/opt/T/", true},
        {"/opt/T/current/TESSALINE-APP", "/opt/T", true},
        {"/opt/T/versions/1.4.0-beta.1+b.5/tessaline-core", "/opt/T", true},
        {"/opt/T/versions/latest/tessaline-core", "/opt/T", false},
        {"/opt/T/tessaline-core", "/opt/T", false},
        {"/opt/T/versions/1.4.0/bin/tessaline-core", "/opt/T", false},
        {"/opt/T/versions/1.4.0/tessaline-driver", "/opt/T", false},
        {"/opt/T", "/opt/T", false},
        {"/opt/Tools/current/tessaline-core", "/opt/T", false},
        {"/opt/t/current/tessaline-core", "/opt/T", false},  // another folder here
        {"/opt/T/Current/tessaline-core", "/opt/T", false},
        {"/opt/T/current//tessaline-core", "/opt/T", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_install_program_path(c.image, c.root, kNames), c.belongs) << c.image;
    // Without names no program belongs, even at a valid path.
    EXPECT_FALSE(is_install_program_path("/opt/T/current/tessaline-core", "/opt/T", {}));
}

json::Value answer(const char* text) { return *json::parse(text); }

// The code decides first: only job-active and machine-busy give a message. Its text is then passed
// on even when empty, and a missing or non-text message, such as 7, becomes "the machine is busy".
// An answer that is not an object gives nothing.
TEST(BusyMessageFromAnswer, OnlyAJobOrABusyMachine) {
    struct Case {
        const char* answer;
        std::optional<std::string> message;
    } cases[] = {
        {R"({"handover":null,"blocker":{"code":"job-active","message":"a job is running or paused"}})",
         "a job is running or paused"},
        {R"({"blocker":{"code":"job-active"}})", "the machine is busy"},
        {R"({"blocker":{"code":"machine-busy","message":""}})", ""},
        {R"({"blocker":{"code":"machine-busy","message":7}})", "the machine is busy"},
        {R"({"blocker":{"code":"driver-unavailable","message":"x"}})", std::nullopt},
        {R"({"blocker":{"code":"recent-manual-activity","message":"x"}})", std::nullopt},
        {R"({"blocker":{"code":3}})", std::nullopt},
        {R"({"blocker":null})", std::nullopt},
        {R"({"handover":"1.0.0"})", std::nullopt},
        {R"(["job-active"])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(busy_message_from_answer(answer(c.answer)), c.message) << c.answer;
}

// The version must match as text, so 1.4.0+b does not pass for 1.4.0. Here a blocker with another
// code also stops the handover: recent-manual-activity is an error with its message, though
// busy_message_from_answer gives nothing for it. A missing blocker counts like null.
TEST(CheckHandoverAnswer, TheVersionAskedForAndNoBlocker) {
    struct Case {
        const char* answer;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"handover":"1.4.0","blocker":null})", std::nullopt},
        {R"({"handover":"1.4.0"})", std::nullopt},
        {R"({"handover":"1.3.0","blocker":null})", "the running server did not ask for 1.4.0"},
        {R"({"handover":"1.4.0+b","blocker":null})", "the running server did not ask for 1.4.0"},
        {R"({"handover":null})", "the running server did not ask for 1.4.0"},
        {R"({"handover":"1.4.0","blocker":{"code":"recent-manual-activity","message":"moments ago"}})", "moments ago"},
        {R"({"handover":"1.4.0","blocker":{"code":"machine-busy","message":7}})", "the machine is busy"},
        {R"({"handover":"1.4.0","blocker":"busy"})", "the machine is busy"},
        {"[]", "the running server did not ask for 1.4.0"},
    };
    for (const auto& c : cases) {
        auto checked = check_handover_answer(answer(c.answer), "1.4.0");
        if (c.error) {
            ASSERT_FALSE(checked) << c.answer;
            EXPECT_EQ(checked.error().message(), *c.error);
        } else {
            EXPECT_TRUE(checked) << c.answer;
        }
    }
}

// Node, copied into an install as its core program, listening on two IPv4
// loopback ports and one IPv6-only port; it prints the ports, then waits.
class InstallStandIn {
public:
    // Returns once the child has printed its ports, so the listeners are already open when a test
    // looks for them.
    InstallStandIn(const std::filesystem::path& program) {
        const char* script =
            "const net=require('net');const s=[];"
            "const listen=(h,o)=>new Promise(r=>{const v=net.createServer();v.listen({host:h,port:0,...o},()=>r(v))});"
            "(async()=>{const a=await listen('127.0.0.1');const b=await listen('127.0.0.1');"
            "const c=await listen('::1',{ipv6Only:true});"
            "console.log([a,b,c].map(v=>v.address().port).join(' '))})()";
        int out[2];
        if (::pipe(out) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string name = program.string();
        std::vector<char*> argv{name.data(), const_cast<char*>("-e"), const_cast<char*>(script), nullptr};
        if (::posix_spawn(&pid_, name.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's write end is closed by now, so a child that dies early gives end of file
        // here and not an endless wait.
        FILE* in = ::fdopen(out[0], "r");
        unsigned a = 0, b = 0, c = 0;
        if (std::fscanf(in, "%u %u %u", &a, &b, &c) != 3) std::abort();
        std::fclose(in);
        // The first two are the IPv4 ports, the last the IPv6-only one.
        ports_ = {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(c)};
    }
    // The open listeners keep node running for good, so it has to be killed; the wait then reaps
    // it so that no zombie stays in the process list.
    ~InstallStandIn() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    const std::vector<std::uint16_t>& ports() const { return ports_; }

private:
    pid_t pid_ = 0;
    std::vector<std::uint16_t> ports_;
};

TEST(FindInstallProcesses, FindsTheInstallsProgramAndItsIpv4Listeners) {
    testing::TempDir install;
    testing::TempDir elsewhere;
    std::filesystem::create_directories(install / "versions/0.6.0");
    std::filesystem::create_directory_symlink("versions/0.6.0", install / "current");
    const auto node = std::filesystem::canonical("/usr/bin/node");
    // A copy and not a link, because a linked program would show node's own path as its image.
    std::filesystem::copy_file(node, install / "versions/0.6.0/tessaline-core");
    std::filesystem::copy_file(node, elsewhere / "tessaline-core");

    // Started through current: the system gives the resolved path.
    InstallStandIn server(install / "current/tessaline-core");
    InstallStandIn namesake(elsewhere / "tessaline-core");

    EXPECT_EQ(find_install_processes(install.path(), kNames), std::vector<std::uint32_t>{server.pid()});
    // A root named through a link is the same install.
    std::filesystem::create_directory_symlink(install.path(), elsewhere / "linked");
    EXPECT_EQ(find_install_processes(elsewhere / "linked", kNames), std::vector<std::uint32_t>{server.pid()});
    EXPECT_TRUE(find_install_processes(install.path(), {"tessaline-app"}).empty());

    // Both IPv4 listeners (in the socket table's order), not the IPv6-only one.
    auto ports = platform::listening_ports_of_process(server.pid());
    std::sort(ports.begin(), ports.end());
    std::vector<std::uint16_t> ipv4{server.ports()[0], server.ports()[1]};
    std::sort(ipv4.begin(), ipv4.end());
    EXPECT_EQ(ports, ipv4);

    auto named = processes_named(kNames);
    // Membership and not equality, as the machine may run other programs of these names.
    EXPECT_NE(std::find(named.begin(), named.end(), server.pid()), named.end());
    EXPECT_NE(std::find(named.begin(), named.end(), namesake.pid()), named.end());
}

TEST(ListProcesses, HoldsThisProcessByItsProgramsFileName) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    auto processes = platform::list_processes();
    EXPECT_NE(std::find(processes.begin(), processes.end(), platform::ProcessEntry{self, name}), processes.end());
    // The caller itself is never counted among the servers.
    auto named = processes_named({name});
    EXPECT_EQ(std::find(named.begin(), named.end(), self), named.end());
}

}  // namespace
}  // namespace tessaline
